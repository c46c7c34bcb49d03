// Proxies that come and go on the one connection this process keeps to a
// lasting object in another process: the server's last reference over the
// connection goes while this side still uses it, or a release here meets a
// connect on another thread. Every call must reach the object, or fail at
// once; none may be lost to the connection's end.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "InterProcessCommunicationManager.h"
#include "KestroCOMHelper.h"
#include "RuntimeFixture.h"
#include "RuntimeTestSupport.h"
#include "SocketConnectionManager.h"
#include "TestService.h"

namespace {

using kcrt::Child;
using Clock = std::chrono::steady_clock;

// Longest any one step may take: far above a call's time on a loaded
// 2-core sanitizer build, far below the fault's: a call caught in a closing
// connection sits out the 20 s end-of-file wait (TransportSettings::eofWaitMs).
constexpr auto kStepLimit = std::chrono::seconds(10);

class SharedConnectionTest : public kcrt::RuntimeClientTest {
protected:
    // Starts a server whose object lasts: it holds a reference of its own,
    // so it outlives every reference this process takes and gives back.
    static bool StartServer(Child& server, io::CBlock& reference)
    {
        if (!server.Start("kc_test_server", {"keep"}))
            return false;
        const AString line = server.ReadLine();
        EXPECT_TRUE(reference.Unpack(line)) << line;
        return !line.empty();
    }

    // Connects a proxy to the object of `reference`.
    static int Connect(io::CBlock const& reference, IKestroCOMUnknown** unk, ITestService** service)
    {
        *unk = nullptr;
        *service = nullptr;
        const int r = KestroCOM::UnMarshallBlockToInterface(unk, reference);
        if (r != 0)
            return r;
        return *unk && (*unk)->GetInterfaceForEdit(service) ? 0 : KestroCOM::kErrNoInterface;
    }

    static SocketConnectionManager* Sockets()
    {
        auto* router = static_cast<InterProcessCommunicationManager*>(
            KestroCOMHelper::GetCOMHelper()->GetCommunicationManager());
        return router ? static_cast<SocketConnectionManager*>(router->GetConnectionManager(1)) : nullptr;
    }
};

// What the threads of one run met: failures by step and code, and steps
// that took longer than kStepLimit.
class Tally {
public:
    // Runs `step` and notes its result and its time.
    int Step(const char* name, const std::function<int()>& step)
    {
        const auto t0 = Clock::now();
        const int r = step();
        const auto took = Clock::now() - t0;
        std::lock_guard<std::mutex> g(m_Lock);
        ++m_Steps;
        if (r != 0)
            ++m_Failed[std::string(name) + " " + std::to_string(r)];
        if (took > kStepLimit)
            ++m_Slow[name];
        return r;
    }
    std::string Report() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        std::string s = std::to_string(m_Steps) + " steps;";
        for (auto const& f : m_Failed)
            s += " failed " + f.first + ": " + std::to_string(f.second) + ";";
        for (auto const& f : m_Slow)
            s += " over " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStepLimit).count()) +
                 " s " + f.first + ": " + std::to_string(f.second) + ";";
        return s;
    }
    bool Clean() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Failed.empty() && m_Slow.empty();
    }
    int Steps() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Steps;
    }

private:
    mutable std::mutex m_Lock;
    int m_Steps = 0;
    std::map<std::string, int> m_Failed;
    std::map<std::string, int> m_Slow;
};

// Threads each connect to the server's object, call Echo once, give the
// proxy back and pause 0 to 25 ms, so that releases on one thread meet
// connects and calls on the others, on one shared connection.
TEST_F(SharedConnectionTest, ThreadsConnectingCallingAndReleasingLoseNoCall)
{
    struct Case {
        int threads;
        int rounds;
    } const cases[] = {
        {2, 60},
        {8, 100},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.threads << " threads x " << c.rounds << " rounds");
        Child server;
        io::CBlock reference;
        ASSERT_TRUE(StartServer(server, reference));
        Tally tally;
        std::atomic<int> done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < c.threads; ++t) {
            threads.emplace_back([&, t] {
                std::mt19937 random(1234u + static_cast<unsigned>(t));
                std::uniform_int_distribution<int> pauseMs(0, 25);
                for (int round = 0; round < c.rounds; ++round) {
                    IKestroCOMUnknown* unk = nullptr;
                    ITestService* service = nullptr;
                    // Each proxy takes a reference, as the desktop bridge's do:
                    // its release gives the server's back.
                    if (tally.Step("connect", [&] { return Connect(reference, &unk, &service); }) == 0 &&
                        tally.Step("addref", [&] { return unk->AddRef(); }) == 0) {
                        const AString text = AString::Formatted("%d.%d", t, round);
                        tally.Step("echo", [&] {
                            AString out;
                            const int r = service->Echo(text, out);
                            return r != 0 ? r : out == text ? 0 : KestroCOM::kErrNoResult;
                        });
                    }
                    if (unk)
                        tally.Step("release", [&] { return KestroCOM::ReleaseInstance(unk); });
                    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(random)));
                }
                ++done;
            });
        }
        // A lost call would wait for its reply for good: after a generous
        // while the server goes, which fails whatever still waits.
        const bool finished = kcrt::WaitFor([&] { return done == c.threads; }, 60000);
        const std::string beforeKill = tally.Report();
        if (!finished)
            server.Kill();
        for (auto& th : threads)
            th.join();
        EXPECT_TRUE(finished) << "calls still waited after 60 s; until then: " << beforeKill;
        EXPECT_TRUE(tally.Clean()) << tally.Report();
        EXPECT_EQ(c.threads * c.rounds * 4, tally.Steps());  // connect, addref, echo, release
        // Every proxy is gone, and with them the connections they shared.
        SocketConnectionManager* sockets = Sockets();
        ASSERT_NE(nullptr, sockets);
        EXPECT_EQ(0, sockets->GetConnectionCount());
        EXPECT_EQ(1, sockets->GetCreatorCount());  // this process's listener
    }
}

// A proxy that holds no reference keeps using the connection while proxies
// that do hold one come and go on it: the server's last reference over the
// connection is given back each round, and the connection must stay the
// server's as long as this side still uses it.
TEST_F(SharedConnectionTest, ProxyWithoutAReferenceKeepsItsConnectionWhileOthersComeAndGo)
{
    Child server;
    io::CBlock reference;
    ASSERT_TRUE(StartServer(server, reference));
    IKestroCOMUnknown* unreferencedUnk = nullptr;
    ITestService* unreferenced = nullptr;
    ASSERT_EQ(0, Connect(reference, &unreferencedUnk, &unreferenced));
    int sum = 0;
    ASSERT_EQ(0, unreferenced->Add(1, 2, sum));
    Tally tally;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        IKestroCOMUnknown* passingUnk = nullptr;
        ITestService* passing = nullptr;
        ASSERT_EQ(0, Connect(reference, &passingUnk, &passing));
        EXPECT_EQ(0, passingUnk->AddRef());
        EXPECT_EQ(0, tally.Step("passing add", [&] { return passing->Add(round, 1, sum); }));
        EXPECT_EQ(round + 1, sum);
        EXPECT_EQ(0, KestroCOM::ReleaseInstance(passingUnk));
        // The server has its last reference over the connection back; the
        // calls after that still reach the object.
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(0, tally.Step("add", [&] { return unreferenced->Add(i, round, sum); })) << i;
            EXPECT_EQ(i + round, sum);
            usleep(10000);
        }
    }
    EXPECT_TRUE(tally.Clean()) << tally.Report();
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(unreferencedUnk));
}

}  // namespace
