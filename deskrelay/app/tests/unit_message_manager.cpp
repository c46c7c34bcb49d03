// The per-thread message manager on its own: queue, flush to the tables of
// the calling context, and the unsupported operations. Managers are made
// directly here; the per-thread key is covered by the host process tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CDeskrelayApplication.h"
#include "CDeskrelayMessageManager.h"
#include "CallbackTablesCleared.h"
#include "DeskrelayAPI.h"
#include "KestroMessagesForQB.h"
#include "TestSupport.h"
#include "VtableSlots.h"

namespace {

// One callback invocation: which table's callback ran, whether texts or blocks, and the text it
// was given.
struct Delivery {
    std::string table, kind, text;
};
std::vector<Delivery> g_Delivered;
// When set, the next Blocks call re-enters this manager once; it is cleared first so the nested
// flush does not re-enter again.
CDeskrelayMessageManager* g_Reentrant = nullptr;

// Table 0 labels the addin callbacks and any other value the opv ones; one instantiation per table
// lets each delivery name its table.
template <int Table>
void Texts(const char* text)
{
    g_Delivered.push_back({Table ? "opv" : "addin", "texts", text});
}
template <int Table>
void Blocks(const char* text)
{
    g_Delivered.push_back({Table ? "opv" : "addin", "blocks", text});
    // A host that reacts by calling into the bridge on the same thread: its
    // own messages must reach it in a flush of their own.
    if (g_Reentrant) {
        CDeskrelayMessageManager* m = g_Reentrant;
        g_Reentrant = nullptr;
        m->AddKestroMessage(KestroMessage("from the callback", kErrorMessage));
        // The nested flush runs while the outer one is still inside its callback.
        m->HandleQueuedMessages();
    }
}

// Parses packed message text back into MessageInfo entries; a parse failure is flagged with the
// text itself.
std::vector<MessageInfo> Unpacked(const std::string& packed)
{
    KestroMessagesForQB record;
    EXPECT_TRUE(record.Unpack(packed)) << packed;
    std::vector<MessageInfo> out;
    record.GetKestroMessages(out);
    return out;
}

class MessageManagerTest : public ::testing::Test {
protected:
    // Both tables get both message callbacks, so each delivery shows which table the flush chose.
    void SetUp() override
    {
        RegisterAddKestroMessagesCB("addin", &Texts<0>);
        RegisterAddKestroBlockMessagesCB("addin", &Blocks<0>);
        RegisterAddKestroMessagesCB("opv", &Texts<1>);
        RegisterAddKestroBlockMessagesCB("opv", &Blocks<1>);
        g_Delivered.clear();
    }
    drtest::CallbackTablesCleared cleared;
    CDeskrelayMessageManager manager;
};

}  // namespace

TEST_F(MessageManagerTest, OneFlushCarriesEveryQueuedMessage)
{
    EXPECT_EQ(1, manager.AddKestroMessage(KestroMessage("first", kErrorMessage)));
    EXPECT_EQ(1, manager.AddKestroMessage(KestroMessage("second <&>", kWarningMessage)));
    EXPECT_EQ(1, manager.AddKestroMessage(KestroMessage("third", kInfoMessage)));
    EXPECT_EQ(3, manager.GetNumMessages());
    { CDeskrelayMessageContext context(&manager, false); }
    // One flush makes one call per callback, the texts callback first, however many messages are
    // queued.
    ASSERT_EQ(2u, g_Delivered.size());
    EXPECT_EQ("texts", g_Delivered[0].kind);
    EXPECT_EQ("blocks", g_Delivered[1].kind);
    // Without a runtime of its own the bridge hands packed text to both.
    EXPECT_EQ(g_Delivered[0].text, g_Delivered[1].text);
    const std::vector<MessageInfo> expected = {MessageInfo("first", kErrorMessage, ""),
                                               MessageInfo("second <&>", kWarningMessage, ""),
                                               MessageInfo("third", kInfoMessage, "")};
    // Order and severities survive, and "<&>" comes back as it was queued.
    EXPECT_EQ(expected, Unpacked(g_Delivered[1].text));
    // The flush empties the queue.
    EXPECT_EQ(0, manager.GetNumMessages());
    EXPECT_EQ("addin", manager.GetCallingContext());
}

TEST_F(MessageManagerTest, NothingQueuedCallsNothing)
{
    { CDeskrelayMessageContext context(&manager, true); }
    // With nothing queued no callback runs, even with a context given.
    EXPECT_TRUE(g_Delivered.empty());
}

TEST_F(MessageManagerTest, OPVContextReachesTheOPVTableOnly)
{
    manager.AddKestroMessage(KestroMessage("m", kErrorMessage));
    { CDeskrelayMessageContext context(&manager, true); }
    ASSERT_EQ(2u, g_Delivered.size());
    EXPECT_EQ("opv", g_Delivered[0].table);
    // Only the opv table's callbacks ran; the addin ones saw nothing.
    EXPECT_EQ("opv", g_Delivered[1].table);
}

TEST_F(MessageManagerTest, ChangedContextIsLoggedAndWins)
{
    LogCapture log;
    manager.SetCallingContext("addin");
    manager.SetCallingContext("addin");
    // Setting the same context again writes no log line.
    EXPECT_FALSE(log.Has("SetCallingContext inconsistent"));
    manager.SetCallingContext("opv");
    // A different context logs the new name, with a space before the newline, and replaces the old
    // one.
    EXPECT_TRUE(log.Has("SetCallingContext inconsistent. new callingContext opv \n"));
    EXPECT_EQ("opv", manager.GetCallingContext());
}

TEST_F(MessageManagerTest, CallbackThatCallsBackGetsEachBatchOnce)
{
    manager.AddKestroMessage(KestroMessage("export's own", kErrorMessage));
    g_Reentrant = &manager;
    manager.SetCallingContext("addin");
    manager.HandleQueuedMessages();
    // Four deliveries: texts and blocks for the outer batch, then texts and blocks for the nested
    // one, which Blocks starts from inside the outer flush.
    ASSERT_EQ(4u, g_Delivered.size());
    EXPECT_EQ(std::vector<MessageInfo>{MessageInfo("export's own", kErrorMessage, "")},
              Unpacked(g_Delivered[1].text));
    EXPECT_EQ(std::vector<MessageInfo>{MessageInfo("from the callback", kErrorMessage, "")},
              Unpacked(g_Delivered[3].text));
    EXPECT_EQ(0, manager.GetNumMessages());
}

TEST_F(MessageManagerTest, ClearQMessagesKeepsTheFirstN)
{
    struct Case {
        int queued, n, result, left;
    } cases[] = {{5, 2, 1, 2}, {5, 0, 1, 0}, {2, 4, 1, 4}, {3, -1, 0, 3}};
    for (const Case& c : cases) {
        CDeskrelayMessageManager m;
        for (int i = 0; i < c.queued; ++i)
            m.AddKestroMessage(KestroMessage(AString::Formatted("m%d", i), kErrorMessage));
        AssertCapture asserts;
        EXPECT_EQ(c.result, m.ClearQMessages(c.n)) << c.n;
        EXPECT_EQ(c.left, m.GetNumMessages()) << c.n;
        EXPECT_EQ(c.n < 0 ? 1u : 0u, asserts.Count()) << c.n;
        if (c.n == 2) {
            m.SetCallingContext("addin");
            m.HandleQueuedMessages();
            // The kept messages are the first two queued, m0 and m1, not the last two.
            EXPECT_EQ((std::vector<MessageInfo>{MessageInfo("m0", kErrorMessage, ""),
                                                MessageInfo("m1", kErrorMessage, "")}),
                      Unpacked(g_Delivered.back().text));
        }
    }
}

TEST_F(MessageManagerTest, UnsupportedOperationsReportAndQueueNothing)
{
    AssertCapture asserts;
    // The identifier form of AddKestroMessage returns 0 and queues nothing.
    EXPECT_EQ(0, manager.AddKestroMessage(kErrorMessage, 1, 2, 3, 4, "a", "b", true));
    EXPECT_EQ(0, manager.GetNumMessages());
    KestroMessage m("x", kErrorMessage);
    EXPECT_EQ("", manager.GetFormattedMessageText(m));
    EXPECT_EQ(nullptr, manager.GetNextMessage());
    EXPECT_EQ(nullptr, manager.GetMessageAtIndex(0));
    // The per-severity count answers -1.
    EXPECT_EQ(-1, manager.GetNumMessages(kErrorMessage));
    // Five reports in all, the three named texts coming from the three lookups that are not
    // implemented.
    EXPECT_EQ((std::vector<std::string>{"0", "0", "CDeskrelayMessageManager::GetNextMessage is not yet implemented",
                                        "CDeskrelayMessageManager::GetMessageAtIndex is not yet implemented",
                                        "CDeskrelayMessageManager::GetNumMessages is not yet implemented"}),
              asserts.Reports());
    // The queue side is reachable as IMessageHandlerBase too.
    IMessageHandlerBase* base = manager.GetIMessageHandlerBase();
    manager.AddKestroMessage(m);
    // Both views share one queue: the message added through the manager counts through the base.
    EXPECT_EQ(1, base->GetNumMessages());
}

TEST_F(MessageManagerTest, ContextRefusesAForeignManager)
{
    // Foreign implements IMessageManager but is not a CDeskrelayMessageManager.
    struct Foreign : IMessageManager {
        int AddKestroMessage(const KestroMessage&) override { return 1; }
        int AddKestroMessage(MessageSeverity, int, int, int, int, const AString&, const AString&, bool) override
        {
            return 0;
        }
        AString GetFormattedMessageText(KestroMessage&) override { return ""; }
        IMessageHandlerBase* GetIMessageHandlerBase() override { return nullptr; }
    } foreign;
    AssertCapture asserts;
    { CDeskrelayMessageContext context(&foreign, false); }
    { CDeskrelayMessageContext context(nullptr, false); }
    // The foreign manager and the null pointer each give one "0" report.
    EXPECT_EQ((std::vector<std::string>{"0", "0"}), asserts.Reports());
}

// Hosts call the manager through these slots: the bridge's two operations
// right after GetIMessageHandlerBase, the queue's five after them (and in
// the IMessageHandlerBase part).
TEST(MessageManagerSlots, FollowTheInterfacesTables)
{
    using kctest::DestructorSlots;
    using kctest::Slot;
    using Manager = CDeskrelayMessageManager;
    using Queue = IMessageHandlerBase;
    // IMessageManager's own table, starting at slot 0 with the destructor slots.
    const std::vector<kctest::NamedSlot> core = {
        DestructorSlots(),
        Slot<int (IMessageManager::*)(const KestroMessage&)>("AddKestroMessage(message)",
                                                            &IMessageManager::AddKestroMessage),
        Slot<int (IMessageManager::*)(MessageSeverity, int, int, int, int, const AString&, const AString&, bool)>(
            "AddKestroMessage(id)", &IMessageManager::AddKestroMessage),
        Slot("GetFormattedMessageText", &IMessageManager::GetFormattedMessageText),
        Slot("DisplayDebugMessage", &IMessageManager::DisplayDebugMessage),
        Slot("GetUnformattedMessageText", &IMessageManager::GetUnformattedMessageText),
        Slot("GetFormattedMessage", &IMessageManager::GetFormattedMessage),
        Slot("GetIMessageHandlerBase", &IMessageManager::GetIMessageHandlerBase)};
    // The number of slots the core list fills, which is where the bridge's additions start.
    const long bridge = kctest::SlotsTaken(core);
    EXPECT_TRUE(kctest::SlotsInOrder(0, core));
    EXPECT_TRUE(kctest::SlotsInOrder(bridge,
                                     {Slot("HandleQueuedMessages", &IDeskrelayMessageManager::HandleQueuedMessages),
                                      Slot("SetCallingContext", &IDeskrelayMessageManager::SetCallingContext)}));
    const std::vector<kctest::NamedSlot> managerQueue = {
        Slot("HandleQueuedMessages", &Manager::HandleQueuedMessages),
        Slot("SetCallingContext", &Manager::SetCallingContext), Slot("ClearQMessages", &Manager::ClearQMessages),
        Slot("GetNextMessage", &Manager::GetNextMessage), Slot("GetMessageAtIndex", &Manager::GetMessageAtIndex),
        Slot<int (Manager::*)()>("GetNumMessages()", &Manager::GetNumMessages),
        Slot<int (Manager::*)(MessageSeverity)>("GetNumMessages(severity)", &Manager::GetNumMessages)};
    // The manager puts the queue's five operations right after the bridge's two, from the same
    // offset.
    EXPECT_TRUE(kctest::SlotsInOrder(bridge, managerQueue));
    // IMessageHandlerBase seen alone has its own table: the destructor slots, then the same five
    // operations from slot 0.
    EXPECT_TRUE(kctest::SlotsInOrder(
        0, {DestructorSlots(), Slot("ClearQMessages", &Queue::ClearQMessages),
            Slot("GetNextMessage", &Queue::GetNextMessage), Slot("GetMessageAtIndex", &Queue::GetMessageAtIndex),
            Slot<int (Queue::*)()>("GetNumMessages()", &Queue::GetNumMessages),
            Slot<int (Queue::*)(MessageSeverity)>("GetNumMessages(severity)", &Queue::GetNumMessages)}));
}
