#pragma once
// Checks one machine from the point of view of remote solving: is its
// launch daemon reachable, what does the daemon report, and does the
// machine answer an ICMP echo. Exported for the suite's diagnostics front
// end; nothing in the runtime calls it.
#include <netinet/in.h>

#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "IKestroProcessLauncher.h"
#include "KestroCOMExport.h"

class IKestroCOMProcessLauncher;

// Round-trip statistics of one ping.
struct PingStat {
    int minimum = 999999999;
    int maximum = 0;
    int total = 0;
    int sent = 0;
    int counted = 0;
};

class KESTROCOM_API DurivoDUVServiceDiagnosticsUtility {
public:
    // Size of the echo request and of the receive buffer.
    static constexpr int kEchoRequestSize = 44;
    static constexpr int kReceiveBufferSize = 1024;
    static constexpr int kAttempts = 4;
    static constexpr int kTimeoutSeconds = 2;
    // Result of the daemon queries without a connection, and of the
    // unsupported server diagnostics.
    static constexpr int kNotConnected = 1;

    // "\\\\name" and "//name" are stored as "name".
    explicit DurivoDUVServiceDiagnosticsUtility(AString const& machine);
    // Releases the daemon connection.
    virtual ~DurivoDUVServiceDiagnosticsUtility();
    DurivoDUVServiceDiagnosticsUtility(DurivoDUVServiceDiagnosticsUtility const&) = delete;
    DurivoDUVServiceDiagnosticsUtility& operator=(DurivoDUVServiceDiagnosticsUtility const&) = delete;

    // 0 when at least one echo reply came back, else 1; lines are appended.
    virtual int GetPingResult(std::vector<AString>& lines);
    // Connects once: 0, or the connection's failure (-29).
    virtual int IsTQVServiceRunning();
    virtual int IsRemoteSolveAllowed(bool& allowed) const;
    virtual int GetAddressListForMachine(io::CBlock& addresses, AString& error) const;
    virtual int GetKestroProcessMachineLoad(io::CBlock& load) const;
    virtual int GetServersRegisteredWithTQV(io::CBlock& servers) const;
    virtual int GetServerDiagnostics(KestroAuthInfo const&, AString const&, AString const&) const;

    AString const& GetMachineName() const { return m_Machine; }

    int PingMachine(std::vector<AString>& lines) const;
    // Reads one received datagram (IP header included) into `line`; an
    // echo reply for this process is counted in `stats`.
    void DecodeResponse(char* reply, int length, sockaddr_in* from, PingStat* stats, AString& line) const;
    // The one kind of datagram an attempt passes over: our own echo request,
    // which a raw socket also sees when we send to a local address.
    bool IsOwnRequest(char const* reply, int length) const;
    // RFC 1071 checksum over `length` bytes.
    unsigned short CheckSum(unsigned short* data, int length) const;
    // The echo request without checksum, time and sequence number.
    void FillIcmpData(char* packet) const;

private:
    IKestroCOMProcessLauncher* m_Launcher = nullptr;  // owned; null until connected
    AString m_Machine;
};
