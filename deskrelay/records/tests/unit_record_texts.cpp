// Packed texts from outside: bad texts never unpack into a record, and the
// log form never shows an authentication text.
#include <gtest/gtest.h>

#include "../../../tests/TestSupport.h"
#include "RecordCatalog.h"
#include "RecordLogForm.h"

// For each record kind, ten broken variants of its own good text must fail to unpack into a fresh
// record of that kind.
TEST(RecordTexts, BadTextsNeverUnpack)
{
    std::vector<drtest::RecordPtr> samples = drtest::HardRecords();
    // 300 open braces with no name and no closers.
    const AString deep = AString(300, '{');
    for (size_t i = 0; i < samples.size(); ++i) {
        const drtest::RecordKind& kind = drtest::RecordKinds()[i];
        const AString good = samples[i]->Pack(std::ios_base::scientific, 16);
        // The quoted item name as it leads the packed text. It is used to swap the name and to
        // build the nested text.
        const AString name = io::detail::QuoteText(samples[i]->GetItemName());
        AString nested = name + "{";
        // Opens 1 + (kMaxBlockDepth + 4) braces and closes kMaxBlockDepth + 5, so the text is
        // balanced but nested too deep.
        for (int d = 0; d < io::kMaxBlockDepth + 4; ++d)
            nested += "x{";
        nested += AString(io::kMaxBlockDepth + 5, '}');
        // The length 7 is given so the leading NUL byte stays in the text.
        const AString binary("\x00\xff\xfe{\x01}\x80", 7);
        // "wrongly named" keeps everything after the quoted name and puts "Other" in its place.
        const std::vector<std::pair<const char*, AString>> texts = {
            {"empty", ""},
            {"blank", "   "},
            {"truncated", good.Left(good.size() - 1)},
            {"half", good.Left(good.size() / 2)},
            {"wrongly named", "Other" + good.Mid(name.size())},
            {"too deep", nested},
            {"binary", binary},
            {"binary after the name", name + binary},
            {"trailing text", good + " x"},
            {"open braces", deep},
        };
        for (const auto& t : texts) {
            drtest::RecordPtr r = kind.make(samples[i]->GetItemName());
            EXPECT_FALSE(r->Unpack(t.second)) << kind.className << ": " << t.first;
        }
    }
}

TEST(RecordTexts, LogFormMasksEveryAuthKeyAndKeepsTheRest)
{
    // The secret holds quotes, so masking must also deal with escaped text.
    const AString secret = "s3cr3t-\"Key\"";
    LaunchSystemInDesktopCmdDef launch(drtest::HardLocInfo(), drtest::HardDisplayInfo(), "Type", true, false, true);
    launch.SetAuthKey(secret);
    RunScriptInfo script("/s.py", "args", "/p.prj");
    script.SetAuthKey(secret);
    // A call block that carries a record's packed text as an argument, and
    // keys at any depth or letter case.
    io::CBlock call("KestroCOM");
    // A value holding another record's whole packed text; the key inside it must be masked too.
    call.AddText("0", script.Pack(std::ios_base::scientific, 16));
    call.AddBlock("Deep").AddBlock("Deeper").AddText("authkey", secret);
    call.AddFunc("F").AddArg("AuthKey", io::CValue::Text(secret));

    LogCapture log;
    for (const AString& text : {launch.Pack(std::ios_base::scientific, 16), script.Pack(std::ios_base::scientific, 16),
                                call.Pack(std::ios_base::scientific, 16)})
        VadUvazo(1, "Parameter1 = %s\n", deskrelay::RecordTextForLog(text).c_str());
    VadUvazo(1, "Record = %s\n", deskrelay::RecordForLog(launch).c_str());
    const auto lines = log.Lines();
    // One line for each of the three texts and one for the record.
    ASSERT_EQ(4u, lines.size());
    for (const auto& l : lines) {
        EXPECT_EQ(std::string::npos, l.text.find("s3cr3t")) << l.text;
        EXPECT_NE(std::string::npos, l.text.find(deskrelay::kMaskedAuthKey)) << l.text;
    }

    // Every other key reads back unchanged from the logged form.
    LaunchSystemInDesktopCmdDef logged;
    // The log form of a record still unpacks, and only its AuthKey reads as the mask.
    ASSERT_TRUE(logged.Unpack(deskrelay::RecordForLog(launch)));
    EXPECT_EQ(deskrelay::kMaskedAuthKey, logged.GetAuthKey());
    logged.SetAuthKey(secret);
    // With the secret put back, the texts match, so no other key was changed.
    EXPECT_EQ(launch.Pack(), logged.Pack());

    // The key itself still travels.
    LaunchSystemInDesktopCmdDef sent;
    ASSERT_TRUE(sent.Unpack(launch.Pack(std::ios_base::scientific, 16)));
    EXPECT_EQ(secret, sent.GetAuthKey());
}

TEST(RecordTexts, LogFormOfTextsWithoutKeyOrBlock)
{
    const AString plain = QBSystemLocInfo("/e", "/p", "S").Pack(std::ios_base::scientific, 16);
    // A text with no AuthKey comes back unchanged.
    EXPECT_EQ(plain, deskrelay::RecordTextForLog(plain));
    // Not canonical, but holds no key: logged as given.
    const AString spaced = "QBSystemLocInfo {  QBSystemID = \"S\" }";
    EXPECT_EQ(spaced, deskrelay::RecordTextForLog(spaced));
    const AString broken = "LaunchSystemInDesktopCmdDef{AuthKey=\"abc";
    // An unterminated quote cannot be parsed. The logged form hides the content but shows the
    // text's length, here 40.
    const AString logged = deskrelay::RecordTextForLog(broken);
    EXPECT_EQ(std::string::npos, logged.find("abc"));
    EXPECT_NE(std::string::npos, logged.find(AString::Formatted("%zu", broken.size())));
}
