/*
 * Checks how a core message gets its text. A message with an id takes the table text for that id,
 * and each %1 marker in it is filled by an argument added with AddArg. An explicit text set on the
 * message replaces the table text and is returned as it is. Equality takes more into account than
 * the text.
 */
#include <gtest/gtest.h>

#include "cxcore/Message.h"

namespace {

TEST(CoreMessageTest, TableTextIsFilledWithTheArguments)
{
    // The table text for this id contains a %1 marker, while kNoCoreMessage and id 1 give empty
    // text.
    const AString table = core::GetCoreMessageText(kCoreMsgPreferredAddressNotLocal);
    ASSERT_NE(AString::npos, table.find("%1"));
    EXPECT_TRUE(core::GetCoreMessageText(kNoCoreMessage).empty());
    EXPECT_TRUE(core::GetCoreMessageText(1).empty());

    KestroMessage m(kInfoMessage, kCoreMsgPreferredAddressNotLocal);
    // Without its argument the marker stays visible.
    EXPECT_EQ(table, m.GetText());
    m.AddArg("10.0.0.0/8");
    const AString text = m.GetText();
    EXPECT_EQ(AString::npos, text.find("%1"));
    EXPECT_NE(AString::npos, text.find("\"10.0.0.0/8\""));
    EXPECT_EQ(kCoreMsgPreferredAddressNotLocal, m.GetMessageID());
    EXPECT_EQ(kInfoMessage, m.GetSeverity());

    // An explicit text wins over the table.
    m.SetText("own %1 text");
    EXPECT_EQ("own %1 text", m.GetText());
}

TEST(CoreMessageTest, PlainMessagesKeepTheirText)
{
    KestroMessage m;
    EXPECT_EQ(KestroMessage::kDefaultSeverity, m.GetSeverity());
    EXPECT_EQ(kNoCoreMessage, m.GetMessageID());
    EXPECT_TRUE(m.GetText().empty());
    // With no id there is no table text to fill, so an argument changes nothing. A given text that
    // contains %1 also passes through untouched.
    m.AddArg("ignored");
    EXPECT_TRUE(m.GetText().empty());
    EXPECT_EQ(KestroMessage("100%1", kErrorMessage).GetText(), "100%1");
    // Equal texts from different ids are different messages.
    KestroMessage fromTable(kInfoMessage, kCoreMsgPreferredAddressNotLocal);
    EXPECT_FALSE(fromTable == KestroMessage(fromTable.GetText(), kInfoMessage));
}

} // namespace
