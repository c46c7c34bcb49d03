#pragma once
// The bridge's one link to a desktop scripting server: decide whether to
// attach or launch, make the channel, and forward calls over it.
#include <limits>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "cxcore/AString.h"
#include "GRPCMethodInvoker.h"

#define PYRELAY_API __attribute__((visibility("default")))

// How a forwarded operation ended.
enum class TvexOutcome {
    kReply,         // the text holds the reply
    kNoReply,       // nothing reached a server (gave up, launch failed, refused)
    kNotConnected,  // no channel
    kCallFailed,    // the call ended with a gRPC status other than OK
    kCancelled,     // the caller interrupted the wait
};

// A reply text is a copy that passes to the caller; it carries its length,
// so NUL bytes inside survive.
struct TvexReply {
    TvexOutcome outcome = TvexOutcome::kNoReply;
    int statusCode = 0;
    std::string statusMessage;
    std::string text;
    bool Ok() const { return outcome == TvexOutcome::kReply; }
};

class ITvexGRPC {
public:
    virtual TvexReply LaunchTvexDesktop(const AString& machine, int port, bool ng, bool newInstance) = 0;
    virtual TvexReply InvokeMethod(int objId, const AString& funcName, const std::string& args) = 0;
    virtual void ReleaseObject(int objId) = 0;
    virtual void CleanupObjs() = 0;
    // Owners delete through this interface.
    virtual ~ITvexGRPC() = default;
};

class PYRELAY_API GRPCServerLauncher {
public:
    // Starts the desktop as a scripting server. With `processHandle` the
    // caller keeps the core library's handle (and closes it) so that it can
    // see the process end before it listens.
    static bool LaunchTVEXAsGRPCServer(const AString& exePath, int port, bool ng, int* processHandle = nullptr);
};

class PYRELAY_API GRPCRemoteScriptObj : public ITvexGRPC {
public:
    static constexpr int kFirstDefaultPort = 50051;
    static constexpr int kLastDefaultPort = 51051;
    static constexpr int kPortSearchWidth = 1000;
    static constexpr int kConnectTimeoutSeconds = 360;
    static constexpr int kMaxReconnectBackoffMs = 1000;
    // Pings while a call waits, so that a desktop whose host stopped
    // answering ends the call instead of leaving it waiting for ever. Ten
    // minutes: twice the least interval a gRPC server takes by default
    // (pinged more often, it would close the channel and its calls).
    static constexpr int kKeepaliveSeconds = 600;
    static constexpr int kKeepaliveTimeoutSeconds = 20;
    // The longest a test may set: gRPC takes the pings' times in
    // milliseconds, as an int.
    static constexpr int kMaxSeamSeconds = std::numeric_limits<int>::max() / 1000;

    explicit GRPCRemoteScriptObj(TvexInterruptCheck interrupted = nullptr);

    TvexReply LaunchTvexDesktop(const AString& machine, int port, bool ng, bool newInstance) override;
    TvexReply InvokeMethod(int objId, const AString& funcName, const std::string& args) override;
    void ReleaseObject(int objId) override;
    void CleanupObjs() override;

    bool CreateChannelAndConnect();
    bool IsChannelConnected() const { return m_channel != nullptr; }
    int Port() const { return m_port; }

    static AString GetExePath();
    static AString GetExeFileName(const AString& directory);
    static std::string GetCharArray(const std::string& text) { return text; }
    static AString GetLibraryNameOnLinux();
    // Test seams, not offered to users: the time allowed for the channel to
    // become ready; the ping interval and the wait for its answer, for
    // channels made afterwards. A value outside 1 to kMaxSeamSeconds is
    // refused (false) and the one before stays.
    static bool SetConnectTimeoutSeconds(int seconds);
    static bool SetKeepaliveSeconds(int intervalSeconds, int timeoutSeconds);
    static int ConnectTimeoutSeconds();
    static int KeepaliveSeconds();
    static int KeepaliveTimeoutSeconds();

private:
    bool Connect(const AString& host, bool local, int launchedProcess);
    bool LaunchAndConnect(const AString& host);
    bool IsPeerOurs(int port) const;
    TvexReply Outcome(GRPCMethodInvoker& invoker, bool ok, std::string text) const;

    bool m_ng = false;
    AString m_machine;
    int m_port = 0;
    bool m_newInstance = false;
    std::shared_ptr<grpc::Channel> m_channel;
    TvexInterruptCheck m_interrupted;
};

extern "C" PYRELAY_API void dummyqqq();
