#pragma once
// Settings of the socket transport, read once where the transport is made
// (the router) and passed down to managers, creators and connections.
#include <cstdint>

#include "CommMessage.h"
#include "KestroCOMExport.h"

namespace KestroCOM {
namespace Transport {

struct KESTROCOM_API TransportSettings {
    // Largest payload a connection accepts (RADARIRO_COM_MAX_MESSAGE_PAYLOAD).
    uint32_t maxPayload = kDefaultMaxCommMessagePayload;
    // How long a stop waits for the peer's EOF or EOF reply.
    int eofWaitMs = 20000;
    // The connector's blocking connect: the whole budget and its rounds.
    int connectTimeoutSeconds = 120;
    int connectRounds = 3;

    // The defaults with the process's payload limit (GetMaxCommMessagePayload).
    static TransportSettings FromProcess();
};

} // namespace Transport
} // namespace KestroCOM
