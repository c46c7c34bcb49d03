// The cheap parts of a call: when a waiter spins before it sleeps, argument
// keys, and log arguments that are built only when a line would be written.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../../tests/TestSupport.h"
#include "KestroCOMObject.h"
#include "KestroCOMSpinWait.h"
#include "MsgPayload.h"
#include "RuntimeTestSupport.h"
#include "TestService.h"

namespace {

using KestroCOM::AdaptiveSpin;

// Nanoseconds per microsecond; waits are recorded in nanoseconds.
constexpr int64_t kUs = 1000;

TEST(CallPathUnitTest, SpinFollowsHowSoonRecentWaitsEnded)
{
    struct Wait {
        // How long the wait took, passed to Record.
        int64_t ns;
        // Payload size of that wait, passed to Record.
        size_t bytes;
    };
    struct Case {
        const char* what;
        int cpus;
        std::vector<Wait> history;
        bool spins;
    };
    const std::vector<Wait> fast(3, Wait{20 * kUs, 100});
    std::vector<Wait> slowThenFast{{20 * kUs, 100}, {5000 * kUs, 100}};
    slowThenFast.insert(slowThenFast.end(), 10, Wait{20 * kUs, 100});
    // A budget above 0 means the waiter would spin. One CPU never spins. A recent wait of 400 or
    // 5000 us, or a 1 MiB payload, stops spinning, while a payload of exactly kLargePayloadBytes
    // does not. Ten fast waits after a slow one restore it.
    const Case cases[] = {
        {"fresh, several CPUs", 8, {}, true},
        {"fresh, one CPU", 1, {}, false},
        {"fast waits", 4, fast, true},
        {"fast waits, one CPU", 1, fast, false},
        {"a slow wait after fast ones", 4, {{20 * kUs, 100}, {20 * kUs, 100}, {5000 * kUs, 100}}, false},
        {"a wait a little over the spin", 4, {{20 * kUs, 100}, {400 * kUs, 100}}, false},
        {"a fast wait with a large payload", 4, {{20 * kUs, 100}, {10 * kUs, 1 << 20}}, false},
        {"payload just at the limit", 4, {{10 * kUs, AdaptiveSpin::kLargePayloadBytes}}, true},
        {"a second's wait, then a run of fast ones", 4, slowThenFast, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh spinner per case keeps one history from leaking into the next.
        AdaptiveSpin spin(c.cpus);
        for (auto const& w : c.history)
            spin.Record(w.ns, w.bytes);
        EXPECT_EQ(c.spins, spin.BudgetNs() > 0);
        // The budget never exceeds kMaxSpinNs, whatever the history.
        EXPECT_LE(spin.BudgetNs(), AdaptiveSpin::kMaxSpinNs);
    }
}

TEST(CallPathUnitTest, SpinEndsWhenReadyAndGivesUpWhenNothingComes)
{
    AdaptiveSpin spin(4);
    int polls = 0;
    // Spin returns true as soon as the condition holds, here on its third poll.
    EXPECT_TRUE(spin.Spin([&] { return ++polls == 3; }));
    EXPECT_EQ(3, polls);
    // A condition that never holds makes Spin give up once its budget runs out and return false.
    EXPECT_FALSE(spin.Spin([] { return false; }));

    // Another thread's store ends the spin.
    std::atomic<bool> flag{false};
    // The thread is joined before the spin, so the flag is already set when first polled.
    std::thread setter([&] { flag = true; });
    setter.join();
    EXPECT_TRUE(spin.Spin([&] { return flag.load(); }));

    // Without a budget the condition is asked once.
    AdaptiveSpin single(1);
    polls = 0;
    EXPECT_FALSE(single.Spin([&] { ++polls; return false; }));
    EXPECT_EQ(1, polls);
}

TEST(CallPathUnitTest, SpinningCanBeSwitchedOffForTheProcess)
{
    // SetEnabled applies to the whole process, so it is set back to true at the end to keep other
    // tests spinning.
    ASSERT_TRUE(AdaptiveSpin::IsEnabled());  // KESTROCOM_SPIN_WAIT is not set for tests
    AdaptiveSpin spin(8);
    AdaptiveSpin::SetEnabled(false);
    EXPECT_EQ(0, spin.BudgetNs());
    AdaptiveSpin::SetEnabled(true);
    EXPECT_GT(spin.BudgetNs(), 0);
}

TEST(CallPathUnitTest, ArgumentKeysKeepTheirFormAtEveryPosition)
{
    using KestroCOM::ArgKey;
    using KestroCOM::ArgKeyStyle;
    struct Case {
        ArgKeyStyle style;
        int position;
        bool out;
        const char* key;
    };
    // Zero-based keys are the plain position for both in and out arguments. Prefixed keys add 1
    // and start with p for in and r for out. Positions 31, 32 and 1000 check that larger positions
    // keep the same form.
    const Case cases[] = {
        {ArgKeyStyle::kZeroBased, 0, false, "0"},     {ArgKeyStyle::kZeroBased, 0, true, "0"},
        {ArgKeyStyle::kZeroBased, 31, true, "31"},    {ArgKeyStyle::kZeroBased, 32, false, "32"},
        {ArgKeyStyle::kZeroBased, 1000, true, "1000"}, {ArgKeyStyle::kPrefixedOneBased, 0, false, "p1"},
        {ArgKeyStyle::kPrefixedOneBased, 0, true, "r1"}, {ArgKeyStyle::kPrefixedOneBased, 31, true, "r32"},
        {ArgKeyStyle::kPrefixedOneBased, 32, false, "p33"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(c.key, ArgKey(c.style, c.position, c.out)) << c.position;
}

// A stub that counts how often its description is asked for.
class CountingService : public TestServiceImpl {
public:
    static std::atomic<int>& Asked()
    {
        // A function-local static shared by every instance, so the count survives objects created
        // inside the runtime.
        static std::atomic<int> n{0};
        return n;
    }
    AString GetFactoryInterfaceID() const override
    {
        // Counts each request before delegating, so the test sees whether log arguments were
        // built.
        ++Asked();
        return TestServiceImpl::GetFactoryInterfaceID();
    }
};

TEST(CallPathUnitTest, ServingACallBuildsLogArgumentsOnlyWhenALineWouldBeWritten)
{
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    ASSERT_TRUE(init == 0 || init == -30);
    // Level 0 means no line would be written unless a sink is attached.
    ASSERT_EQ(0, my_kes_debug_data.GetLevel());
    KestroCOMObject<CountingService>* object = nullptr;
    ASSERT_EQ(0, KestroCOMObject<CountingService>::CreateInstance(&object));
    object->AddRef();
    // Builds a one-way Notify call that carries the text as argument "0" and an empty binary
    // block, hands it to the object's event handler, and waits up to 10000 for NotifyCount to
    // rise. Returns whether the call was served.
    const auto notify = [&](const char* text) {
        auto* msg = new CommMessage();
        msg->functionID = ITestService::kNotify;
        msg->kind = KestroCOM::kKindOneWayCall;
        msg->targetInstanceID = object->GetInstanceID();
        io::CBlock args("KestroCOM");
        args.AddText("0", text);
        BinaryDataItemBlock none;
        KestroCOM::InsertMsgPayload(msg, args.Pack(), none);
        const int before = TestServiceImpl::NotifyCount();
        object->GetThreadModel().EventHandler(msg, id::invalidID, 0);
        return kcrt::WaitFor([&] { return TestServiceImpl::NotifyCount() > before; }, 10000);
    };

    // The counter is reset before the quiet call, so any request made while no line is written
    // would show up here.
    CountingService::Asked() = 0;
    ASSERT_TRUE(notify("quiet"));
    EXPECT_EQ(0, CountingService::Asked());

    {
        // A sink sees every line, so the arguments are built again.
        LogCapture log;
        ASSERT_TRUE(notify("traced"));
        EXPECT_GT(CountingService::Asked(), 0);
        EXPECT_TRUE(log.Has("servicing user function call for factoryID " KC_TEST_FACTORY_NAME));
    }
    // Releases the object and shuts the runtime down.
    EXPECT_EQ(0, KestroCOM::ReleaseInstance(object));
    EXPECT_EQ(0, KestroCOM::CoFinalize());
}

} // namespace
