// The host-side objects inside one process: the declaration-driven call
// helpers, the dispatch outside of a served call (no verified caller), the
// analysis hand-shake and the GUI object's try-lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "CDeskrelayApplication.h"
#include "CallbackTablesCleared.h"
#include "DesktopCallbackHandler.h"
#include "KestroMessagesForQB.h"
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"
#include "KestroCOMGlobals.h"
#include "TestSupport.h"

class QbProxyForDeskrelayStubFactory3;

namespace {

// An interface as small as the rule allows: every kind of in- and
// out-value, and a one-way method with an out-value.
class IFake {
public:
    // kOneWay is the only id IsOneWay reports as one-way; the second test expects an empty reply
    // for that method.
    enum Method : unsigned { kAll = 1, kOneWay = 2 };
    static bool IsOneWay(unsigned id) { return id == kOneWay; }
    virtual ~IFake() = default;
    // Parameters are matched by position: the four in-values come from request keys 0 to 3 and the
    // four out-values go to reply keys 4 to 7.
    virtual int All(const AString& text, int number, bool flag, const io::CBlock& block, AString& outText,
                    bool& outFlag, io::CBlock& outBlock, int& outNumber) = 0;
    virtual int OneWay(const AString& text, AString& out) = 0;
};

class Fake : public IFake {
public:
    int All(const AString& text, int number, bool flag, const io::CBlock& block, AString& outText, bool& outFlag,
            io::CBlock& outBlock, int& outNumber) override
    {
        // Records the in-values and the out-values as they arrive, so the test can check that the
        // out-values start empty and false. With the full request this gives
        // "hi,21,true,K,,false".
        seen = std::string(text) + "," + std::to_string(number) + "," + (flag ? "true" : "false") + "," +
               std::string(block.GetText("Key")) + "," + std::string(outText) + "," + (outFlag ? "true" : "false");
        outText = "out " + text;
        outFlag = true;
        outBlock = io::CBlock("Result");
        outBlock.AddText("Key", "R");
        // Doubles the number: 21 from key 1 becomes 42, and a missing key gives 0.
        outNumber = number * 2;
        // Returns 6, which the test expects both as the result of Serve and in the reply.
        return 6;
    }
    int OneWay(const AString& text, AString& out) override
    {
        seen = text;
        // Sets an out-value that the one-way test expects never to reach the reply.
        out = "never sent";
        return 4;
    }
    std::string seen;
};

// With full false only the empty "KestroCOM" block comes back. Otherwise keys 0 to 3 hold the four
// in-values, with the nested block stored as packed text under key 3.
io::CBlock Request(bool full)
{
    io::CBlock in("KestroCOM");
    if (!full)
        return in;
    io::CBlock block("Arg");
    block.AddText("Key", "K");
    in.AddText("0", "hi");
    in.AddInt("1", 21);
    in.AddBool("2", true);
    in.AddText("3", block.Pack(std::ios::scientific, 16));
    return in;
}

// The two cases run the same request through Serve: one with every in-value present, one with
// none, so missing keys must come through as empty text, 0, false and an empty block.
TEST(HostSideCalls, StubReadsInValuesByPositionAndWritesOutValuesAfterThem)
{
    struct Case {
        const char* name;
        bool full;
        std::string seen;
        std::string outText;
        int outNumber;
    };
    const std::vector<Case> cases = {
        {"all keys", true, "hi,21,true,K,,false", "out hi", 42},
        // Missing keys: empty texts and blocks, 0, false.
        {"no keys", false, ",0,false,,,false", "out ", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fake impl;
        AString reply;
        BinaryDataItemBlock inData, outData;
        // Wraps the packed request together with the reply text and the two binary blocks that
        // Serve reads from and writes to.
        KestroCOM::StubCall call(Request(c.full).Pack(), inData, reply, outData);
        EXPECT_EQ(6, HostSideCalls::Serve(call, impl, &IFake::All, IFake::kAll));
        EXPECT_EQ(c.seen, impl.seen);
        io::CBlock out;
        ASSERT_TRUE(out.Unpack(reply)) << reply;
        EXPECT_EQ(c.outText, out.GetText("4"));
        EXPECT_TRUE(out.GetBool("5", false));
        io::CBlock block;
        ASSERT_TRUE(block.Unpack(out.GetText("6")));
        EXPECT_EQ("R", block.GetText("Key"));
        EXPECT_EQ(c.outNumber, out.GetInt("7", -1));
        // The method's return value also travels in the reply, under this key.
        EXPECT_EQ(6, out.GetInt("VEZ_ADURIRA", -1));
        // In-values do not come back.
        EXPECT_EQ(nullptr, out.find("0"));
        EXPECT_EQ(nullptr, out.find("3"));
    }
}

TEST(HostSideCalls, OneWayMethodLeavesTheReplyEmpty)
{
    Fake impl;
    AString reply;
    BinaryDataItemBlock inData, outData;
    KestroCOM::StubCall call(Request(true).Pack(), inData, reply, outData);
    EXPECT_EQ(4, HostSideCalls::Serve(call, impl, &IFake::OneWay, IFake::kOneWay));
    EXPECT_EQ("hi", impl.seen);
    EXPECT_TRUE(reply.empty()) << reply;
}

// Recorded callbacks of the "opv" table.
std::vector<std::string> g_Moved;
// Appends each path handed to the "opv" move callback; SetUp empties g_Moved before every test.
void Moved(const char* path) { g_Moved.push_back(path); }
std::vector<std::string> g_Queries;
// Records both texts joined as "a|b" and answers "secret" through the handle, as the header's
// answer channel requires.
bool Query(const char* a, const char* b, unsigned long answer)
{
    g_Queries.push_back(std::string(a) + "|" + b);
    SetStringByPointer(answer, "secret");
    return true;
}

// Each test starts with nothing recorded by an earlier one.
class QBProxyForDesktop3Dispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_Moved.clear();
        g_Queries.clear();
    }
};

// Packs the request, runs it through the stub's MarshallProxyCall with fresh binary blocks and
// returns the reply text. An empty text means the stub sent no reply.
AString Dispatch(IKestroCOMStub& stub, unsigned id, const io::CBlock& request)
{
    AString reply;
    BinaryDataItemBlock inData, outData;
    stub.MarshallProxyCall(id, reply, outData, request.Pack(), inData);
    return reply;
}

// Outside of a call served over a connection there is no verified caller:
// every method that reaches the host is refused, VerifyMode still answers.
TEST_F(QBProxyForDesktop3Dispatch, UnverifiedCallerIsRefusedBeforeAnyCallback)
{
    const drtest::CallbackTablesCleared cleared;
    DesktopCallbackHandler* opv = GetDeskrelayApplication()->GetCallbackHandler("opv");
    opv->SetMoveFileToBackupCB(&Moved);
    opv->SetExecuteQueryCB(&Query);
    QBProxyForDesktop3 object;
    io::CBlock request("KestroCOM");
    // One request serves every id: key 0 is the calling context, and keys 1 and 2 fill the text
    // parameters.
    request.AddText("0", "opv");
    request.AddText("1", "/p/x");
    request.AddText("2", "b");
    struct Case {
        unsigned id;
        int result;  // 1000: no reply at all
    };
    // Per id: 0 and 18 expect -3, the move and query methods expect kQBErrCallerRefused,
    // PostGenericCommand expects no reply and VerifyMode expects 0.
    const std::vector<Case> cases = {{0, -3},  {18, -3},  {IQBProxyForDesktop3::kMoveFileToBackup, kQBErrCallerRefused},
                                     {IQBProxyForDesktop3::kRunSingleQuery, kQBErrCallerRefused},
                                     {IQBProxyForDesktop3::kPostGenericCommand, 1000},
                                     {IQBProxyForDesktop3::kVerifyMode, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const AString reply = Dispatch(object, c.id, request);
        // 1000 marks the no-reply case. It is also the default at the check below, so a reply
        // lacking the result key fails that check instead of passing.
        if (c.result == 1000) {
            EXPECT_TRUE(reply.empty());
            continue;
        }
        io::CBlock out;
        ASSERT_TRUE(out.Unpack(reply)) << reply;
        EXPECT_EQ(c.result, out.GetInt("VEZ_ADURIRA", 1000));
        // Key 3 is the position of the query's answer.
        EXPECT_EQ(nullptr, out.find("3")) << "no answer of the host leaves";
    }
    EXPECT_TRUE(g_Moved.empty());
    EXPECT_TRUE(g_Queries.empty());
    // The methods themselves, called in-process, do reach the host.
    AString answer;
    // A direct call skips MarshallProxyCall, so the registered "opv" callbacks run. Query fills
    // the answer with "secret".
    EXPECT_EQ(0, object.RunSingleQuery("opv", "a", "b", answer));
    EXPECT_EQ("secret", answer);
    EXPECT_EQ(0, object.MoveFileToBackup("opv", "/p/y"));
    EXPECT_EQ((std::vector<std::string>{"/p/y"}), g_Moved);
    // Only the "opv" table got callbacks, so the query against "addin" still returns 0 but leaves
    // the answer empty.
    EXPECT_EQ(0, object.RunSingleQuery("addin", "a", "b", answer));
    EXPECT_EQ("", answer) << "the addin table has no query callback";
}

TEST_F(QBProxyForDesktop3Dispatch, GUIObjectRefusesTheUnverifiedCallerToo)
{
    QBProxyGUIOperationsForDesktop object;
    io::CBlock request("KestroCOM");
    request.AddText("0", "opv");
    // Ids 0 and 7 both expect -3 from the GUI object.
    for (unsigned id : {0u, 7u}) {
        io::CBlock out;
        ASSERT_TRUE(out.Unpack(Dispatch(object, id, request)));
        EXPECT_EQ(-3, out.GetInt("VEZ_ADURIRA", 1000));
    }
    io::CBlock out;
    ASSERT_TRUE(out.Unpack(Dispatch(object, IQBProxyGUIOperationsForDesktop::kGetAvailableKestroSystems, request)));
    EXPECT_EQ(kQBErrCallerRefused, out.GetInt("VEZ_ADURIRA", 1000));
    // SaveQBProject produces no reply at all.
    EXPECT_TRUE(Dispatch(object, IQBProxyGUIOperationsForDesktop::kSaveQBProject, request).empty());
}

TEST(QBProxyForDesktop3Analysis, EachResultSetsTheManualResetEvent)
{
    QBProxyForDesktop3 object;
    // The event must start unsignalled: a zero-length wait times out, and the status reads
    // unknown.
    const KstrHandle done = object.GetAnalysisIsDoneEvent();
    ASSERT_NE(INVALID_HANDLE, done);
    EXPECT_EQ(KSTR_WAIT_TIMEOUT, KstrWaitForSingleObject(done, 0));
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisUnknown, object.GetAnalysisStatus().GetAnalysisStatus());

    CVXSetupAnalysisStatus aborted;
    aborted.SetAnalysisStatus(CVXSetupAnalysisStatus::kStatusAnalysisAborted);
    aborted.AddAnalysisErrorMessage("stopped by user");
    io::CBlock block;
    // The status is written into a block, the form OnVXSetupAnalysisComplete takes it in.
    aborted.Write(block);
    EXPECT_EQ(0, object.OnVXSetupAnalysisComplete("addin", block));
    // Manual reset: every wait sees it until the waiting side resets it.
    EXPECT_EQ(KSTR_WAIT_OBJECT_0, KstrWaitForSingleObject(done, 0));
    EXPECT_EQ(KSTR_WAIT_OBJECT_0, KstrWaitForSingleObject(done, 0));
    EXPECT_EQ(CVXSetupAnalysisStatus::kStatusAnalysisAborted, object.GetAnalysisStatus().GetAnalysisStatus());
    std::vector<AString> errors;
    object.GetAnalysisStatus().GetAnalysisErrorMessages(errors);
    EXPECT_EQ((std::vector<AString>{"stopped by user"}), errors);

    // A block that does not read is reported and still wakes the waiter.
    KstrResetEvent(done);
    // Collects the assertion reports raised while the unreadable status block is handled; at least
    // one is expected.
    AssertCapture asserts;
    io::CBlock garbage("VXSetupAnalysisStatus");
    garbage.AddText("AnalysisStatus", "no such status");
    EXPECT_EQ(0, object.OnVXSetupAnalysisComplete("addin", garbage));
    EXPECT_EQ(KSTR_WAIT_OBJECT_0, KstrWaitForSingleObject(done, 0));
    EXPECT_LE(1u, asserts.Count());
}

TEST(GUIOperationsTryLock, SecondScopeIsTurnedAwayAndNeverUnlocksTheFirst)
{
    QBProxyGUIOperationsForDesktop object;
    {
        CLockCoCreateAndReleaseContext first(&object);
        EXPECT_TRUE(first.DidWeLockCoCreateAndRelease());
        {
            // The second context finds the lock taken, so DidWeLockCoCreateAndRelease is false.
            // Leaving its scope must not release the first context's hold.
            CLockCoCreateAndReleaseContext second(&object);
            EXPECT_FALSE(second.DidWeLockCoCreateAndRelease());
        }
        // The turned-away scope left the lock taken.
        EXPECT_FALSE(object.LockCoCreateAndRelease());
        // Busy: -31 at once, nothing looked up, out-values untouched.
        AString a, b, c, d;
        bool flag = false;
        // The out-values are preset to empty and false so the test can prove the busy path never
        // wrote them.
        EXPECT_EQ(kQBErrBusy, object.CoCreateKestroSystemCOMInterfaces("sys", true, a, b, c, d, flag));
        EXPECT_EQ("", a + b + c + d);
        EXPECT_FALSE(flag);
        EXPECT_EQ(kQBErrBusy, object.ReleaseKestroQBSystem("sys"));
    }
    // Once the first context's scope has ended, the lock is free again.
    CLockCoCreateAndReleaseContext again(&object);
    EXPECT_TRUE(again.DidWeLockCoCreateAndRelease());
}

TEST(GUIOperationsTryLock, OnlyOneOfManyConcurrentTakersWins)
{
    QBProxyGUIOperationsForDesktop object;
    constexpr int kThreads = 8;
    // ready is a spin barrier: no thread tries the lock until all eight have started, so the
    // attempts overlap as much as possible.
    std::atomic<int> winners{0}, ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) {
            }
            if (object.LockCoCreateAndRelease())
                ++winners;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(1, winners.load());
    // Releases the single winner's hold; the following take proves the lock is free again.
    object.UnlockCoCreateAndRelease();
    EXPECT_TRUE(object.LockCoCreateAndRelease());
    object.UnlockCoCreateAndRelease();
}

TEST(GUIOperationsTryLock, UnlockWithoutLockReportsAndStaysFree)
{
    QBProxyGUIOperationsForDesktop object;
    AssertCapture asserts;
    object.UnlockCoCreateAndRelease();
    // Unlocking a free lock raises exactly one assertion report, naming the flag, and leaves the
    // lock takeable.
    EXPECT_EQ((std::vector<std::string>{"m_bCoCreateAndReleaseLocked"}), asserts.Reports());
    EXPECT_TRUE(object.LockCoCreateAndRelease());
    object.UnlockCoCreateAndRelease();
}

}  // namespace

namespace {

// Loading the bridge registered the factory by name; it makes proxies and
// stubs of interfaces 1 and 2 only.
TEST(HostSideFactory, RegisteredAtLoadForTheTwoInterfacesOnly)
{
    // The factory is looked up by name in the creator map filled at load.
    const KestroCOMFactoryCreatorMap& creators = GetKestroCOMProxyStubFactoryCreatorMap();
    auto it = creators.find(QB_PROXY_FACTORY_NAME);
    ASSERT_NE(creators.end(), it);
    IKestroCOMUnknown* unknown = nullptr;
    // The creator returns 0 and hands back an object that the test owns and deletes at the end.
    ASSERT_EQ(0, it->second(&unknown));
    IKestroCOMProxyStubFactory* factory = nullptr;
    ASSERT_TRUE(unknown->GetInterfaceForEdit(&factory));
    EXPECT_EQ(QB_PROXY_FACTORY_NAME, unknown->GetFactoryInterfaceID());
    // Ids 0 and 3 are refused on both paths, and the out-pointer stays null.
    for (int id : {0, 3}) {
        SCOPED_TRACE(id);
        IKestroCOMUnknown* made = nullptr;
        EXPECT_EQ(KestroCOM::kErrNotProxy, factory->CreateProxy(&made, id, io::CBlock()));
        EXPECT_EQ(nullptr, made);
        EXPECT_EQ(KestroCOM::kErrNotStub, factory->CreateStub(&made, id, io::CBlock()));
        EXPECT_EQ(nullptr, made);
    }
    // The stub creators make the implementation objects.
    for (int id : {1, 2}) {
        SCOPED_TRACE(id);
        // The stub creator map of the factory template for this factory class must hold exactly
        // one creator for each of ids 1 and 2.
        auto& stubs = KestroCOMProxyStubFactory<QbProxyForDeskrelayStubFactory3>::GetStubCreatorMap();
        ASSERT_EQ(1u, stubs.count(id));
        IKestroCOMUnknown* made = nullptr;
        ASSERT_EQ(0, stubs[id](&made));
        IQBProxyForDesktop3* desktop3 = nullptr;
        IQBProxyGUIOperationsForDesktop* gui = nullptr;
        // Each object made exposes only its own interface: id 1 the desktop interface, id 2 the
        // GUI one. GetInterfaceID returns the same id.
        EXPECT_EQ(id == 1, made->GetInterfaceForEdit(&desktop3));
        EXPECT_EQ(id == 2, made->GetInterfaceForEdit(&gui));
        EXPECT_EQ(id, made->GetInterfaceID());
        // The caller owns each object a stub creator makes.
        delete made;
    }
    delete unknown;
}

}  // namespace
