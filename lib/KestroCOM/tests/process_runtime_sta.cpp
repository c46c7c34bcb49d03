// Stubs served by the single-thread model, called from this process: every
// call runs on the server's window thread, a server without window posting
// serves nothing yet lets its callers go at shut-down, releases end the
// server, and a call-back into a window thread that waits stalls only its
// own chain.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <map>
#include <sstream>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"
#include "RuntimeFixture.h"
#include "RuntimeTestSupport.h"
#include "StaProbe.inc"

namespace {

using kcrt::Child;

struct Stats {
    int served = -1, maxInFlight = -1, windowThreadID = -1;
};

class SingleThreadStubTest : public kcrt::RuntimeClientTest {
protected:
    // Connects a proxy to the next object reference the server prints; takes
    // a reference on it when `addRef` is set.
    IStaProbe* ConnectNextObject(Child& server, IKestroCOMUnknown** unk, bool addRef = true)
    {
        const AString line = server.ReadLine();
        io::CBlock reference;
        if (!reference.Unpack(line)) {
            ADD_FAILURE() << "server said: " << line;
            return nullptr;
        }
        *unk = nullptr;
        const int r = KestroCOM::UnMarshallBlockToInterface(unk, reference);
        EXPECT_EQ(0, r);
        IStaProbe* probe = nullptr;
        if (r != 0 || !(*unk)->GetInterfaceForEdit(&probe))
            return nullptr;
        if (addRef) {
            EXPECT_EQ(0, (*unk)->AddRef());
        }
        return probe;
    }
    static Stats GetStats(IStaProbe* probe)
    {
        Stats s;
        EXPECT_EQ(0, probe->GetStats(s.served, s.maxInFlight, s.windowThreadID));
        return s;
    }
    // Waits for the server's "FINALIZE ..." line and its exit code.
    static void ExpectFinalized(Child& server, const AString& line, int exitCode = 0)
    {
        EXPECT_EQ(line, server.ReadLine());
        EXPECT_EQ(exitCode, server.Wait(15000));
    }
};

// "<token>@<thread>;..." as (token, thread) pairs in serving order.
std::vector<std::pair<int, int>> ParseNotes(const AString& notes)
{
    std::vector<std::pair<int, int>> out;
    std::istringstream in(notes);
    std::string item;
    while (std::getline(in, item, ';')) {
        const auto at = item.find('@');
        if (at == std::string::npos) {
            ADD_FAILURE() << "bad note " << item;
            continue;
        }
        out.emplace_back(std::stoi(item.substr(0, at)), std::stoi(item.substr(at + 1)));
    }
    return out;
}

TEST_F(SingleThreadStubTest, ConcurrentCallsFromManyThreadsAllRunOnTheWindowThread)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_sta_server", {"post", "control"}));
    IKestroCOMUnknown *unk = nullptr, *controlUnk = nullptr;
    IStaProbe* probe = ConnectNextObject(server, &unk);
    ASSERT_NE(nullptr, probe);
    IStaProbe* control = ConnectNextObject(server, &controlUnk);
    ASSERT_NE(nullptr, control);

    const int window = GetStats(control).windowThreadID;
    ASSERT_GT(window, 0);
    // The control object has a worker of its own: a different thread.
    int token = 0, tid = 0;
    ASSERT_EQ(0, control->Serve(-1, 0, token, tid));
    EXPECT_EQ(-1, token);
    EXPECT_NE(window, tid);

    constexpr int kThreads = 8, kCalls = 12;
    std::atomic<int> wrongReply{0}, wrongThread{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                const int mine = t * 1000 + i;
                int got = -1, served = -1;
                if (probe->Serve(mine, i % 3, got, served) != 0)
                    ++failed;
                if (got != mine)
                    ++wrongReply;
                if (served != window)
                    ++wrongThread;
                if (probe->Note(mine) != 0)
                    ++failed;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failed.load());
    EXPECT_EQ(0, wrongReply.load());
    EXPECT_EQ(0, wrongThread.load());

    // A synchronous call after the one-way calls is served after them (one
    // queue): every note is there, each on the window thread, and each
    // thread's notes in the order it sent them.
    AString notes;
    ASSERT_EQ(0, probe->GetNotes(notes));
    const auto parsed = ParseNotes(notes);
    EXPECT_EQ(static_cast<size_t>(kThreads * kCalls), parsed.size());
    std::map<int, int> lastOfThread;
    for (auto const& n : parsed) {
        EXPECT_EQ(window, n.second) << n.first;
        const int t = n.first / 1000, i = n.first % 1000;
        auto it = lastOfThread.find(t);
        EXPECT_TRUE(it == lastOfThread.end() || it->second < i) << n.first;
        lastOfThread[t] = i;
    }
    EXPECT_EQ(static_cast<size_t>(kThreads), lastOfThread.size());

    // One call at a time, and every one of them counted.
    const Stats s = GetStats(control);
    EXPECT_EQ(1, s.maxInFlight);
    EXPECT_EQ(2 * kThreads * kCalls, s.served);

    // Releasing the single-thread object leaves the server up for the
    // control object; releasing that one ends it cleanly.
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, server.Wait(200));
    EXPECT_EQ(0, control->Serve(7, 0, token, tid));
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(controlUnk));
    ExpectFinalized(server, AString::Formatted("FINALIZE 0 SERVED %d", 2 * kThreads * kCalls));
}

TEST_F(SingleThreadStubTest, ServerEndsAfterTheLastReleaseServedOnTheWindowThread)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_sta_server", {"post"}));
    const AString line = server.ReadLine();
    io::CBlock reference;
    ASSERT_TRUE(reference.Unpack(line)) << line;
    // Two proxies, each holding a reference.
    IKestroCOMUnknown* unks[2] = {nullptr, nullptr};
    IStaProbe* probes[2] = {nullptr, nullptr};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(0, KestroCOM::UnMarshallBlockToInterface(&unks[i], reference));
        ASSERT_TRUE(unks[i]->GetInterfaceForEdit(&probes[i]));
        ASSERT_EQ(0, unks[i]->AddRef());
    }
    int token = 0, tid = 0;
    ASSERT_EQ(0, probes[0]->Serve(5, 0, token, tid));
    EXPECT_EQ(5, token);
    const int window = GetStats(probes[0]).windowThreadID;
    EXPECT_EQ(window, tid);

    // The first release leaves the object to the other proxy.
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unks[0]));
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, server.Wait(200));
    ASSERT_EQ(0, probes[1]->Serve(6, 0, token, tid));
    EXPECT_EQ(6, token);
    EXPECT_EQ(window, tid);

    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unks[1]));
    ExpectFinalized(server, "FINALIZE 0 SERVED 2");
}

TEST_F(SingleThreadStubTest, ClientDeathReleasesTheSingleThreadStub)
{
    // The references of a client that dies are dropped through the window
    // thread too, and the server does not stay up for ever.
    Child server;
    ASSERT_TRUE(server.Start("kc_sta_server", {"post"}));
    const AString reference = server.ReadLine();
    Child client;
    ASSERT_TRUE(client.Start("kc_sta_client", {reference}));
    ASSERT_EQ("HELD", client.ReadLine());
    kill(client.pid, SIGKILL);
    // The last object went with a dead peer: not a clean end.
    EXPECT_EQ(1, server.Wait(15000));
}

TEST_F(SingleThreadStubTest, WithoutWindowPostingNothingIsServedAndCallersAreLetGoAtShutDown)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_sta_server", {"nopost"}));
    IKestroCOMUnknown* unk = nullptr;
    IStaProbe* probe = ConnectNextObject(server, &unk, false);
    ASSERT_NE(nullptr, probe);

    // A framework call and an interface call wait; one-way calls are sent.
    std::atomic<int> addRefResult{-100}, serveResult{-100};
    std::thread addRef([&] { addRefResult = unk->AddRef(); });
    std::thread serve([&] {
        int token = 0, tid = 0;
        serveResult = probe->Serve(1, 0, token, tid);
    });
    EXPECT_EQ(0, probe->Note(3));
    EXPECT_EQ(0, probe->Note(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(-100, addRefResult.load());
    EXPECT_EQ(-100, serveResult.load());
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, server.Wait(0));

    // Ending the server while the connection is still up drops the unserved
    // messages: the waiting callers are answered without a result instead of
    // waiting for ever.
    kill(server.pid, SIGUSR1);
    addRef.join();
    serve.join();
    EXPECT_EQ(KestroCOM::kErrNoResult, addRefResult.load());
    EXPECT_EQ(KestroCOM::kErrNoResult, serveResult.load());
    // The server's shut-down waits for this end to close the connection.
    KestroCOM::ReleaseInstance(unk);
    ExpectFinalized(server, "FINALIZE 0 SERVED 0");
}

TEST_F(SingleThreadStubTest, WindowThreadWaitsOnItsOwnCallsAndOnlyACallBackChainStalls)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_sta_server", {"post", "control"}));
    IKestroCOMUnknown *unk = nullptr, *controlUnk = nullptr;
    IStaProbe* probe = ConnectNextObject(server, &unk);
    ASSERT_NE(nullptr, probe);
    IStaProbe* control = ConnectNextObject(server, &controlUnk);
    ASSERT_NE(nullptr, control);
    const int window = GetStats(control).windowThreadID;
    const int a = static_cast<int>(getpid()), b = server.pid;

    // A local object (its own worker) that the server calls; it calls the
    // server back through our proxy.
    KestroCOMObject<StaProbeMTImpl>* local = nullptr;
    const int destroyedBefore = StaProbeMTImpl::Stats().destroyed;
    ASSERT_EQ(0, KestroCOMObject<StaProbeMTImpl>::CreateInstance(&local));
    StaProbeMTImpl::DefaultPeer() = probe;
    ASSERT_EQ(0, probe->SetPeer(local));

    // An outgoing call of the window thread simply waits for its reply.
    AString trace;
    ASSERT_EQ(0, probe->Bounce(1, 0, trace));
    const AString outer = AString::Formatted(" %d:%d:1", b, window);
    ASSERT_GT(trace.size(), outer.size());
    EXPECT_EQ(outer, trace.substr(trace.size() - outer.size()));
    EXPECT_EQ(0u, trace.find(AString::Formatted("%d:", a))) << trace;

    // A one-way call-back waits in the window queue and is served once the
    // window thread is free, never beside the call that caused it.
    ASSERT_EQ(0, probe->Bounce(1, 77, trace));
    AString notes;
    ASSERT_EQ(0, probe->GetNotes(notes));
    EXPECT_EQ(AString::Formatted("77@%d;", window), notes);
    EXPECT_EQ(1, GetStats(control).maxInFlight);

    // A synchronous call-back into the waiting window thread never
    // completes: the server waits for our object, our object for the server.
    const int servedBefore = GetStats(control).served;
    const int enteredBefore = StaProbeMTImpl::Stats().bouncesEntered;
    std::atomic<int> stalled{-100};
    std::thread chain([&] {
        AString t;
        stalled = probe->Bounce(2, 0, t);
    });
    ASSERT_TRUE(kcrt::WaitFor([&] { return StaProbeMTImpl::Stats().bouncesEntered == enteredBefore + 1; }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(-100, stalled.load());

    // Only that chain stalls: the server's other object and its I/O serve
    // on, one-way calls are still accepted, and the call-back is not served.
    int token = 0, tid = 0;
    ASSERT_EQ(0, control->Serve(11, 0, token, tid));
    EXPECT_EQ(11, token);
    EXPECT_NE(window, tid);
    EXPECT_EQ(0, probe->Note(12));
    EXPECT_EQ(servedBefore + 1, GetStats(control).served);

    // The stalled chain ends with the server: both waits are woken.
    kill(server.pid, SIGKILL);
    chain.join();
    EXPECT_EQ(KestroCOM::kErrTransport, stalled.load());
    StaProbeMTImpl::DefaultPeer() = nullptr;
    // The dead server's reference to our object is dropped with it.
    EXPECT_TRUE(kcrt::WaitFor([&] { return StaProbeMTImpl::Stats().destroyed == destroyedBefore + 1; }, 20000));
    // The router reports the lost connection to each proxy outside its lock:
    // let that finish before the proxies go.
    const std::initializer_list<KestroCOMProxyBase*> proxies = {dynamic_cast<KestroCOMProxyBase*>(unk), dynamic_cast<KestroCOMProxyBase*>(controlUnk)};
    EXPECT_TRUE(kcrt::WaitFor([&] {
        for (auto* p : proxies)
            if (!p->HasTransportError())
                return false;
        return true;
    }, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(controlUnk));
}

TEST_F(SingleThreadStubTest, PostReachingTheWindowAfterItsModelIsGoneIsIgnored)
{
    LogCapture log;
    // A single-thread object of this process, called through a proxy: its
    // Serve keeps this process's window thread busy.
    const int destroyedBefore = StaProbeSTImpl::Stats().destroyed;
    KestroCOMObject<StaProbeSTImpl>* object = nullptr;
    ASSERT_EQ(0, KestroCOMObject<StaProbeSTImpl>::CreateInstance(&object));
    io::CBlock reference("KestroCOM");
    object->GetCommParamsToMarshall(reference);
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, KestroCOM::UnMarshallBlockToInterface(&unk, reference));
    IStaProbe* probe = nullptr;
    ASSERT_TRUE(unk->GetInterfaceForEdit(&probe));
    ASSERT_EQ(0, unk->AddRef());
    std::atomic<int> busy{-100};
    std::thread caller([&] {
        int token = 0, tid = 0;
        busy = probe->Serve(1, 400, token, tid);
    });
    ASSERT_TRUE(kcrt::WaitFor([] { return StaProbeSTImpl::Stats().inFlight == 1; }, 20000));

    // A message for another model waits behind it in the window queue; the
    // model goes before the window thread gets to it.
    auto* model = new KestroCOMSingleThreadModel();
    auto* oneWay = new CommMessage();
    oneWay->kind = 4;
    EXPECT_EQ(0, model->EventHandler(oneWay, id::invalidID, 0));
    delete model;
    EXPECT_EQ(1u, log.Count("Single threaded model dropped 1 message(s) for a released stub."));

    caller.join();
    EXPECT_EQ(0, busy.load());
    EXPECT_TRUE(kcrt::WaitFor([&] { return log.Count("ignored a posted message that no longer waits") == 1; }, 20000));
    // The object goes with its last release, served on the window thread.
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_TRUE(kcrt::WaitFor([&] { return StaProbeSTImpl::Stats().destroyed == destroyedBefore + 1; }, 20000));
}

} // namespace
