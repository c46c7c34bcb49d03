// A thread waiting for a record reads its connection itself
// (AwaitRecords) while the I/O thread may read the same socket: records
// still arrive whole and in order, one thread waits this way at a time, and
// a wake-up or a dying peer ends the wait at once.
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "OwnProcess.h"
#include "TestSupport.h"
#include "TransportTestSupport.h"

using kctest::RawConnect;
using kctest::RawSend;
using kctest::Record;
using KestroCOM::Transport::kNotAwaitable;
using KestroCOM::Transport::kReadByOther;
using KestroCOM::Transport::kTransportOK;

namespace {

constexpr int kUser = 80;

// What must end at once: far above its time on a loaded 2-core sanitizer
// build, far below the fault's, a wait that runs into its 20 s limit or, with
// no limit, never ends.
constexpr int kAtOnceMs = 10000;

// The router uses this process's one configuration manager, which must be
// the loopback test manager: each test runs in a process of its own.
class await_test : public kctest::OwnProcessTest {
protected:
    void SetUpProcess() override
    {
        env.reset(new kctest::LoopbackRouter());
        ASSERT_TRUE(env->Ok());
        router = env->router;
        router->RegisterEventHandler(kUser, &user, 0);
        // A first record tells which connection the listener accepted.
        fd = RawConnect(env->port);
        ASSERT_GE(fd, 0);
        RawSend(fd, Record(1, kUser, 1, "hello"));
        ASSERT_TRUE(user.WaitFor([](auto const& v) { return v.size() == 1; }, 5000));
        conn = user.Calls()[0].connID;
        router->ReportConnectionInUse(conn, kUser);
    }
    void TearDownProcess() override
    {
        if (fd >= 0)
            close(fd);
        if (router) {
            router->ReportConnectionNotInUse(conn, kUser);
            env->Manager()->WaitForPendingStops();
            router->UnRegisterEventHandler(kUser, 0);
        }
        env.reset();
    }
    static long long MsSince(std::chrono::steady_clock::time_point t)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
    }

    std::unique_ptr<kctest::LoopbackRouter> env;
    InterProcessCommunicationManager* router = nullptr;
    kctest::RecordingUser user;
    int fd = -1;
    int conn = -1;
};

// Header and body bytes of one record, payload `body`.
std::string Frame(uint32_t fn, const std::string& body)
{
    CommMessage m = Record(1, kUser, fn, "");
    m.length = static_cast<uint32_t>(body.size());
    unsigned char h[24];
    KestroCOM::EncodeCommMessageHeader(m, h);
    return std::string(reinterpret_cast<char*>(h), 24) + body;
}

} // namespace

TEST_F(await_test, RecordsCutAnywhereArriveWholeAndInOrderWhileAThreadReadsBesideTheIOThread)
{
    InOwnProcess([&] {
        // Bodies around the connection's receive buffer (16 KiB) and far above.
        const std::vector<std::string> bodies = {
            "", "a", std::string(16384 - 24, 'b'), std::string(16384, 'c'), std::string(16384 + 7, 'd'), "",
            std::string(1 << 20, 'e'), std::string(100, 'f')};
        std::string stream;
        for (size_t i = 0; i < bodies.size(); ++i)
            stream += Frame(static_cast<uint32_t>(100 + i), bodies[i]);
        struct Case {
            const char* name;
            std::vector<size_t> pieces;  // sizes sent one after another; the rest in one piece
        };
        const Case cases[] = {
            {"all at once", {}},
            {"header cut in three", {5, 11, 9}},
            {"byte by byte at first", std::vector<size_t>(60, 1)},
            {"cut inside each of the first bodies", {30, 16000, 700, 16400, 24, 3}},
        };
        std::atomic<bool> stop{false};
        // Reads beside the I/O thread for as long as the test runs.
        std::thread reader([&] {
            while (!stop)
                router->AwaitRecords(conn, -1, 20);
        });
        size_t expected = 1;  // the first record
        for (auto const& c : cases) {
            SCOPED_TRACE(c.name);
            size_t at = 0;
            for (size_t n : c.pieces) {
                ASSERT_EQ(send(fd, stream.data() + at, n, MSG_NOSIGNAL), ssize_t(n));
                at += n;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            size_t left = stream.size() - at;
            while (left > 0) {
                const ssize_t w = send(fd, stream.data() + at, left, MSG_NOSIGNAL);
                ASSERT_GT(w, 0);
                at += size_t(w);
                left -= size_t(w);
            }
            expected += bodies.size();
            ASSERT_TRUE(user.WaitFor([&](auto const& v) { return v.size() == expected; }, 10000));
            const auto calls = user.Calls();
            for (size_t i = 0; i < bodies.size(); ++i) {
                auto const& got = calls[expected - bodies.size() + i];
                EXPECT_TRUE(got.hasMessage);
                EXPECT_EQ(got.header.functionID, 100 + i);
                EXPECT_EQ(got.payload.size(), bodies[i].size());
                EXPECT_TRUE(got.payload == bodies[i]) << "record " << i;
            }
        }
        stop = true;
        reader.join();
    });
}

TEST_F(await_test, OneThreadWaitsAtATimeAndItsWakeUpEndsTheWait)
{
    InOwnProcess([&] {
        const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        ASSERT_GE(wake, 0);
        const auto start = std::chrono::steady_clock::now();
        // The first tries again while it meets one of the probes below, which
        // hold the read side for an instant each.
        auto first = std::async(std::launch::async, [&] {
            int r;
            while ((r = router->AwaitRecords(conn, wake, 20000)) == kReadByOther && MsSince(start) < kAtOnceMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return r;
        });
        // Once the first waits, a second is turned away at once.
        int second = kTransportOK;
        while (MsSince(start) < kAtOnceMs && (second = router->AwaitRecords(conn, -1, 0)) != kReadByOther)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(second, kReadByOther);
        const uint64_t one = 1;
        ASSERT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
        // A wake-up that did not end the wait leaves it to its 20 s limit.
        ASSERT_EQ(first.wait_for(std::chrono::milliseconds(kAtOnceMs)), std::future_status::ready);
        EXPECT_EQ(first.get(), kTransportOK);
        EXPECT_LT(MsSince(start), kAtOnceMs);
        // Free again, and nothing was read meanwhile.
        EXPECT_EQ(router->AwaitRecords(conn, -1, 0), kTransportOK);
        EXPECT_EQ(user.Calls().size(), 1u);
        EXPECT_EQ(router->AwaitRecords(conn + 100000, -1, 0), kNotAwaitable);
        close(wake);
    });
}

TEST_F(await_test, PeerThatDiesEndsTheWaitAtOnceAndFailsTheConnectionOnce)
{
    InOwnProcess([&] {
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        // No time limit: only the peer's end can end this wait.
        auto waiting = std::async(std::launch::async, [&] {
            int r;
            while ((r = router->AwaitRecords(conn, -1, -1)) == kTransportOK && user.Calls().size() < 2) {
            }
            return r;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        struct linger hard = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        close(fd);
        fd = -1;
        ASSERT_EQ(waiting.wait_for(std::chrono::milliseconds(kAtOnceMs)), std::future_status::ready);
        waiting.get();
        EXPECT_LT(MsSince(start), kAtOnceMs);
        ASSERT_TRUE(user.WaitFor([](auto const& v) { return v.size() == 2; }, 5000));
        auto calls = user.Calls();
        EXPECT_FALSE(calls[1].hasMessage);
        EXPECT_EQ(calls[1].error, -4);
        EXPECT_EQ(log.Count("failed (read"), 1u);
        // Nothing more to read there.
        EXPECT_EQ(router->AwaitRecords(conn, -1, 0), kNotAwaitable);
    });
}
