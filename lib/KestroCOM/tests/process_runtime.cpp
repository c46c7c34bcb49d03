// Remote calls between this process and helper programs: a stub offered by
// another process, nested call-backs, several callers on one proxy, lost
// servers, and engines created through a process launcher.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"
#include "RuntimeFixture.h"
#include "RuntimeTestSupport.h"
#include "TestService.inc"
#include "TransportTestSupport.h"

namespace {

using kcrt::Child;

class RuntimeProcessTest : public kcrt::RuntimeClientTest {
protected:
    // Starts the server program and connects a proxy to its object.
    ITestService* ConnectToServer(Child& server, IKestroCOMUnknown** unk, std::vector<AString> const& args = {})
    {
        if (!server.Start("kc_test_server", args))
            return nullptr;
        return ConnectNextObject(server, unk);
    }
    // Connects a proxy to the next object reference the server prints.
    ITestService* ConnectNextObject(Child& server, IKestroCOMUnknown** unk)
    {
        io::CBlock reference;
        if (!ReadReference(server, reference))
            return nullptr;
        return ConnectTo(reference, unk);
    }
    // The next object reference the server prints.
    static bool ReadReference(Child& server, io::CBlock& reference)
    {
        const AString line = server.ReadLine();
        if (!reference.Unpack(line)) {
            ADD_FAILURE() << "server said: " << line;
            return false;
        }
        return true;
    }
    ITestService* ConnectTo(io::CBlock const& reference, IKestroCOMUnknown** unk)
    {
        *unk = nullptr;
        const int r = KestroCOM::UnMarshallBlockToInterface(unk, reference);
        EXPECT_EQ(0, r);
        ITestService* service = nullptr;
        if (r != 0 || !(*unk)->GetInterfaceForEdit(&service))
            return nullptr;
        EXPECT_EQ(0, (*unk)->AddRef());
        return service;
    }
};

TEST_F(RuntimeProcessTest, CallsThroughMarshalledReferenceThenServerExitsOnLastRelease)
{
    LogCapture log;
    Child server;
    IKestroCOMUnknown* unk = nullptr;
    ITestService* service = ConnectToServer(server, &unk);
    ASSERT_NE(nullptr, service);
    auto* proxy = dynamic_cast<KestroCOMProxyBase*>(unk);
    ASSERT_NE(nullptr, proxy);
    EXPECT_TRUE(proxy->IsUserControlled());

    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));
    EXPECT_EQ(server.pid, pid);

    const AString big(200000, 'x');
    for (AString const& text : {AString(""), AString("hello"), AString("quote\" back\\slash\ttab"),
                                AString("\xc3\xa9t\xc3\xa9 \xe2\x82\xac"), big}) {
        AString out("unchanged");
        EXPECT_EQ(0, service->Echo(text, out));
        EXPECT_EQ(text, out);
    }
    int sum = 0;
    EXPECT_EQ(0, service->Add(INT_MAX - 5, 5, sum));
    EXPECT_EQ(INT_MAX, sum);

    // Binary items travel beside the text; the stub reverses each array.
    BinaryDataItemBlock in, out;
    const double d[] = {1.5, -2.25, 3e300};
    const int32_t n[] = {7, 8, 9, 10};
    BinaryNumericArray<double> doubles(d, 3);
    BinaryNumericArray<int32_t> ints(n, 4);
    in.PutItem(1, &doubles);
    in.PutItem(40, &ints);
    AString tagOut;
    EXPECT_EQ(2, service->EchoData("ab", in, tagOut, out));
    EXPECT_EQ("abab", tagOut);
    ASSERT_EQ(2u, out.GetNumItems());
    auto* back = static_cast<BinaryNumericArray<double>*>(out.GetItem(1));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ((std::vector<double>{3e300, -2.25, 1.5}), back->GetElements());
    auto* sameInts = static_cast<BinaryNumericArray<int32_t>*>(out.GetItem(40));
    ASSERT_NE(nullptr, sameInts);
    EXPECT_EQ((std::vector<int32_t>{7, 8, 9, 10}), sameInts->GetElements());

    // One-way calls are served in order and get no reply.
    EXPECT_EQ(0, service->Notify("a"));
    EXPECT_EQ(0, service->Notify("b"));
    AString all;
    EXPECT_EQ(0, service->GetNotifications(all));
    EXPECT_EQ("a;b;", all);
    EXPECT_EQ(0u, proxy->GetOutstandingCallCount());

    // A stub that leaves its reply empty still answers.
    EXPECT_EQ(KestroCOM::kErrNoResult, service->NoResult());
    EXPECT_EQ(0, service->Add(1, 2, sum));
    EXPECT_EQ(3, sum);

    EXPECT_FALSE(log.Has("answers no outstanding call"));
    EXPECT_FALSE(log.Has("Empty order stack"));

    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(0, server.Wait(15000));
}

TEST_F(RuntimeProcessTest, NestedCallBacksAndConcurrentCallersEachGetTheirOwnReply)
{
    LogCapture log;
    Child server;
    IKestroCOMUnknown* unk = nullptr;
    ITestService* proxy = ConnectToServer(server, &unk);
    ASSERT_NE(nullptr, proxy);

    // A local object the server calls back; its Bounce calls the server
    // again through the same proxy.
    KestroCOMObject<TestServiceImpl>* local = nullptr;
    ASSERT_EQ(0, KestroCOMObject<TestServiceImpl>::CreateInstance(&local));
    TestServiceImpl::DefaultPeer() = proxy;
    ASSERT_EQ(0, proxy->SetPeer(local));

    const int a = static_cast<int>(getpid()), b = server.pid;
    AString trace;
    ASSERT_EQ(0, proxy->Bounce(3, trace));
    EXPECT_EQ(AString::Formatted("%d:0 %d:1 %d:2 %d:3", a, b, a, b), trace);
    // The test thread waits plainly; our stub's worker, calling out while it
    // serves, waits serving its stub's queue. Both without a time limit.
    EXPECT_EQ(4, log.LevelOf("Enter WaitforCOMReturn STDR"));
    EXPECT_EQ(4, log.LevelOf("Enter WaitforCOMReturn MTDR"));
    EXPECT_TRUE(log.Has("timeoutInMS = -1"));

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                const AString text = AString::Formatted("thread %d call %d", t, i);
                AString out;
                if (proxy->Echo(text, out) != 0 || out != text)
                    ++failures;
                const int depth = 1 + (t + i) % 3;
                AString got;
                AString expected = AString::Formatted("%d:0", depth % 2 ? a : b);
                for (int level = 1; level <= depth; ++level)
                    expected += AString::Formatted(" %d:%d", (depth - level) % 2 ? a : b, level);
                if (proxy->Bounce(depth, got) != 0 || got != expected)
                    ++failures;
                int sum = 0;
                if (proxy->Add(t, i, sum) != 0 || sum != t + i)
                    ++failures;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());

    // The server drops its proxy to our object, which releases (and
    // destroys) it here.
    TestServiceImpl::DefaultPeer() = nullptr;
    EXPECT_EQ(0, proxy->ClearPeer());
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(0, server.Wait(15000));
}

TEST_F(RuntimeProcessTest, ReleaseWhileTwoCallsRunWaitsForTheLastOne)
{
    LogCapture log;
    Child server;
    IKestroCOMUnknown* unk = nullptr;
    IKestroCOMUnknown* controlUnk = nullptr;
    ITestService* proxy = ConnectToServer(server, &unk, {"control"});
    ASSERT_NE(nullptr, proxy);
    ITestService* control = ConnectNextObject(server, &controlUnk);
    ASSERT_NE(nullptr, control);
    auto* base = dynamic_cast<KestroCOMProxyBase*>(unk);
    ASSERT_NE(nullptr, base);
    const AString released = AString::Formatted("Release Done for factoryId %s, interfaceid %d, instanceid :%d.",
                                                KC_TEST_FACTORY_NAME, kTestServiceInterfaceID, unk->GetInstanceID());

    // The stub serves its calls one after another: the first is held in the
    // server, the second waits behind it. Both are inside the proxy.
    std::atomic<int> results[2] = {{-100}, {-100}};
    std::thread first([&] { results[0] = proxy->Hold(1); });
    ASSERT_EQ(0, control->AwaitHeld(1));
    std::thread second([&] { results[1] = proxy->Hold(2); });
    ASSERT_TRUE(kcrt::WaitFor([&] { return base->GetOutstandingCallCount() == 2; }, 20000));

    // The release is only recorded.
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_TRUE(log.Has("When in COM Call, Release called"));

    // The first call returns; the second still runs inside the proxy, which
    // must not be released yet.
    ASSERT_EQ(0, control->OpenGate(1));
    first.join();
    EXPECT_EQ(0, results[0]);
    ASSERT_EQ(0, control->AwaitHeld(2));
    EXPECT_FALSE(log.Has(released));
    EXPECT_EQ(1u, base->GetOutstandingCallCount());

    // The last one out releases the proxy, and the server its object.
    ASSERT_EQ(0, control->OpenGate(2));
    second.join();
    EXPECT_EQ(0, results[1]);
    EXPECT_TRUE(log.Has(released));
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, server.Wait(0));  // the control object still lives
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(controlUnk));
    EXPECT_EQ(0, server.Wait(15000));
}

// A waiting caller reads its connection itself while it is the only one
// doing so; replies it reads for other callers reach them, and the other
// callers wait as before.
TEST_F(RuntimeProcessTest, CallersSharingAConnectionWithACallerThatReadsItGetTheirOwnReplies)
{
    Child server;
    IKestroCOMUnknown* unk = nullptr;
    IKestroCOMUnknown* controlUnk = nullptr;
    ITestService* proxy = ConnectToServer(server, &unk, {"control"});
    ASSERT_NE(nullptr, proxy);
    ITestService* control = ConnectNextObject(server, &controlUnk);
    ASSERT_NE(nullptr, control);

    // The held call waits on the shared connection the whole time.
    std::atomic<int> held{-100};
    std::thread holder([&] { held = proxy->Hold(1); });
    ASSERT_EQ(0, control->AwaitHeld(1));
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const AString text = AString::Formatted("caller %d call %d", t, i);
                AString out;
                if (control->Echo(text, out) != 0 || out != text)
                    ++failures;
            }
        });
    for (auto& c : callers)
        c.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(-100, held.load()) << "the held call must still wait";
    ASSERT_EQ(0, control->OpenGate(1));
    holder.join();
    EXPECT_EQ(0, held.load());
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(controlUnk));
    EXPECT_EQ(0, server.Wait(15000));
}

// A peer that stops reading only holds up the calls made to it: calls to
// another engine go on while a write to the stalled one is blocked.
TEST_F(RuntimeProcessTest, StalledEngineDelaysNoCallToAnotherEngine)
{
    Child stalledChild, otherChild;
    IKestroCOMUnknown *stalledUnk = nullptr, *otherUnk = nullptr;
    ITestService* stalled = ConnectToServer(stalledChild, &stalledUnk);
    ITestService* other = ConnectToServer(otherChild, &otherUnk);
    ASSERT_NE(nullptr, stalled);
    ASSERT_NE(nullptr, other);
    int sum = 0;
    ASSERT_EQ(0, stalled->Add(1, 1, sum));

    // Stopped, the engine reads nothing: a payload far larger than both
    // socket buffers blocks its writer until the engine runs again.
    ASSERT_EQ(0, kill(stalledChild.pid, SIGSTOP));
    const AString big(16u << 20, 'q');
    std::atomic<bool> bigDone{false};
    std::atomic<int> bigResult{-1};
    AString bigOut;
    std::thread writer([&] {
        bigResult = stalled->Echo(big, bigOut);
        bigDone = true;
    });
    // Whatever fails below, the engine runs again and the writer ends.
    struct Resume {
        int pid;
        std::thread& writer;
        ~Resume()
        {
            kill(pid, SIGCONT);
            if (writer.joinable())
                writer.join();
        }
    } resume{stalledChild.pid, writer};
    // The writer is inside its write once the socket buffers are full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_FALSE(bigDone.load());

    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(0, other->Add(i, 1, sum));
        EXPECT_EQ(i + 1, sum);
    }
    AString echoed;
    EXPECT_EQ(0, other->Echo("still served", echoed));
    EXPECT_EQ("still served", echoed);
    // Calls held up behind the stalled write wait until the engine runs
    // again, or until the 60 s proxy time-out: far above 20 s, where a
    // loaded sanitizer build makes these 21 calls in far less.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_FALSE(bigDone.load());

    ASSERT_EQ(0, kill(stalledChild.pid, SIGCONT));
    writer.join();
    EXPECT_EQ(0, bigResult.load());
    EXPECT_EQ(big.size(), bigOut.size());
    EXPECT_TRUE(bigOut == big);

    EXPECT_EQ(0, KestroCOM::ReleaseInstance(stalledUnk));
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(otherUnk));
    EXPECT_EQ(0, stalledChild.Wait(15000));
    EXPECT_EQ(0, otherChild.Wait(15000));
}

// A server killed under its waiting callers fails every call at once with a
// transport error, not at the next time-out: the only waiter reads its own
// connection and is woken by the failure itself; several waiters are woken by
// the I/O thread that reads for them.
TEST_F(RuntimeProcessTest, KillingTheServerWakesEveryWaiterWithTransportError)
{
    struct Case {
        const char* name;
        int waiters;
        bool warm;  // a call first, so the connection has a reply history
    };
    const Case cases[] = {
        {"the only waiter, reading its own reply", 1, true},
        {"four waiters", 4, false},
    };
    // A waiter that the failure does not wake sleeps until the 60 s proxy
    // time-out (the call itself would sleep 60 s): far above 20 s, where a
    // loaded sanitizer build wakes and joins the waiters in far less.
    constexpr auto kWokenWithin = std::chrono::seconds(20);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Child server;
        IKestroCOMUnknown* unk = nullptr;
        ITestService* proxy = ConnectToServer(server, &unk);
        ASSERT_NE(nullptr, proxy);
        AString out;
        if (c.warm) {
            ASSERT_EQ(0, proxy->Echo("warm", out));
        }
        std::vector<std::thread> waiters;
        std::atomic<int> errors{0};
        for (int i = 0; i < c.waiters; ++i)
            waiters.emplace_back([&] {
                if (proxy->Sleep(60000) == KestroCOM::kErrTransport)
                    ++errors;
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        kill(server.pid, SIGKILL);
        for (auto& w : waiters)
            w.join();
        EXPECT_LT(std::chrono::steady_clock::now() - start, kWokenWithin);
        EXPECT_EQ(c.waiters, errors.load());
        EXPECT_EQ(KestroCOM::kErrTransport, proxy->Echo("after", out));
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    }
}

// Both ends may spin briefly while calls follow each other quickly; a
// caller that waits long and an engine left idle must go to sleep instead.
TEST_F(RuntimeProcessTest, AWaitingCallerAndAnIdleEngineDoNotBurnCpu)
{
    Child server;
    IKestroCOMUnknown* unk = nullptr;
    ITestService* proxy = ConnectToServer(server, &unk);
    ASSERT_NE(nullptr, proxy);
    struct Case {
        const char* what;
        std::function<int()> spendOneSecond;
    };
    const Case cases[] = {
        {"caller waiting on a 1 s call", [&] { return proxy->Sleep(1000); }},
        {"engine idle for 1 s",
         [] {
             std::this_thread::sleep_for(std::chrono::seconds(1));
             return 0;
         }},
    };
    // The fault, a thread that spins through the second, uses it whole on
    // an idle machine and still a third of it with two other threads per
    // core; going to sleep costs a few milliseconds even under a sanitizer.
    // CPU time, not wall time: a busy machine does not add to it.
    constexpr long long kBoundNs = 100LL * 1000 * 1000;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        AString out;
        // Quick calls first: both ends now expect the next one soon.
        for (int i = 0; i < 200; ++i)
            ASSERT_EQ(0, proxy->Echo("x", out));
        const long long selfBefore = kcrt::ThreadsCpuNs(getpid());
        const long long serverBefore = kcrt::ThreadsCpuNs(server.pid);
        ASSERT_EQ(0, c.spendOneSecond());
        const long long selfUsed = kcrt::ThreadsCpuNs(getpid()) - selfBefore;
        const long long serverUsed = kcrt::ThreadsCpuNs(server.pid) - serverBefore;
        ASSERT_GE(selfBefore, 0);
        ASSERT_GE(serverBefore, 0);
        EXPECT_LT(selfUsed, kBoundNs);
        EXPECT_LT(serverUsed, kBoundNs);
    }
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(0, server.Wait(15000));
}

TEST_F(RuntimeProcessTest, ReferencesOfADeadClientAreAllDropped)
{
    // A client takes several references on the server's object and dies
    // without releasing them: the server's stub must not live for ever.
    for (int references : {1, 3}) {
        Child server;
        ASSERT_TRUE(server.Start("kc_test_server"));
        const AString reference = server.ReadLine();
        Child client;
        ASSERT_TRUE(client.Start("kc_test_client", {"hold", reference, AString::Formatted("%d", references)}));
        ASSERT_EQ("HELD", client.ReadLine()) << references;
        kill(client.pid, SIGKILL);
        // The last object went with a dead peer: not a clean end.
        EXPECT_EQ(1, server.Wait(15000)) << references;
    }
}

class LauncherTest : public RuntimeProcessTest {
protected:
    int Create(IKestroCOMUnknown** unk, const AString& factory, const AString& exe)
    {
        return KestroCOM::CoCreateInstance(unk, KestroAuthInfo(), kTestServiceInterfaceID, factory, "", exe, "1",
                                           "user args", 100, "");
    }
    kcrt::TestLauncherScope launcher;
};

TEST_F(LauncherTest, CreatesObjectInNewEngineWhichEndsOnLastRelease)
{
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, Create(&unk, KC_TEST_FACTORY_NAME, "kc_test_engine"));
    ITestService* service = nullptr;
    ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
    auto launched = launcher->GetLaunched();
    ASSERT_EQ(1u, launched.size());
    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));
    EXPECT_EQ(launched[0].pid, pid);

    // The framework block names this process's listener and the waiting proxy.
    io::CBlock framework;
    ASSERT_TRUE(framework.Unpack(launcher->lastFrameworkArg));
    EXPECT_EQ("KestroCOM", framework.Name());
    const io::CBlock* details = framework.FindBlock("CommDetails");
    ASSERT_NE(nullptr, details);
    EXPECT_EQ("127.0.0.1", details->GetText("IPAddress"));
    const io::CBlock* marshall = framework.FindBlock("Marshall");
    ASSERT_NE(nullptr, marshall);
    EXPECT_EQ(unk->GetInstanceID(), marshall->GetInt("InstanceID"));
    EXPECT_EQ(kTestServiceInterfaceID, marshall->GetInt("InterfaceID"));
    EXPECT_EQ(KC_TEST_FACTORY_NAME, marshall->GetText("FactoryIntID"));

    AString out;
    EXPECT_EQ(0, service->Echo("engine", out));
    EXPECT_EQ("engine", out);
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
    EXPECT_EQ(0, kcrt::WaitExit(launched[0].handle, 15000));
}

TEST_F(LauncherTest, EnginesEndCleanlyWhenTheCreatorClosesRightAfterTheLastRelease)
{
    // The creator closes its connection as soon as its last proxy is gone;
    // the engine reads that close while it still serves the Release.
    for (int round = 0; round < 8; ++round) {
        IKestroCOMUnknown* unk = nullptr;
        ASSERT_EQ(0, Create(&unk, KC_TEST_FACTORY_NAME, "kc_test_engine"));
        ITestService* service = nullptr;
        ASSERT_TRUE(unk->GetInterfaceForEdit(&service));
        AString out;
        EXPECT_EQ(0, service->Echo("round", out));
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(unk));
        auto launched = launcher->GetLaunched();
        ASSERT_EQ(static_cast<size_t>(round + 1), launched.size());
        EXPECT_EQ(0, kcrt::WaitExit(launched.back().handle, 15000)) << "round " << round;
    }
}

TEST_F(LauncherTest, CreationFailuresLeaveNoProxy)
{
    struct Case {
        const char* factory;
        const char* exe;
        int expected;
    };
    for (Case c : {Case{"NoSuchProxyStubFactory", "kc_test_engine", KestroCOM::kErrUnknownFactory},
                   Case{KC_TEST_FACTORY_NAME, "kc_no_such_engine", -17}}) {
        IKestroCOMUnknown* unk = nullptr;
        EXPECT_EQ(c.expected, Create(&unk, c.factory, c.exe)) << c.factory << " " << c.exe;
        EXPECT_EQ(nullptr, unk);
        EXPECT_EQ(0u, KestroCOMHelper::GetCOMHelper()->GetUserFactoryCount());
    }
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(nullptr);
    IKestroCOMUnknown* unk = nullptr;
    EXPECT_EQ(KestroCOM::kErrNoLauncher, Create(&unk, KC_TEST_FACTORY_NAME, "kc_test_engine"));
}

TEST(RuntimeOrphanTest, EngineExitsWithStatusOneWhenItsCreatorIsKilled)
{
    // Orphaned descendants come back to this process, so that the engine's
    // exit status can be read here; only during this test, since a daemon
    // that a later test starts must leave this process.
    int wasSubreaper = 0;
    ASSERT_EQ(0, prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper));
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    struct RestoreSubreaper {
        int was;
        ~RestoreSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, was); }
    } restore{wasSubreaper};
    Child client;
    ASSERT_TRUE(client.Start("kc_test_client"));
    const AString line = client.ReadLine();
    int enginePid = 0;
    ASSERT_EQ(1, sscanf(line.c_str(), "ENGINE %d", &enginePid)) << line;
    kill(client.pid, SIGKILL);
    int status = 0;
    pid_t r = 0;
    // Until the client is gone the engine is not our child (ECHILD).
    for (int i = 0; i < 300 && r != enginePid; ++i) {
        r = waitpid(enginePid, &status, WNOHANG);
        if (r != enginePid)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(enginePid, r) << "engine still runs";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
}

} // namespace

namespace {

// The proxy time-out each process works with, through the functions the
// proxies call; one process per setting, since it is read once.
TEST(ProxyTimeoutSettingTest, RuleIsAppliedOncePerProcess)
{
    struct Case {
        const char* env;  // null: unset
        int seconds;
        bool set;
        int value;
    };
    const Case cases[] = {
        {nullptr, 60, false, 0},      {"", 60, false, 0},        {"abc", 60, false, 0},
        {"12x", 60, false, 0},        {"99999999999", 60, false, 0}, {"5", 10, true, 5},
        {"-7", 10, true, -7},         {"10", 10, true, 10},      {"30", 30, true, 30},
        {"86400", 86400, true, 86400}, {"100000", 86400, true, 100000},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        const AString setting = c.env ? AString("RADARIRO_COM_PROXY_TIMEOUT_SECONDS=") + c.env
                                      : AString("RADARIRO_COM_PROXY_TIMEOUT_SECONDS");
        int code = -1;
        auto lines = kcrt::RunProgram("kc_timeout_probe", {}, {setting}, code);
        EXPECT_EQ(0, code);
        ASSERT_EQ(2u, lines.size());
        const std::string expected =
            "TIMEOUT " + std::to_string(c.seconds * 1000) + " " + (c.set ? "1 " : "0 ") + std::to_string(c.value);
        EXPECT_EQ(expected, lines[0]);
        // A later change of the variable changes nothing in this process.
        EXPECT_EQ(expected, lines[1]);
    }
}

}  // namespace

// ---------------------------------------------------------------- hostile peers

namespace {

int ReferencePort(io::CBlock const& reference)
{
    const io::CBlock* details = reference.FindBlock("CommDetails");
    return details ? std::atoi(details->GetText("ListenPort").c_str()) : -1;
}

int ReferenceInstance(io::CBlock const& reference)
{
    const io::CBlock* m = reference.FindBlock("Marshall");
    return m ? m->GetInt("InstanceID", -1) : -1;
}

int OpenDescriptors(int pid)
{
    int n = 0;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

// The count once it holds still for 100 ms: a worker takes its wake-up
// descriptor in its first idle wait, which may come only after its reply
// has reached the caller.
int SettledDescriptors(int pid)
{
    int last = -1;
    int n = OpenDescriptors(pid);
    for (int i = 0; i < 50 && n != last; ++i) {
        last = n;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        n = OpenDescriptors(pid);
    }
    return n;
}

// Peak resident size in bytes (VmHWM), or -1.
long long PeakResidentBytes(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atoll(line.c_str() + 6) * 1024;
    return -1;
}

// Waits until the server's descriptor count is back to `idle`.
::testing::AssertionResult BackToIdle(int pid, int idle)
{
    if (kcrt::WaitFor([&] { return OpenDescriptors(pid) == idle; }, 10000))
        return ::testing::AssertionSuccess();
    std::string names;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            char target[256] = {};
            const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) > 0)
                names += std::string(" ") + e->d_name + "=" + target;
        }
        closedir(d);
    }
    return ::testing::AssertionFailure() << OpenDescriptors(pid) << " descriptors open, " << idle
                                         << " when idle:" << names;
}

} // namespace

// Each way a peer can leave without the release handshake gives its socket
// back: after 200 such peers the server holds what it held before.
TEST_F(RuntimeProcessTest, PeersLeavingWithoutReleaseGiveBackTheirDescriptors)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_test_server"));
    io::CBlock reference;
    ASSERT_TRUE(ReadReference(server, reference));
    IKestroCOMUnknown* unk = nullptr;
    ITestService* service = ConnectTo(reference, &unk);
    ASSERT_NE(nullptr, service);
    const int port = ReferencePort(reference);
    const int object = ReferenceInstance(reference);
    ASSERT_GT(port, 0);
    int pid = 0;
    ASSERT_EQ(0, service->GetPid(pid));
    const int idle = SettledDescriptors(server.pid);
    ASSERT_GT(idle, 0);

    struct Way {
        const char* name;
        std::function<void(kctest::Raw&)> act;
    };
    const Way ways[] = {
        {"silent", [](kctest::Raw&) {}},
        {"bad header", [&](kctest::Raw& r) { r.SendRecord(90, 2, 0xFFFFFFFFu, "qqqq", object); }},
        {"call then leave", [&](kctest::Raw& r) { r.SendRecord(ITestService::kGetPid, 3, 0, "", object, 9); }},
        {"EOF handshake", [](kctest::Raw& r) {
             r.SendRecord(4, 0, 0, "");
             EXPECT_EQ(24u, r.Receive(5000, 24).size());
         }},
    };
    for (auto const& way : ways) {
        SCOPED_TRACE(way.name);
        for (int i = 0; i < 200; ++i) {
            kctest::Raw raw(port);
            ASSERT_TRUE(raw.Ok());
            way.act(raw);
        }
        EXPECT_TRUE(BackToIdle(server.pid, idle));
    }
    // The proper client was never disturbed.
    pid = 0;
    EXPECT_EQ(0, service->GetPid(pid));
    EXPECT_EQ(server.pid, pid);
    EXPECT_EQ(KestroCOM::kClosed, unk->Release());
    EXPECT_EQ(0, server.Wait());
}

// Out of descriptors the listener pauses instead of giving up: once the
// flood is gone a proper client is served.
TEST_F(RuntimeProcessTest, ListenerOutOfDescriptorsAcceptsAgainOnceTheyAreFree)
{
    // Out of descriptors, the undefined-behaviour checker cannot read the
    // process's memory map and reports every virtual call as invalid.
    if (kctest::kAddressSanitizer)
        GTEST_SKIP() << "the sanitizer runtime needs descriptors of its own";
    Child server;
    setenv("KC_TEST_MAX_FDS", "64", 1);
    const bool started = server.Start("kc_test_server");
    unsetenv("KC_TEST_MAX_FDS");
    ASSERT_TRUE(started);
    io::CBlock reference;
    ASSERT_TRUE(ReadReference(server, reference));
    const int port = ReferencePort(reference);
    ASSERT_GT(port, 0);
    {
        std::vector<std::unique_ptr<kctest::Raw>> flood;
        for (int i = 0; i < 100; ++i) {
            flood.emplace_back(new kctest::Raw(port));
            ASSERT_TRUE(flood.back()->Ok());
        }
        EXPECT_TRUE(kcrt::WaitFor([&] { return OpenDescriptors(server.pid) >= 64; }, 5000))
            << OpenDescriptors(server.pid) << " descriptors open";
    }
    IKestroCOMUnknown* unk = nullptr;
    ITestService* service = ConnectTo(reference, &unk);
    ASSERT_NE(nullptr, service);
    int pid = 0;
    EXPECT_EQ(0, service->GetPid(pid));
    EXPECT_EQ(server.pid, pid);
    EXPECT_EQ(KestroCOM::kClosed, unk->Release());
    EXPECT_EQ(0, server.Wait());
}

// Releases from a connection that never took a reference change nothing:
// the object serves its holder and goes only with the holder's release.
TEST_F(RuntimeProcessTest, ReleasesFromAStrangerLeaveTheObjectToItsHolder)
{
    LogCapture log;
    Child server;
    io::CBlock reference;
    ASSERT_TRUE(server.Start("kc_test_server"));
    ASSERT_TRUE(ReadReference(server, reference));
    IKestroCOMUnknown* unk = nullptr;
    ITestService* service = ConnectTo(reference, &unk);
    ASSERT_NE(nullptr, service);
    {
        kctest::Raw stranger(ReferencePort(reference));
        ASSERT_TRUE(stranger.Ok());
        for (int i = 0; i < 1001; ++i)
            ASSERT_TRUE(stranger.SendRecord(KestroCOM::kFnRelease, KestroCOM::kKindFrameworkRelease, 0, "",
                                            ReferenceInstance(reference), 0));
        // A call on the same connection after them: answered once they are read.
        ASSERT_TRUE(stranger.SendRecord(ITestService::kGetPid, 3, 0, "", ReferenceInstance(reference), 9));
        EXPECT_GE(stranger.Receive(10000, 24).size(), 24u);
    }
    int pid = 0;
    EXPECT_EQ(0, service->GetPid(pid));
    EXPECT_EQ(server.pid, pid);
    EXPECT_EQ(258, server.Wait(200));  // still serving
    EXPECT_EQ(KestroCOM::kClosed, unk->Release());
    EXPECT_EQ(0, server.Wait());
}

// A call text of millions of tiny items is refused before it costs more than
// 20 times its size, and the process's other objects go on answering.
TEST_F(RuntimeProcessTest, AmplifyingCallTextIsBoundedAndOtherObjectsAnswer)
{
    Child server;
    ASSERT_TRUE(server.Start("kc_test_server", {"control"}));
    io::CBlock first, second;
    ASSERT_TRUE(ReadReference(server, first));
    ASSERT_TRUE(ReadReference(server, second));
    const int port = ReferencePort(first);

    std::string text = "Marshall{f(";
    for (int i = 0; i < 3800000; ++i)
        text += "0,";
    text += "0)}";
    kctest::Raw prober(port);
    ASSERT_TRUE(prober.Ok());
    ASSERT_TRUE(prober.SendRecord(ITestService::kGetPid, 3, 0, "", ReferenceInstance(second), 1));
    ASSERT_GE(prober.Receive(5000, 24).size(), 24u);
    const long long before = PeakResidentBytes(server.pid);
    ASSERT_GT(before, 0);

    kctest::Raw attacker(port);
    ASSERT_TRUE(attacker.Ok());
    std::atomic<bool> sent{false};
    std::thread send([&] {
        EXPECT_TRUE(attacker.SendRecord(ITestService::kEcho, 3, static_cast<uint32_t>(text.size()), text,
                                        ReferenceInstance(first), 2));
        sent = true;
    });
    // The other object answers while the text is read and refused: some
    // call made after the whole text went out is answered before the text's
    // refusal is, which a process held up by the text cannot do however fast
    // or busy the machine. Told by the order of the answers, not by a time:
    // the refusal takes about a second (with a sanitizer too), not far from
    // what a busy machine can add to a call. The calls go on until the
    // refusal comes, at least 30 of them.
    std::string refusal;
    int answeredWhileRefusing = 0;
    long long slowestMs = 0;
    const auto attackStart = std::chrono::steady_clock::now();
    for (uint32_t id = 10; id < 40 || refusal.size() < 24; ++id) {
        if (std::chrono::steady_clock::now() - attackStart > std::chrono::seconds(20))
            break;
        const bool afterTheText = sent;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(prober.SendRecord(ITestService::kGetPid, 3, 0, "", ReferenceInstance(second), id));
        ASSERT_GE(prober.Receive(5000, 24).size(), 24u);
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        slowestMs = std::max(slowestMs, ms);
        if (refusal.size() < 24) {
            refusal += attacker.Receive(5, 24 - refusal.size());
            if (afterTheText && refusal.empty())
                ++answeredWhileRefusing;
        }
        usleep(20000);
    }
    send.join();
    if (refusal.size() < 24)
        refusal += attacker.Receive(20000, 24 - refusal.size());
    EXPECT_GE(refusal.size(), 24u);  // answered, empty-handed
    EXPECT_GE(answeredWhileRefusing, 1) << "no call was answered between the text's end and its refusal";
    // Each call on its own: far above its round trip on a loaded sanitizer
    // build (a few milliseconds when idle); a hold-up for the refusal is
    // told above.
    EXPECT_LT(slowestMs, 2000);
    // The thread checker's shadow memory grows with every byte in use.
    const long long growth = PeakResidentBytes(server.pid) - before;
    if (!kctest::kThreadSanitizer) {
        EXPECT_LE(growth, 20LL * static_cast<long long>(text.size())) << growth << " bytes for " << text.size();
    }
    server.Kill();
}
