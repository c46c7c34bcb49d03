#pragma once
// Result codes of the socket transport and the router.
namespace KestroCOM {
namespace Transport {

enum TransportResult : int {
    kTransportOK = 0,
    // A call in the wrong state, a send on an unknown connection, a missing record.
    kWrongState = 1,
    // From a record's consumer: read no more records on this connection.
    kStopReading = 3,
    // AwaitRecords: another thread already waits on the connection's socket.
    kReadByOther = 5,
    // AwaitRecords: the connection reads no more, or not this way.
    kNotAwaitable = 6,
    // A connection found to share has begun to stop: a new one is needed.
    kConnectionEnding = 7,
    kNoMemory = -1,
    // The socket failed (read, write, start, stop).
    kTransportFailed = -4,
    // No connection block for a requested listen.
    kNoCommBlock = -11,
    // A connection block whose "TransportType" is not TCP sockets.
    kBadTransportType = -15,
    // No configuration, or it has no connection block.
    kNoConfiguration = -16,
    // The listener runs, but on a loopback address only.
    kListeningOnLoopbackOnly = -30,
};

// The only transport type: TCP sockets.
constexpr int kSocketTransportType = 1;

} // namespace Transport
} // namespace KestroCOM
