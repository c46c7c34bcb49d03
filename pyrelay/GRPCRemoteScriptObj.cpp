#include "GRPCRemoteScriptObj.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <vector>

#include "CDesktopConnectionHelper.h"
#include "KestroCOMPeerCredentials.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"

extern "C" void dummyqqq() {}

namespace {

constexpr const char* kLoopbackAddress = "127.0.0.1";
constexpr const char* kDesktopExeName = "tvexapp";
// How often a connect wait looks for an interrupt or a launched desktop's end.
constexpr std::chrono::milliseconds kConnectSlice(50);
constexpr int kPeerLookupAttempts = 40;
constexpr std::chrono::milliseconds kPeerLookupPause(5);

std::atomic<int> g_connectTimeoutSeconds{GRPCRemoteScriptObj::kConnectTimeoutSeconds};
std::atomic<int> g_keepaliveSeconds{GRPCRemoteScriptObj::kKeepaliveSeconds};
std::atomic<int> g_keepaliveTimeoutSeconds{GRPCRemoteScriptObj::kKeepaliveTimeoutSeconds};

// The loader reports the path the library was opened with, which may be
// relative: resolve it while the working directory is still the one it was
// relative to.
AString ResolveLibraryPath()
{
    Dl_info info;
    if (!dladdr(reinterpret_cast<void*>(&dummyqqq), &info) || !info.dli_fname || !info.dli_sname ||
        info.dli_saddr != reinterpret_cast<void*>(&dummyqqq))
        return AString();
    char* real = realpath(info.dli_fname, nullptr);
    if (!real)
        return AString();
    AString path(real);
    free(real);
    return path;
}

const AString g_libraryPath = ResolveLibraryPath();

bool IsSeamSeconds(int seconds)
{
    return seconds >= 1 && seconds <= GRPCRemoteScriptObj::kMaxSeamSeconds;
}

const char* TrueFalse(bool b)
{
    return b ? "true" : "false";
}

}  // namespace

bool GRPCServerLauncher::LaunchTVEXAsGRPCServer(const AString& exePath, int port, bool ng, int* processHandle)
{
    VadUvazo(1, "GRPCServerLauncher::LaunchTVEXAsGRPCServer()\n");
    VadUvazo(1, "Exepath: %s, port: %d, ng: %s\n", exePath.c_str(), port, TrueFalse(ng));
    std::vector<AString> args{exePath, "-grpcsrv", AString::Formatted("%d", port)};
    if (ng)
        args.push_back("-ng");
    CDesktopConnectionHelper helper("");
    AString error;
    bool launched;
    if (processHandle) {
        *processHandle = -1;
        launched = helper.DoLaunchDesktop(error, exePath, *processHandle, args.data(), int(args.size()));
    } else {
        launched = helper.LaunchStandaloneDesktop(error, exePath, args.data(), int(args.size()));
    }
    if (!launched)
        VadUvazo(1, "Unable to launch desktop: %s\n", exePath.c_str());
    return launched;
}

GRPCRemoteScriptObj::GRPCRemoteScriptObj(TvexInterruptCheck interrupted) : m_interrupted(std::move(interrupted))
{
}

bool GRPCRemoteScriptObj::SetConnectTimeoutSeconds(int seconds)
{
    if (!IsSeamSeconds(seconds))
        return false;
    g_connectTimeoutSeconds = seconds;
    return true;
}

bool GRPCRemoteScriptObj::SetKeepaliveSeconds(int intervalSeconds, int timeoutSeconds)
{
    if (!IsSeamSeconds(intervalSeconds) || !IsSeamSeconds(timeoutSeconds))
        return false;
    g_keepaliveSeconds = intervalSeconds;
    g_keepaliveTimeoutSeconds = timeoutSeconds;
    return true;
}

int GRPCRemoteScriptObj::ConnectTimeoutSeconds()
{
    return g_connectTimeoutSeconds;
}

int GRPCRemoteScriptObj::KeepaliveSeconds()
{
    return g_keepaliveSeconds;
}

int GRPCRemoteScriptObj::KeepaliveTimeoutSeconds()
{
    return g_keepaliveTimeoutSeconds;
}

AString GRPCRemoteScriptObj::GetLibraryNameOnLinux()
{
    return g_libraryPath;
}

AString GRPCRemoteScriptObj::GetExeFileName(const AString&)
{
    return kDesktopExeName;
}

AString GRPCRemoteScriptObj::GetExePath()
{
    AString self = GetLibraryNameOnLinux();
    VadUvazo(1, "This file: %s\n", self.c_str());
    // Without a directory the process start would search PATH for the name.
    AString exePath;
    if (!self.empty()) {
        AString dir = LongFileName(self).DirPath();
        exePath = LongFileName(GetExeFileName(dir), dir).FilePath();
    }
    VadUvazo(1, "GRPCRemoteScriptObj::GetExePath() returning %s\n", exePath.c_str());
    return exePath;
}

TvexReply GRPCRemoteScriptObj::LaunchTvexDesktop(const AString& machine, int port, bool ng, bool newInstance)
{
    VadUvazo(1, "LaunchTvexDesktop() machine: %s, port: %d, ng: %s\n", machine.c_str(), port, TrueFalse(ng));
    m_ng = ng;
    m_machine = machine;
    m_port = port;
    m_newInstance = newInstance;
    try {
        CreateChannelAndConnect();
    } catch (const std::exception& e) {
        VadUvazo(1, "Connecting failed: %s\n", e.what());
    }
    if (!m_channel)
        return TvexReply();
    GRPCMethodInvoker invoker(m_channel, m_interrupted);
    std::string varstr, errorinfo;
    bool ok = invoker.GetScriptingObject(varstr, errorinfo);
    return Outcome(invoker, ok, std::move(varstr));
}

TvexReply GRPCRemoteScriptObj::Outcome(GRPCMethodInvoker& invoker, bool ok, std::string text) const
{
    TvexReply reply;
    if (ok) {
        reply.outcome = TvexOutcome::kReply;
        reply.text = GetCharArray(text);
        return reply;
    }
    reply.outcome = invoker.Cancelled() ? TvexOutcome::kCancelled : TvexOutcome::kCallFailed;
    reply.statusCode = int(invoker.Status().error_code());
    reply.statusMessage = invoker.Status().error_message();
    return reply;
}

TvexReply GRPCRemoteScriptObj::InvokeMethod(int objId, const AString& funcName, const std::string& args)
{
    VadUvazo(1, "InvokeMethod(), objId: %d, func: %s\n", objId, funcName.c_str());
    if (!m_channel) {
        TvexReply reply;
        reply.outcome = TvexOutcome::kNotConnected;
        return reply;
    }
    GRPCMethodInvoker invoker(m_channel, m_interrupted);
    std::string varstr, errorinfo;
    bool ok = invoker.InvokeMethod(varstr, errorinfo, objId, funcName, args);
    return Outcome(invoker, ok, std::move(varstr));
}

void GRPCRemoteScriptObj::ReleaseObject(int objId)
{
    VadUvazo(1, "ReleaseObject(), objId: %d\n", objId);
    if (!m_channel)
        return;
    std::string errorinfo;
    GRPCMethodInvoker(m_channel, m_interrupted).ReleaseObject(errorinfo, objId);
}

void GRPCRemoteScriptObj::CleanupObjs()
{
    VadUvazo(1, "CleanupObjs()\n");
    if (!m_channel)
        return;
    std::string errorinfo;
    GRPCMethodInvoker(m_channel, m_interrupted).CleanupObjs(errorinfo);
}

bool GRPCRemoteScriptObj::CreateChannelAndConnect()
{
    AString host = m_machine.empty() ? AString("localhost") : m_machine;
    bool local = host.CompareNoCase("localhost") == 0 || host == kLoopbackAddress;
    if (m_port < 0 || m_port > 65535) {
        // Such a target never becomes ready: the wait would last its whole limit.
        VadUvazo(1, "Port %d is outside 0 to 65535\n", m_port);
        return false;
    }
    if (!local) {
        if (m_newInstance) {
            VadUvazo(1, "Not starting a desktop on the remote host %s\n", host.c_str());
            return false;
        }
        if (m_port == 0)
            m_port = kFirstDefaultPort;
        return Connect(host, false, -1);
    }
    // Local hosts are reached on the address the probe tested: "localhost"
    // may name [::1] first, where another server can listen.
    int first = m_port, last = m_port;
    if (m_port == 0) {
        first = kFirstDefaultPort;
        last = kLastDefaultPort;
    } else if (m_newInstance) {
        last = std::min(m_port + kPortSearchWidth, 65535);
    }
    for (int p = first; p <= last; ++p) {
        if (CServerSocket::Listen(kLoopbackAddress, p) == 0) {
            m_port = p;
            return LaunchAndConnect(kLoopbackAddress);
        }
    }
    if (first == last && !m_newInstance && m_port != 0) {
        // Someone listens there: ours or root's only, checked before the
        // channel speaks to it and again once it is ready.
        if (!IsPeerOurs(m_port))
            return false;
        return Connect(kLoopbackAddress, true, -1);
    }
    VadUvazo(1, "No free port from %d to %d\n", first, last);
    return false;
}

bool GRPCRemoteScriptObj::LaunchAndConnect(const AString& host)
{
    AString exePath = GetExePath();
    int process = -1;
    if (!GRPCServerLauncher::LaunchTVEXAsGRPCServer(exePath, m_port, m_ng, &process))
        return false;
    bool connected = Connect(host, true, process);
    KstrCloseHandle(process);
    return connected;
}

bool GRPCRemoteScriptObj::IsPeerOurs(int port) const
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int uid = KestroCOM::kPeerUnverified;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
        // The server's end is listed as established only once our final ACK
        // has arrived there, a moment after connect returns.
        for (int attempt = 0; attempt < kPeerLookupAttempts && uid == KestroCOM::kPeerUnverified; ++attempt) {
            if (attempt)
                std::this_thread::sleep_for(kPeerLookupPause);
            uid = KestroCOM::GetVerifiedPeerUid(fd);
        }
    }
    close(fd);
    if (uid == int(geteuid()) || uid == 0)
        return true;
    VadUvazo(1, "Refusing the server on port %d: it runs as user %d\n", port, uid);
    return false;
}

bool GRPCRemoteScriptObj::Connect(const AString& host, bool local, int launchedProcess)
{
    int port = m_port == 0 ? kFirstDefaultPort : m_port;
    // An IPv6 literal needs its brackets, or the port is read as part of it.
    bool bracket = host.find(':') != std::string::npos && host.front() != '[';
    AString target = bracket ? AString::Formatted("[%s]:%d", host.c_str(), port)
                             : AString::Formatted("%s:%d", host.c_str(), port);
    VadUvazo(1, "Attempting to create channel using address: %s\n", target.c_str());

    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    // A desktop that starts listening late is found within a second of it.
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoffMs);
    // A call carries no deadline, so only these pings notice a desktop host
    // that froze, lost power or was cut off; they go on through a long call
    // that moves no data.
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, KeepaliveSeconds() * 1000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, KeepaliveTimeoutSeconds() * 1000);
    args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    if (local)
        args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    m_channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!m_channel) {
        VadUvazo(1, "Unable to create channel to address %s\n", target.c_str());
        return false;
    }
    VadUvazo(1, "Channel successfully created, connecting\n");
    using Clock = std::chrono::system_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(ConnectTimeoutSeconds());
    bool ready = false;
    for (;;) {
        grpc_connectivity_state state = m_channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
            ready = true;
            break;
        }
        Clock::time_point sliceEnd = std::min(deadline, Clock::now() + kConnectSlice);
        if (m_channel->WaitForStateChange(state, sliceEnd))
            continue;
        int exitCode = KSTR_STILL_ACTIVE;
        if (launchedProcess != -1 && KstrGetProcessExitCode(launchedProcess, exitCode) &&
            exitCode != KSTR_STILL_ACTIVE) {
            VadUvazo(1, "Desktop exited (status %d) before it listened on %s\n", exitCode, target.c_str());
            break;
        }
        if (m_interrupted && m_interrupted()) {
            VadUvazo(1, "Connecting to %s was interrupted\n", target.c_str());
            break;
        }
        if (Clock::now() >= deadline) {
            VadUvazo(1, "Unable to connect through channel%s\n", target.c_str());
            break;
        }
    }
    if (!ready || (local && !IsPeerOurs(port))) {
        m_channel.reset();
        return false;
    }
    VadUvazo(1, "Connection established\n");
    return true;
}
