// The XML layer under the host's texts: character replacement and names,
// the block-to-XML writer, and expat reading back the exact values.
#include <gtest/gtest.h>

#include "../../../tests/TestSupport.h"
#include "HostBlocks.h"
#include "XmlCheck.h"
#include "cxcore/XMLUtil.h"

namespace {

// The three bytes that the replacement table expects in place of each character XML cannot carry.
const char kFFFD[] = "\xEF\xBF\xBD";

}  // namespace

TEST(XmlUtil, ReplacementTable)
{
    // Each pair is input and expected output. The five markup characters become named references,
    // an existing "&amp;" is escaped again, tab, LF and CR become numeric references, and other
    // control bytes become kFFFD. The explicit length 8 keeps the embedded NUL in the string.
    const std::pair<AString, AString> cases[] = {
        {"", ""},
        {"plain text 123", "plain text 123"},
        {"a & b", "a &amp; b"},
        {"<tag>", "&lt;tag&gt;"},
        {"\"q\" 'a'", "&quot;q&quot; &apos;a&apos;"},
        {"&amp;", "&amp;amp;"},
        {"t\tl\nc\r", "t&#9;l&#10;c&#13;"},
        {AString("n\x00" "b\x01" "v\x0b" "e\x1f", 8), AString("n") + kFFFD + "b" + kFFFD + "v" + kFFFD + "e" + kFFFD},
        {"\xEF\xBF\xBE\xEF\xBF\xBF", AString(kFFFD) + kFFFD},
        {"\xC3\xBC \xF0\x9F\x94\xA7 \x7f", "\xC3\xBC \xF0\x9F\x94\xA7 \x7f"},
        {"\xff\xfe", "\xff\xfe"},  // not UTF-8: left for the caller
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, XMLUtil::ReplaceXMLSpecificChars(c.first)) << c.first;
        // What survives the replacement comes back exactly.
        if (c.first.find_first_of(AString("\x00\x01\x0b\x1f", 4)) == AString::npos &&
            c.first.find("\xEF\xBF\xBE") == AString::npos) {
            EXPECT_EQ(c.first, XMLUtil::RestoreXMLSpecificChars(c.second)) << c.first;
        }
    }
    // Restore leaves an unknown entity, a numeric reference and a lone '&' as they stand.
    EXPECT_EQ("&bogus; &#65; &", XMLUtil::RestoreXMLSpecificChars("&bogus; &#65; &"));
}

TEST(XmlUtil, Utf8Validity)
{
    // Control bytes and 0x7f count as valid UTF-8; only malformed or out-of-range sequences fail.
    const std::pair<AString, bool> cases[] = {
        {"", true},
        {"ascii \x01\x7f", true},
        {drtest::kUtf8, true},
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
        {"\xC3", false},                 // cut sequence
        {"\xC0\xAF", false},            // overlong
        {"\xED\xA0\x80", false},       // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xff", false},
        {"a\x80" "b", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, XMLUtil::IsValidUTF8(c.first)) << c.first;
}

TEST(XmlUtil, NumberStrings)
{
    EXPECT_EQ("0", i18n::MakeNumberString(0));
    EXPECT_EQ("-7", i18n::MakeNumberString(-7));
    EXPECT_EQ("2147483647", i18n::MakeNumberString(2147483647));
    // INT_MIN is written as -2147483647 - 1 because 2147483648 is no int literal, so -2147483648
    // would have a wider type.
    EXPECT_EQ("-2147483648", i18n::MakeNumberString(-2147483647 - 1));
}

TEST(XmlUtil, NamesThatAreNoXmlNamesBecomeValidOnes)
{
    // Each character that cannot appear in an XML name becomes one '_', as does a leading digit,
    // '-' or '.', and an empty name becomes "_". Non-ASCII letters are kept, so "x=\"1\" y" gives
    // "x__1__y".
    const std::pair<AString, AString> cases[] = {
        {"Reply", "Reply"},
        {"a-b.c_d:e9", "a-b.c_d:e9"},
        {"_x", "_x"},
        {"Gr\xC3\xB6\xC3\x9F" "e", "Gr\xC3\xB6\xC3\x9F" "e"},
        {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"", "_"},
        {"a b", "a_b"},
        {"<", "_"},
        {"a\"b", "a_b"},
        {"1st", "_st"},
        {"-x", "_x"},
        {".x", "_x"},
        {"a&amp;b", "a_amp_b"},
        {"a\xF0\x9F\x94\xA7z", "a_z"},  // one character, one '_'
        {"a\xffz", "a_z"},
        {"x=\"1\" y", "x__1__y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.second, XMLUtil::MakeXMLName(c.first)) << c.first;
        // IsSafeXMLName must hold exactly for the names that MakeXMLName leaves unchanged.
        EXPECT_EQ(c.first == c.second, XMLUtil::IsSafeXMLName(c.first)) << c.first;
        // As block, function and attribute name, expat must see exactly the
        // element, its one text element and its one attribute.
        io::CBlock b(c.first);
        b.AddText(c.first, "v");
        b.AddFunc(c.first).AddArg(io::CValue::Text("t"));
        AString xml;
        AXMLBlock(b).ToXmlString(xml, 0);
        const drtest::XmlParse parsed = drtest::ParseXml(xml);
        ASSERT_TRUE(parsed.ok) << c.first << ": " << parsed.error << "\n" << xml;
        EXPECT_EQ(c.second, parsed.root.name);
        EXPECT_EQ(2u, parsed.root.Count());
        ASSERT_EQ(1u, parsed.root.children.size());
        EXPECT_EQ(c.second, parsed.root.children[0].name);
        EXPECT_EQ("t", parsed.root.children[0].text);
        ASSERT_EQ(1u, parsed.root.attributes.size());
        EXPECT_EQ(c.second, parsed.root.attributes[0].first);
        EXPECT_EQ("v", parsed.root.attributes[0].second);
    }
}

TEST(XmlBlock, ValuesComeBackExactlyThroughExpat)
{
    // The last value looks like a character reference; it must come back as literal text, not as a
    // decoded newline.
    const AString values[] = {drtest::kXmlHard, drtest::kUtf8, drtest::kMarkup, drtest::kBlanks, "", "'\"'",
                              "&#10; is no newline"};
    for (const AString& v : values) {
        io::CBlock b("B");
        b.AddText("attr", v);
        b.AddFunc("F").AddArg(io::CValue::Text(v));
        AString xml;
        AXMLBlock(b).ToXmlString(xml, 0);
        const drtest::XmlParse parsed = drtest::ParseXml(xml);
        ASSERT_TRUE(parsed.ok) << parsed.error << "\n" << xml;
        EXPECT_EQ(v, parsed.root.Attribute("attr"));
        ASSERT_NE(nullptr, parsed.root.Child("F"));
        EXPECT_EQ(v, parsed.root.Child("F")->text);
    }
}

TEST(XmlBlock, LayoutCases)
{
    AssertCapture asserts;
    // Only values: self-closing. One function, no child: start tag, lines,
    // end tag. A function without arguments writes nothing.
    io::CBlock values("V");
    // 0.1 is written as "0.1" and one third with 16 digits; the unsigned maximum is written in
    // full.
    values.AddDouble("d", 0.1);
    values.AddDouble("third", 1.0 / 3.0);
    values.AddBool("b", false);
    values.AddUnsigned("u", 18446744073709551615ull);
    AString out;
    AXMLBlock(values).ToXmlString(out, 0);
    EXPECT_EQ("<V d=\"0.1\" third=\"0.3333333333333333\" b=\"false\" u=\"18446744073709551615\"/>\n", out);

    io::CBlock func("F");
    func.AddFunc("Empty");
    func.AddFunc("One").AddArg(io::CValue::Int(-1));
    // out still holds the previous text, and the expectation shows that ToXmlString replaces it
    // rather than appending.
    AXMLBlock(func).ToXmlString(out, 0);
    EXPECT_EQ("<F>\n   <One>-1</One>\n</F>\n", out);

    // Deeper levels indent by three blanks each; ToXmlString at level 2.
    io::CBlock nested("A");
    nested.AddBlock("B").AddBlock("C");
    // Level 2 puts six blanks before the outer tag, and the empty C self-closes.
    AXMLBlock(nested).ToXmlString(out, 2);
    EXPECT_EQ("      <A>\n         <B>\n            <C/>\n         </B>\n      </A>\n", out);

    // Repeated value names (and names that meet after repair) stay distinct
    // attributes, in order.
    io::CBlock dup("D");
    // The second "n" becomes "n_2". "n 2" repairs to "n_2", which is taken, so it gets "n_2_2".
    // "n_2" itself then gets "n_2_3".
    dup.AddText("n", "1");
    dup.AddText("n", "2");
    dup.AddText("n 2", "3");
    dup.AddText("n_2", "4");
    AXMLBlock(dup).ToXmlString(out, 0);
    const drtest::XmlParse parsed = drtest::ParseXml(out);
    ASSERT_TRUE(parsed.ok) << parsed.error << out;
    const std::vector<std::pair<std::string, std::string>> attrs = {
        {"n", "1"}, {"n_2", "2"}, {"n_2_2", "3"}, {"n_2_3", "4"}};
    EXPECT_EQ(attrs, parsed.root.attributes);
    // None of the renaming raises a report.
    EXPECT_EQ(0u, asserts.Count());

    // Named function arguments are reported and still written.
    io::CBlock named("N");
    // The argument's key is dropped from the output; only its value is written.
    named.AddFunc("M").AddArg("key", io::CValue::Text("x"));
    AXMLBlock(named).ToXmlString(out, 0);
    EXPECT_EQ("<N>\n   <M>x</M>\n</N>\n", out);
    EXPECT_EQ(std::vector<std::string>{"!item->IsNamed()"}, asserts.Reports());
}

TEST(XmlBlock, EmptyViewsAreReported)
{
    AssertCapture asserts;
    // Each default-constructed view raises one report as it is built.
    AXMLBlock block;
    AXMLBlockFunc func;
    const std::vector<std::string> expected = {"!ACHAR(\"Do not create empty AXMLBlock object\")",
                                               "!ACHAR(\"Do not create empty AXMLBlockFunc object\")"};
    EXPECT_EQ(expected, asserts.Reports());
}

TEST(XmlBlock, TheSourceSystemBlockParsesWithEveryValue)
{
    AString xml;
    // HostSourceSystemInfo is a shared block holding hard values, a bad name and its repeat, two
    // Names functions, and a child whose name becomes "_st_child".
    AXMLBlock(drtest::HostSourceSystemInfo()).ToXmlString(xml, 0);
    const drtest::XmlParse parsed = drtest::ParseXml(xml);
    ASSERT_TRUE(parsed.ok) << parsed.error << xml;
    EXPECT_EQ("SourceSystemInfo", parsed.root.name);
    EXPECT_EQ(drtest::kXmlHard, parsed.root.Attribute("Name"));
    EXPECT_EQ("-3", parsed.root.Attribute("Count"));
    EXPECT_EQ("0.1", parsed.root.Attribute("Value"));
    EXPECT_EQ("true", parsed.root.Attribute("On"));
    EXPECT_EQ("v", parsed.root.Attribute("bad_name__x_"));
    // After repair, the repeated bad name takes the "_2" suffix.
    EXPECT_EQ("repeated", parsed.root.Attribute("bad_name__x__2"));
    ASSERT_NE(nullptr, parsed.root.Child("Names", 1));
    EXPECT_EQ("a & b", parsed.root.Child("Names", 0)->text);
    EXPECT_EQ(drtest::kUtf8, parsed.root.Child("Names", 1)->text);
    // Functions before children.
    ASSERT_EQ(3u, parsed.root.children.size());
    // The child block comes after both Names elements, at index 2.
    EXPECT_EQ("_st_child", parsed.root.children[2].name);
    EXPECT_EQ("7", parsed.root.children[2].Attribute("Id"));
    EXPECT_NE(nullptr, parsed.root.children[2].Child("Leaf"));
}
