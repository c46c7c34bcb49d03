// State that a header template keeps for the whole process must be one copy
// shared by the library and the program, even though the library exports only
// what carries its export macro: a launch daemon enters its own stub creators
// into the daemon factory that the library creates by name.
#include <gtest/gtest.h>

#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMGlobals.h"

namespace {

constexpr int kUnusedInterfaceID = 987654;
constexpr int kCreatorRan = 4242;  // returned by the creator below, and by nothing else
int g_creatorCalls = 0;

int TestStubCreator(IKestroCOMUnknown** unk)
{
    *unk = nullptr;
    ++g_creatorCalls;
    return kCreatorRan;
}

TEST(SharedTemplates, StubCreatorEnteredByTheProgramIsSeenByTheFactoryTheLibraryMakes)
{
    auto& stubs = KestroCOMProxyStubFactory<KestroCOMDaemonProxyStubFactory>::GetStubCreatorMap();
    stubs[kUnusedInterfaceID] = &TestStubCreator;

    auto& factories = GetKestroCOMProxyStubFactoryCreatorMap();
    auto it = factories.find(KESTROCOM_DAEMON_FACTORY_NAME);
    ASSERT_NE(it, factories.end()) << "the library registers its daemon factory at load";
    IKestroCOMUnknown* factoryUnk = nullptr;
    ASSERT_EQ(0, it->second(&factoryUnk));
    ASSERT_NE(nullptr, factoryUnk);
    IKestroCOMProxyStubFactory* factory = nullptr;
    ASSERT_TRUE(factoryUnk->GetInterfaceForEdit(&factory));

    IKestroCOMUnknown* stub = nullptr;
    g_creatorCalls = 0;
    EXPECT_EQ(kCreatorRan, factory->CreateStub(&stub, kUnusedInterfaceID, io::CBlock("KestroCOM")));
    EXPECT_EQ(1, g_creatorCalls);
    // An interface nobody entered stays unknown.
    EXPECT_EQ(KestroCOM::kErrNotStub, factory->CreateStub(&stub, kUnusedInterfaceID + 1, io::CBlock("KestroCOM")));

    stubs.erase(kUnusedInterfaceID);
    delete factoryUnk;
}

}  // namespace
