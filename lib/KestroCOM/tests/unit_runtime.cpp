// The runtime's pieces inside one process: message ids, reply
// hand-out, wake-ups, reference counts, factories and the runtime states.
#include <gtest/gtest.h>

#include <climits>
#include <thread>

#include "../../../tests/TestSupport.h"
#include "KestroCOMHelper.h"
#include "KestroCOMObject.h"
#include "MsgPayload.h"
#include "RuntimeTestSupport.h"
#include "TestService.inc"

namespace {

// Each test checks one piece of the runtime in this process: message-id wrapping, replies handed
// to a proxy, wake-ups on failure, stub and factory reference counts, a released stub's queue, and
// the start and stop rules of CoInitialize and CoFinalize. Tests that need a running runtime call
// kcrt::SetUpRuntimeProcess, then CoInitialize (0 or -30 counts as started), and end with
// CoFinalize. The others use proxies, stubs and factories with no runtime, so nothing is sent.
// Misuse is seen through AssertCapture reports and log text through LogCapture, not through
// failures. Here, ids after 0 start at 1, pass INT_MAX into INT_MIN, and come back to 1 from -1,
// never giving 0.
TEST(RuntimeUnitTest, MessageIdsSkipZeroAndWrap)
{
    EXPECT_EQ(1, KestroCOMProxyBase::NextMessageID(0));
    EXPECT_EQ(2, KestroCOMProxyBase::NextMessageID(1));
    EXPECT_EQ(INT_MIN, KestroCOMProxyBase::NextMessageID(INT_MAX));
    EXPECT_EQ(1, KestroCOMProxyBase::NextMessageID(-1));
    // Read as unsigned, the wrapped id INT_MIN is 2147483648, which no positive int id can equal.
    EXPECT_EQ(static_cast<unsigned>(INT_MIN), 2147483648u);
}

TEST(RuntimeUnitTest, WrongStateCallsReportAndReturnOne)
{
    AssertCapture asserts;
    // With no runtime started, CoFinalize returns 1 and raises exactly one report naming the wrong
    // finalize.
    EXPECT_EQ(1, KestroCOM::CoFinalize());
    ASSERT_EQ(1u, asserts.Count());
    EXPECT_NE(std::string::npos, asserts.Reports()[0].find("Incorrect finalize call"));
    IKestroCOMUnknown* unk = nullptr;
    EXPECT_EQ(1, KestroCOM::UnMarshallBlockToInterface(&unk, io::CBlock("KestroCOM")));
    KestroCOM::CoFinalize();

    kcrt::SetUpRuntimeProcess();
    const int r = KestroCOM::CoInitialize();
    ASSERT_TRUE(r == 0 || r == -30);
    const size_t before = asserts.Count();
    // A second CoInitialize on a running runtime still returns 0, but it adds exactly one report.
    EXPECT_EQ(0, KestroCOM::CoInitialize());
    EXPECT_EQ(before + 1, asserts.Count());
    EXPECT_EQ(0, KestroCOM::CoFinalize());
}

// Exposes the reply machinery of a proxy that has no connection.
class ProbeProxy : public TestServiceProxy {
public:
    // Appends id to m_MessageOrder under m_MessageLock, so the proxy awaits a reply for it
    // although no call was sent.
    void Outstanding(int id)
    {
        KestroMutexContext g(m_MessageLock);
        m_MessageOrder.push_back(id);
    }
    // Setting m_CommunicatorID and m_bInitialized is what makes EventHandler compare a reply's
    // connection with 41.
    void Connect(int connectionID) { m_CommunicatorID = connectionID; m_bInitialized = true; }
    // The receiver owns the message; the payload has length+1 bytes with a NUL that length leaves
    // out, e.g. "one" gives length 3 in 4 bytes.
    static CommMessage* Reply(unsigned id, const char* text)
    {
        auto* m = new CommMessage();
        m->messageID = id;
        m->length = static_cast<uint32_t>(strlen(text));
        m->payload = new char[m->length + 1];
        memcpy(m->payload, text, m->length + 1);
        return m;
    }
};

TEST(RuntimeUnitTest, RepliesAreMatchedByIdAndOnlyFromTheProxysConnection)
{
    LogCapture log;
    ProbeProxy proxy;
    proxy.Connect(41);
    proxy.Outstanding(1);
    proxy.Outstanding(2);
    // Another connection's reply is dropped, and so is one for no call.
    proxy.EventHandler(ProbeProxy::Reply(2, "foreign"), 42, 0);
    EXPECT_TRUE(log.Has("not on the proxy's connection 41; dropped"));
    proxy.EventHandler(ProbeProxy::Reply(7, "stray"), 41, 0);
    EXPECT_TRUE(log.Has("answers no outstanding call"));
    // The outer call's reply may come first; each id gets its own.
    proxy.EventHandler(ProbeProxy::Reply(1, "one"), 41, 0);
    proxy.EventHandler(ProbeProxy::Reply(2, "two"), 41, 0);
    CommMessage* got = nullptr;
    // Hands out the reply stored for id 1 whatever the arrival order; the caller then frees its
    // payload and deletes it.
    proxy.ProcessMessagesInTheQueue(1, got);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("one", AString(got->payload, got->length));
    got->FreePayload();
    delete got;
    proxy.ProcessMessagesInTheQueue(2, got);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("two", AString(got->payload, got->length));
    got->FreePayload();
    delete got;
    // Taking both replies leaves no outstanding call.
    EXPECT_EQ(0u, proxy.GetOutstandingCallCount());
}

TEST(RuntimeUnitTest, ConnectionFailureWakesEveryWaiter)
{
    ProbeProxy proxy;
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            if (proxy.FinalConstruct() == KestroCOM::kErrTransport)
                ++failed;
        });
    // The pause gives the four threads time to block in FinalConstruct before the failure arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // A null message with error -4 reports a failed connection; every blocked FinalConstruct
    // returns kErrTransport.
    proxy.EventHandler(nullptr, 5, -4);
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(4, failed.load());
    AString out;
    // After the failure, a method call fails at once with kErrTransport and does not block.
    EXPECT_EQ(KestroCOM::kErrTransport, proxy.Echo("x", out));
}

TEST(RuntimeUnitTest, StubReferenceCount)
{
    TestServiceImpl stub;
    stub.AddRef();
    stub.AddRef();
    // After two AddRef calls the first Release returns 0 and the second returns kClosed.
    EXPECT_EQ(0, stub.Release());
    EXPECT_EQ(KestroCOM::kClosed, stub.Release());
    // Below zero the stub goes only at -10.
    AssertCapture asserts;
    int r = 0, calls = 0;
    // The cap of 20 ends the loop even if the stub never closes; 10 calls means the tenth release
    // below zero returns kClosed.
    while (r != KestroCOM::kClosed && calls < 20) {
        r = stub.Release();
        ++calls;
    }
    EXPECT_EQ(10, calls);
}

TEST(RuntimeUnitTest, FactoryRefusesUnknownIdsAndFinalReleaseDoesNotSpinOnAProxyInUse)
{
    TestServiceProxyStubFactory factory;
    IKestroCOMUnknown* unk = nullptr;
    EXPECT_EQ(KestroCOM::kErrNotProxy, factory.CreateProxy(&unk, 999, io::CBlock("KestroCOM")));
    EXPECT_EQ(KestroCOM::kErrNotStub, factory.CreateStub(&unk, 999, io::CBlock("KestroCOM")));
    // Both refusals leave unk null.
    EXPECT_EQ(nullptr, unk);
    EXPECT_EQ(KestroCOM::kClosed, factory.Release());

    io::CBlock reference("KestroCOM");
    io::CBlock& m = reference.AddBlock("Marshall");
    m.AddInt("InstanceID", 12);
    m.AddInt("ProcID", 34);
    // The InstanceID 12 in the Marshall block becomes the proxy's stub instance id.
    ASSERT_EQ(0, factory.CreateProxy(&unk, kTestServiceInterfaceID, reference));
    auto* proxy = dynamic_cast<KestroCOMProxyBase*>(unk);
    ASSERT_NE(nullptr, proxy);
    EXPECT_EQ(12, proxy->GetStubInstanceID());
    proxy->InUse();
    AssertCapture asserts;
    // A proxy marked InUse keeps FinalRelease from finishing: it returns 1 and the proxy stays
    // counted.
    EXPECT_EQ(1, factory.FinalRelease());  // returns instead of spinning
    EXPECT_EQ(1u, factory.GetProxyCount());
    proxy->NotInUse();  // no runtime: the recorded release cannot run
    EXPECT_EQ(0, factory.ReleaseProxy(unk));
    EXPECT_EQ(0u, factory.GetProxyCount());
}

TEST(RuntimeUnitTest, MessagesQueuedForAReleasedStubAreNotServed)
{
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    ASSERT_TRUE(init == 0 || init == -30);
    KestroCOMObject<TestServiceImpl>* object = nullptr;
    ASSERT_EQ(0, KestroCOMObject<TestServiceImpl>::CreateInstance(&object));
    object->AddRef();
    KestroCOMMultiThreadModel& model = object->GetThreadModel();
    const int before = TestServiceImpl::NotifyCount();

    // Builds a message aimed at the object's instance and gives it straight to the thread model,
    // with no connection; a payload is added only when text is non-empty, so the release carries
    // none.
    auto call = [&](unsigned fn, unsigned kind, const AString& text) {
        auto* msg = new CommMessage();
        msg->functionID = fn;
        msg->kind = kind;
        msg->targetInstanceID = object->GetInstanceID();
        BinaryDataItemBlock none;
        if (!text.empty())
            KestroCOM::InsertMsgPayload(msg, text, none);
        model.EventHandler(msg, id::invalidID, 0);
    };
    io::CBlock sleep("KestroCOM");
    sleep.AddInt("0", 300);
    io::CBlock note("KestroCOM");
    note.AddText("0", "late");
    // The worker is busy while the release and a later call are queued.
    call(ITestService::kSleep, KestroCOM::kKindOneWayCall, sleep.Pack());
    call(KestroCOM::kFnRelease, KestroCOM::kKindFrameworkRelease, AString());
    call(ITestService::kNotify, KestroCOM::kKindOneWayCall, note.Pack());
    // After the wait, an unchanged Notify count shows that the call queued behind the release was
    // dropped, and no user factory is left.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(before, TestServiceImpl::NotifyCount());
    EXPECT_EQ(0u, KestroCOMHelper::GetCOMHelper()->GetUserFactoryCount());
    EXPECT_EQ(0, KestroCOM::CoFinalize());
}

} // namespace

TEST(RuntimeUnitTest, CoFinalizeReportsAFactoryThatCannotBeReleased)
{
    kcrt::SetUpRuntimeProcess();
    const int init = KestroCOM::CoInitialize();
    ASSERT_TRUE(init == 0 || init == -30);
    IKestroCOMProxyStubFactory* factory = nullptr;
    ASSERT_EQ(0, KestroCOMHelper::GetCOMHelper()->GetKestroProxyStubFactory(&factory, KC_TEST_FACTORY_NAME, false));
    io::CBlock reference("KestroCOM");
    io::CBlock& m = reference.AddBlock("Marshall");
    m.AddInt("InstanceID", 12);
    m.AddInt("ProcID", 34);
    IKestroCOMUnknown* unk = nullptr;
    ASSERT_EQ(0, factory->CreateProxy(&unk, kTestServiceInterfaceID, reference));
    auto* proxy = dynamic_cast<KestroCOMProxyBase*>(unk);
    ASSERT_NE(nullptr, proxy);
    proxy->InUse();  // a caller still inside a method: the factory cannot go
    {
        AssertCapture asserts;
        // A proxy still InUse makes CoFinalize return kErrLeftoverFactories; the capture takes
        // only the reports of this call.
        EXPECT_EQ(KestroCOM::kErrLeftoverFactories, KestroCOM::CoFinalize());
    }
    proxy->NotInUse();
    auto* impl = dynamic_cast<TestServiceProxyStubFactory*>(factory);
    ASSERT_NE(nullptr, impl);
    // Once NotInUse, the proxy is released through the concrete factory type, and the factory is
    // deleted only if its Release returns kClosed.
    EXPECT_EQ(0, impl->ReleaseProxy(unk));
    if (factory->Release() == KestroCOM::kClosed)
        delete factory;

    // The runtime went down all the same: it starts and stops cleanly again.
    const int again = KestroCOM::CoInitialize();
    EXPECT_TRUE(again == 0 || again == -30) << again;
    EXPECT_EQ(0, KestroCOM::CoFinalize());
}
