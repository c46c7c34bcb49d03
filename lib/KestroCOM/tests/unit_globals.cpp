/*
 * Tests of the process-wide globals: unique IDs drawn from many threads at once, the ID server's
 * wrap past INT_MAX, factory creators where a later registration for a name replaces the earlier
 * one, and a configuration manager that can be set only once. The last test runs in a process of
 * its own through kctest::InOwnProcess, because the manager it sets cannot be taken back for the
 * rest of the process.
 */
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "KestroCOMGlobals.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroProcessLauncher.h"
#include "OwnProcess.h"
#include "TestSupport.h"

// Eight threads each draw 20000 IDs, 160000 in all; the set only reaches that size if no ID was
// handed out twice.
TEST(Globals, IdsAreDistinctAcrossThreadsAndNeverInvalid)
{
    auto* g = KestroCOM::GetKestroCOMGlobalsInitializer();
    constexpr int kThreads = 8, kPerThread = 20000;
    std::vector<std::vector<int>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            drawn[t].reserve(kPerThread);
            for (int i = 0; i < kPerThread; ++i)
                drawn[t].push_back(g->GetNextUniqueID());
        });
    for (auto& t : threads)
        t.join();
    std::set<int> all;
    for (auto const& v : drawn)
        for (int id : v) {
            EXPECT_NE(id, id::invalidID);
            EXPECT_TRUE(all.insert(id).second) << "duplicate id " << id;
        }
    EXPECT_EQ(all.size(), size_t(kThreads) * kPerThread);
}

TEST(Globals, IdServerWrapsWithoutInvalidOrZero)
{
    // Starting at INT_MAX - 1, the third draw is 1, so the wrap produces neither an overflowed
    // negative value nor 0.
    KestroIDServer s(INT_MAX - 1, false, nullptr);
    EXPECT_EQ(s.GetNextID(), INT_MAX - 1);
    EXPECT_EQ(s.GetNextID(), INT_MAX);
    EXPECT_EQ(s.GetNextID(), 1);
}

// The two creators return different codes, so calling the map entry shows which registration
// survived.
static int creatorA(IKestroCOMUnknown** out) { *out = nullptr; return 1; }
static int creatorB(IKestroCOMUnknown** out) { *out = nullptr; return 2; }

TEST(Globals, LastFactoryRegistrationWins)
{
    auto* g = KestroCOM::GetKestroCOMGlobalsInitializer();
    g->SetFactoryCreator("TestFactory", creatorA);
    g->SetFactoryCreator("TestFactory", creatorB);
    auto& map = GetKestroCOMProxyStubFactoryCreatorMap();
    ASSERT_EQ(map.count("TestFactory"), 1u);
    IKestroCOMUnknown* f = nullptr;
    // The single entry returns 2, so it is creatorB, the later registration.
    EXPECT_EQ(map["TestFactory"](&f), 2);
}

namespace {
struct FakeManager : KestroCOMConfigurationManager {
    FakeManager() : KestroCOMConfigurationManager(nullptr) {}
};

// A launcher that does nothing, except that its destructor sets the caller's flag, so the test can
// see that it was deleted. The referenced bool must outlive the launcher.
struct EarlyLauncher : IKestroProcessLauncher {
    explicit EarlyLauncher(bool& destroyed) : m_destroyed(destroyed) {}
    ~EarlyLauncher() override { m_destroyed = true; }
    int LaunchProcess(KestroAuthInfo const&, AString const&, std::vector<AString> const&, AString const&,
                      AString const&, AString, AString const&, int, AString const&) override
    {
        return 0;
    }
    int CloseLaunchers() override { return 0; }
    int RegisterServer(AString const&, AString const&, AString const&) override { return 0; }
    int UnRegisterServer(AString const&, AString const&) override { return 0; }
    bool& m_destroyed;
};
}

TEST(Globals, SecondConfigurationManagerIsRefused)
{
    // The globals take one manager per process: this needs one without.
    kctest::InOwnProcess([&] {
        auto* g = KestroCOM::GetKestroCOMGlobalsInitializer();
        EXPECT_EQ(g->GetCOMProcessLauncher(), nullptr);
        // A launcher installed before the manager is replaced by the default one.
        bool earlyDestroyed = false;
        g->SetCOMProcessLauncher(new EarlyLauncher(earlyDestroyed));
        // Static, so both managers stay alive after the lambda returns, while the globals still
        // point at first.
        static FakeManager first, second;
        LogCapture log;
        AssertCapture asserts;
        int old = my_kes_debug_data.GetLevel();
        // Level 1 is in force for just the three calls whose refusal warnings are counted below,
        // and is then put back.
        my_kes_debug_data.SetLevel(1);
        g->SetCOMConfigurationManager(&first);
        g->SetCOMConfigurationManager(&second);
        g->SetCOMConfigurationManager(&second);
        my_kes_debug_data.SetLevel(old);
        EXPECT_EQ(g->GetCOMConfigurationManager(), &first);
        EXPECT_EQ(log.Count("*Warning: KestroCOMGlobalsInitializer - error setting configuration manager: Already set."), 2u);
        auto r = asserts.Reports();
        // One report for each refused call, two in all, and each carries the failed condition's
        // text.
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(r[0], "g_ConfigManager == NULL");
        // The first registration made the default launcher; the refused ones
        // made no other.
        IKestroProcessLauncher* launcher = g->GetCOMProcessLauncher();
        ASSERT_NE(launcher, nullptr);
        EXPECT_NE(dynamic_cast<KestroProcessLauncher*>(launcher), nullptr);
        EXPECT_TRUE(earlyDestroyed);
    });
}
