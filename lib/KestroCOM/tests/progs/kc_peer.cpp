// Peer process for the transport and router tests.
//   kc_peer server   listens on 127.0.0.1 (port 0), prints "PORT <n>", serves
//                    instance 100: function 90 is echoed back as 91; 92 starts
//                    a stream of records back to the sender while the
//                    sender's stream is digested; 93 is answered with 94
//                    "<digest> <count>"; 95 makes instance 100 a user of
//                    the connection and is answered with 96. A failure
//                    reported to that user prints "USERERROR <code>" and
//                    ends its use. After the first EOF (and the user's
//                    failure, when there is a user) it shuts down and prints
//                    "CLOSED <ms> <timeouts>".
//   kc_peer orphan <port>
//                    connects to 127.0.0.1:<port> with the orphan flag as
//                    instance 200, prints "CONNECTED <id>", then idles; the
//                    failure of that connection ends it with status 1.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "../TransportTestSupport.h"
#include "InterProcessCommunicationManager.h"
#include "cxcore/Log.h"

namespace {

// Output comes from the sink, the handler and the sender threads. The lock keeps lines whole, and
// each one is flushed so the parent reading the pipe sees it at once.
std::mutex g_OutLock;
void Out(const std::string& line)
{
    std::lock_guard<std::mutex> g(g_OutLock);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// g_EventLock guards the counters and g_InUse below; g_EventCv wakes Server when an EOF or a user
// error is counted.
std::mutex g_EventLock;
std::condition_variable g_EventCv;
int g_EOFs = 0;
int g_Timeouts = 0;
bool g_InUse = false;
int g_UserErrors = 0;

// Turns the router's debug lines into events by matching their text: a ReportError line prints
// CONNERROR, an EOF wait timeout is counted, and an EOF for the creator is counted and wakes
// Server.
void InstallSink()
{
    kes_debug_data::SetSink([](int, const char*, const std::string& line) {
        if (line.find("SocketConnectionManager ReportError") != std::string::npos)
            Out("CONNERROR");
        if (line.find("EOF wait TIMEOUT") != std::string::npos) {
            std::lock_guard<std::mutex> g(g_EventLock);
            ++g_Timeouts;
        }
        if (line.find("called with EOF for creator") != std::string::npos) {
            {
                std::lock_guard<std::mutex> g(g_EventLock);
                ++g_EOFs;
            }
            g_EventCv.notify_all();
        }
    });
}

class ServerUser : public IConnectionUser {
public:
    int EventHandler(CommMessage* m, int connID, int error) override
    {
        InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
        // A null message carries a connection event. A nonzero error prints USERERROR, gives up
        // instance 100's use of the connection, counts the error and wakes Server; error 0 is
        // ignored.
        if (!m) {
            if (error != 0) {
                Out("USERERROR " + std::to_string(error));
                router->ReportConnectionNotInUse(connID, 100);
                {
                    std::lock_guard<std::mutex> g(g_EventLock);
                    ++g_UserErrors;
                }
                g_EventCv.notify_all();
            }
            return 0;
        }
        // Marking the connection in use makes Server wait for this user's failure, up to 10 s,
        // before shutting down.
        if (m->functionID == 95) {
            router->ReportConnectionInUse(connID, 100);
            {
                std::lock_guard<std::mutex> g(g_EventLock);
                g_InUse = true;
            }
            CommMessage reply;
            reply.functionID = 96;
            reply.kind = 2;
            reply.senderInstanceID = 100;
            reply.targetInstanceID = m->senderInstanceID;
            router->SendCommMessage(&reply, connID);
        } else if (m->functionID == 90 || m->kind == 1) {
            CommMessage reply = *m;
            reply.functionID = 91;
            reply.senderInstanceID = 100;
            reply.targetInstanceID = m->senderInstanceID;
            router->SendCommMessage(&reply, connID);
        } else if (m->functionID == 92) {
            // The payload is text, "count seed bigAt target"; a missing field stays 0, so with
            // count 0 no records are sent.
            std::istringstream in(std::string(m->payload, m->length));
            uint32_t count = 0, seed = 0, bigAt = 0;
            int target = 0;
            in >> count >> seed >> bigAt >> target;
            std::lock_guard<std::mutex> g(m_Lock);
            // Sends from its own thread so the handler returns at once; the first failed send
            // prints SENDFAILED with its index and ends the stream.
            m_Sender = std::thread([=] {
                for (uint32_t i = 0; i < count; ++i) {
                    CommMessage r = kctest::MakeStreamRecord(i, 100, target, seed, bigAt);
                    int w = InterProcessCommunicationManager::GetCommunicationManager()->SendCommMessage(&r, connID);
                    r.FreePayload();
                    if (w != 0) {
                        Out("SENDFAILED " + std::to_string(i));
                        return;
                    }
                }
            });
        } else if (m->functionID == 93) {
            // Answered from a thread of its own: this handler runs under the
            // router's lock, which the stream's sender needs for every record,
            // so waiting for the sender here would never end.
            char text[64];
            // Taken now, on the handler's thread: the value and count of the records received
            // before 93 arrived.
            std::snprintf(text, sizeof(text), "%" PRIu64 " %" PRIu64, m_Received.Value(), m_Received.Count());
            const int target = m->senderInstanceID;
            std::lock_guard<std::mutex> g(m_Lock);
            // The finisher takes the sender out of m_Sender under the lock, joins it outside the
            // lock, and then sends 94. The payload points into the lambda's own string, which
            // lives until the send returns.
            m_Finisher = std::thread([this, connID, target, digest = std::string(text)] {
                std::thread sender;
                {
                    std::lock_guard<std::mutex> g(m_Lock);
                    sender.swap(m_Sender);
                }
                if (sender.joinable())
                    sender.join();
                CommMessage reply;
                reply.functionID = 94;
                reply.kind = 2;
                reply.senderInstanceID = 100;
                reply.targetInstanceID = target;
                reply.length = static_cast<uint32_t>(digest.size());
                reply.payload = const_cast<char*>(digest.data());
                InterProcessCommunicationManager::GetCommunicationManager()->SendCommMessage(&reply, connID);
            });
        } else {
            // Any other message is a stream record and is folded into the digest.
            m_Received.Add(*m);
        }
        // The handler owns every message it receives: it frees the payload and deletes the
        // message.
        m->FreePayload();
        delete m;
        return 0;
    }
    // The finisher is joined first because it may take m_Sender itself; any sender still left is
    // joined after. Each thread is swapped out under the lock and joined outside it, so a thread
    // that needs m_Lock is not blocked.
    void Join()
    {
        std::thread finisher;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            finisher.swap(m_Finisher);
        }
        if (finisher.joinable())
            finisher.join();
        std::thread sender;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            sender.swap(m_Sender);
        }
        if (sender.joinable())
            sender.join();
    }

private:
    std::mutex m_Lock;
    std::thread m_Sender, m_Finisher;
    kctest::Digest m_Received;
};

int Server()
{
    kctest::TestConfig();
    InstallSink();
    InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
    ServerUser user;
    // The handler is registered before Intialize, so instance 100 is in place before any peer can
    // connect.
    router->RegisterEventHandler(100, &user, 0);
    int r = router->Intialize(kStartModeClient);
    if (r != 0 && r != -30) {
        Out("STARTFAILED " + std::to_string(r));
        return 2;
    }
    // The port comes from the test config's ListenPort, read once the router has started.
    Out("PORT " + std::string(kctest::TestConfig()->Block().GetText("ListenPort")));
    {
        std::unique_lock<std::mutex> g(g_EventLock);
        // Waits for the first EOF, then up to 10 s for the user to stop using the connection or
        // fail. If 95 never arrived, g_InUse is false and the second wait returns at once.
        g_EventCv.wait(g, [] { return g_EOFs > 0; });
        g_EventCv.wait_for(g, std::chrono::seconds(10), [] { return !g_InUse || g_UserErrors > 0; });
    }
    // The threads are joined and the handler is unregistered before the router is destroyed, so
    // nothing sends through a destroyed router.
    user.Join();
    router->UnRegisterEventHandler(100, 0);
    // Only the destruction is timed; CLOSED reports that time in ms together with the number of
    // EOF wait timeouts.
    auto t0 = std::chrono::steady_clock::now();
    InterProcessCommunicationManager::DestroyCommunicationManager();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    int timeouts;
    {
        std::lock_guard<std::mutex> g(g_EventLock);
        timeouts = g_Timeouts;
    }
    Out("CLOSED " + std::to_string(ms) + " " + std::to_string(timeouts));
    return 0;
}

int Orphan(const char* port)
{
    kctest::TestConfig();
    InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
    kctest::RecordingUser user;
    router->RegisterEventHandler(200, &user, 0);
    io::CBlock params("KestroCOM");
    io::CBlock details("CommDetails");
    details.AddInt("TransportType", 1);
    details.AddText("IPAddress", "127.0.0.1");
    details.AddText("ListenPort", port);
    params.AddBlock(details);
    // true is the orphan flag. On success, the recording user's first call carries the new
    // connection's ID and error.
    int r = router->StartCommunicationGivenParams(params, 200, true);
    auto calls = user.Calls();
    if (r != 0 || calls.empty() || calls[0].error != 0) {
        Out("CONNECTFAILED " + std::to_string(r));
        return 2;
    }
    // The connection is marked in use, then the process idles. Reaching STILLALIVE means the
    // connection did not end the process within 30 s, and the status is 3.
    router->ReportConnectionInUse(calls[0].connID, 200);
    Out("CONNECTED " + std::to_string(calls[0].connID));
    std::this_thread::sleep_for(std::chrono::seconds(30));
    Out("STILLALIVE");
    return 3;
}

} // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "server")
        return Server();
    // The orphan mode needs a port; any other form prints the usage and exits with 64.
    if (mode == "orphan" && argc > 2)
        return Orphan(argv[2]);
    std::fprintf(stderr, "usage: kc_peer server | orphan <port>\n");
    return 64;
}
