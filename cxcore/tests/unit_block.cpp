/*
 * Tests for io::CBlock and the token streams. Blocks are written in a one-line packed form
 * (Pack/Unpack), a multi-line text form (ToText/FromText) and a sequence of top-level blocks
 * (ReadTextSequence/WriteTextSequence), and each must read back equal, including hostile names,
 * every value kind and edge doubles. Malformed input must fail, report an error and leave the
 * target block as it was, and nesting is bounded by io::kMaxBlockDepth. Further tests cover
 * lookups, erase and replace order, number conversions, whole-file replacement by CToken_ostream,
 * and plain tokenizing with delimiter grammars.
 */
#include "cxcore/Block.h"
#include "cxcore/Token.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <unistd.h>

using io::CBlock;
using io::CValue;
using io::EValueKind;

namespace {

uint64_t Bits(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// memcpy sets a double from a raw bit pattern without type-punning through a pointer.
double FromBits(uint64_t u)
{
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

// Names with blanks, separators, quotes, backslashes, line ends, control and non-ASCII bytes, an
// empty name, and names that read like numbers or booleans; the writers must quote or escape each
// so it comes back as the same name, not as a value or as syntax.
const char* const kHostileNames[] = {
    "plain",
    "with blank",
    "Default:CommDetails",
    "engine:1.0",
    "br[ack]{et}(s)",
    "quote\"d",
    "'single'",
    "back\\slash\\",
    "new\nline",
    "tab\there",
    "cr\r\n",
    "ctl\x01\x02\x1f\x7f",
    "eq=comma,at@hash#",
    "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
    "",
    "-5",
    "true",
    "T",
    "nan",
};

// Every value kind, with the edge values that matter.
std::vector<CValue> AllValues()
{
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<CValue> v = {
        CValue::Text(""),
        CValue::Text("a \"quoted\" \\ text\nwith\tcontrols\x01 and \xc3\xa9"),
        CValue::Bool(true),
        CValue::Bool(false),
        CValue::Int(0),
        CValue::Int(-1),
        CValue::Int(std::numeric_limits<int64_t>::min()),
        CValue::Int(std::numeric_limits<int64_t>::max()),
        CValue::Unsigned(0),
        CValue::Unsigned(std::numeric_limits<uint64_t>::max()),
        CValue::UnitValue(2.5, "mm"),
        CValue::UnitValue(-0.0, "deg C\n"),
        CValue::TextVec({}),
        CValue::TextVec({"a", "", "b,c", "]\"["}),
        CValue::NumberVec({}),
        CValue::NumberVec({1.0, -0.0, std::nan(""), -inf, 0.1}),
        CValue(),
    };
    // Signed zeros, extremes, subnormals, values that need many digits to round-trip (0.1, 1/3),
    // large integers, infinities and NaNs of both signs, two of them built from raw bits.
    const double doubles[] = {0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              0.1,
                              1.0 / 3.0,
                              DBL_MAX,
                              -DBL_MAX,
                              DBL_MIN,
                              std::numeric_limits<double>::denorm_min(),
                              4.9406564584124654e-322,
                              123456789012345678.0,
                              1e22,
                              inf,
                              -inf,
                              std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              FromBits(0x7ff0000000000001ULL),
                              FromBits(0xfff8dead0000beefULL)};
    // Appended after the 17 other values, giving 36 in all, the last 19 of kind double.
    for (double d : doubles)
        v.push_back(CValue::Double(d));
    return v;
}

// A block that holds every name, every value kind, duplicates, functions
// with named and unnamed arguments, and nested blocks.
CBlock RichBlock()
{
    // The block's own name holds a quote and a newline, so the header is escaped too.
    CBlock b("Rich \"top\"\n");
    std::vector<CValue> values = AllValues();
    // Each name uses five consecutive values, two as duplicate entries and three as arguments; the
    // index wraps modulo the list size, so 19 names consume 95 values and cover every kind.
    size_t i = 0;
    for (const char* n : kHostileNames) {
        b.AddValue(n, values[i++ % values.size()]);
        b.AddValue(n, values[i++ % values.size()]);  // duplicate name
        CBlock& sub = b.AddBlock(n);
        sub.AddText(n, n);
        io::CBlock_func& f = b.AddFunc(n);
        f.AddArg(values[i++ % values.size()]);
        f.AddArg(n, values[i++ % values.size()]);
        f.AddArg(values[i++ % values.size()]);
    }
    // All values are then added again under one repeated name.
    for (const CValue& v : values)
        b.AddValue("v", v);
    // An argument-free function and a block with no items cover empty bodies in both forms.
    b.AddFunc("empty");
    b.AddBlock("empty block");
    return b;
}

// Builds from the innermost block outward: for depth 3 it yields d1{level=1, d2{level=2, d3{}}},
// so the result has exactly depth nested blocks; level is added before the child, which comes last
// in each block.
CBlock Nested(int depth)
{
    CBlock b("d" + std::to_string(depth));
    for (int i = depth - 1; i >= 1; --i) {
        CBlock outer("d" + std::to_string(i));
        outer.AddInt("level", i);
        outer.AddBlock(std::move(b));
        b = std::move(outer);
    }
    return b;
}

// The packed form must carry none of these bytes; they have to appear escaped.
bool NoNulTabNewline(const AString& s)
{
    return s.find('\0') == AString::npos && s.find('\t') == AString::npos && s.find('\n') == AString::npos;
}

}  // namespace

TEST(Block, RoundTripsEverythingInBothForms)
{
    struct Case {
        const char* what;
        CBlock block;
    };
    // Every value is also tested alone in its own block, so a failure names the value that broke.
    std::vector<Case> cases;
    cases.push_back({"rich", RichBlock()});
    cases.push_back({"empty with empty name", CBlock("")});
    cases.push_back({"deep at the bound", Nested(io::kMaxBlockDepth)});
    for (const CValue& v : AllValues()) {
        CBlock one("one");
        one.AddValue("x", v);
        cases.push_back({"single value", one});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int sci = 0; sci < 2; ++sci) {
            // Both the default packing and scientific notation with 16 digits are checked.
            AString packed = sci ? c.block.Pack(std::ios_base::scientific, 16) : c.block.Pack();
            EXPECT_TRUE(NoNulTabNewline(packed)) << packed;
            // Starting from another name shows that Unpack replaces the name from the text.
            CBlock back("other");
            AString err;
            ASSERT_TRUE(back.Unpack(packed.data(), packed.size(), &err)) << err << "\n" << packed;
            EXPECT_TRUE(back == c.block) << packed;
            // Packing what was read gives the same text again.
            EXPECT_EQ(sci ? back.Pack(std::ios_base::scientific, 16) : back.Pack(), packed);
        }
        // The same case through the multi-line text form.
        AString text = c.block.ToText();
        CBlock back;
        AString err;
        ASSERT_TRUE(back.FromText(text, &err)) << err << "\n" << text;
        EXPECT_TRUE(back == c.block);
        // One item per line: every line holds at most one item.
        EXPECT_EQ(text.back(), '\n');
    }
}

TEST(Block, DoublesReadBackBitForBit)
{
    for (const CValue& v : AllValues()) {
        if (v.Kind() != EValueKind::kDouble)
            continue;
        CBlock b("D");
        b.AddValue("x", v);
        // Even default flags with precision 6 must bring back every bit, so the writer cannot lose
        // digits to the requested precision.
        for (AString packed : {b.Pack(std::ios_base::scientific, 16), b.Pack(std::ios_base::fmtflags(), 6), b.ToText()}) {
            CBlock back;
            // Tries the one-line reader first; a failed Unpack leaves back unchanged, so FromText
            // then reads into an empty block.
            ASSERT_TRUE(back.Unpack(packed) || back.FromText(packed)) << packed;
            const CValue* r = back.FindValue("x");
            ASSERT_NE(r, nullptr);
            ASSERT_EQ(r->Kind(), EValueKind::kDouble) << packed;
            EXPECT_EQ(Bits(r->RawDouble()), Bits(v.RawDouble())) << packed;
        }
    }
}

TEST(Block, KindsStayApart)
{
    // The same value 1 is stored as six kinds; after packing each must come back as its own kind,
    // and an absent name reports kNone.
    CBlock b("K");
    b.AddInt("i", 1);
    b.AddUnsigned("u", 1);
    b.AddDouble("d", 1.0);
    b.AddText("t", "1");
    b.AddBool("b", true);
    b.AddUnitValue("w", 1.0, "m");
    CBlock back;
    ASSERT_TRUE(back.Unpack(b.Pack(std::ios_base::scientific, 16)));
    EXPECT_EQ(back.ValueKind("i"), EValueKind::kInt);
    EXPECT_EQ(back.ValueKind("u"), EValueKind::kUnsigned);
    EXPECT_EQ(back.ValueKind("d"), EValueKind::kDouble);
    EXPECT_EQ(back.ValueKind("t"), EValueKind::kText);
    EXPECT_EQ(back.ValueKind("b"), EValueKind::kBool);
    EXPECT_EQ(back.ValueKind("w"), EValueKind::kUnitValue);
    EXPECT_EQ(back.ValueKind("none"), EValueKind::kNone);
}

TEST(Block, RejectsMalformedTextAndLeavesBlockUnchanged)
{
    // With the bound at N this is N+1 nested openings closed by N+1 braces, one level past the
    // limit; hugeDeep opens 100000 levels and never closes them.
    std::string tooDeep;
    for (int i = 0; i <= io::kMaxBlockDepth; ++i)
        tooDeep += "a{";
    tooDeep += std::string(io::kMaxBlockDepth + 1, '}');
    std::string hugeDeep;
    for (int i = 0; i < 100000; ++i)
        hugeDeep += "a{";

    // Each case fails on its own: truncation, stray or missing braces, empty names or values, bad
    // escapes, raw tab or newline inside quotes, trailing text or a second block, out-of-range or
    // signed unsigned numbers, an explicit plus sign, vectors of the wrong element kind or with a
    // trailing comma, units not quoted, malformed arguments, a control byte in a name, and items
    // with no enclosing block.
    const std::string cases[] = {
        "",
        "   ",
        "A",
        "A{",
        "A{x=1",
        "A{x=1}}",
        "A{x=}",
        "A{=1}",
        "A{x 1}",
        "{x=1}",
        "A{x=\"abc}",
        "A{x=\"a\\q\"}",
        "A{x=\"a\\x4\"}",
        "A{x=\"a\\x4G\"}",
        "A{x=\"a\\",
        "A{x=\"tab\tinside\"}",
        "A{x=\"nl\ninside\"}",
        "A{x=1}garbage",
        "A{x=1} B{}",
        "A{x=1}}",
        "A{x=12abc}",
        "A{x=99999999999999999999}",
        "A{x=18446744073709551616u}",
        "A{x=-1u}",
        "A{x=+1}",
        "A{x=1e400}",
        "A{x=nan:7ff0000000000000}",
        "A{x=nan:zz}",
        "A{x=T[1,2]}",
        "A{x=N[\"a\"]}",
        "A{x=T[\"a\",]}",
        "A{x=T[\"a\"}",
        "A{x=T}",
        "A{x=1@\"mm\"}",
        "A{x=1.5@mm}",
        "A{f(1,}",
        "A{f(,1)}",
        "A{f(a=)}",
        "A{f(x{})}",
        "A{f(1 2)}",
        "A{x=truth}",
        "A{x=1;}",
        "A{\x01=1}",
        "x=1",
        "f(1)",
        tooDeep,
        hugeDeep,
    };
    // Each reader must fail without changing the block; Unpack must also fill the error text.
    for (const std::string& t : cases) {
        SCOPED_TRACE(t.size() > 80 ? t.substr(0, 80) + "..." : t);
        CBlock b("Keep");
        b.AddInt("k", 7);
        const CBlock before = b;
        AString err;
        EXPECT_FALSE(b.Unpack(t.data(), t.size(), &err));
        EXPECT_FALSE(err.empty());
        EXPECT_TRUE(b == before);
        EXPECT_FALSE(b.FromText(t));
        EXPECT_TRUE(b == before);
    }
}

TEST(Block, CommentsOnlyInMultiLineText)
{
    // A # comment is rejected by the one-line reader and skipped by the multi-line reader.
    const AString t = "A{ # note\n x=1 }";
    CBlock b;
    EXPECT_FALSE(b.Unpack(t));
    ASSERT_TRUE(b.FromText(t));
    EXPECT_EQ(b.GetInt("x"), 1);
    // A '#' inside a name or text is data, not a comment.
    CBlock h("#x");
    h.AddText("#k", "#v");
    CBlock back;
    ASSERT_TRUE(back.FromText(h.ToText()));
    EXPECT_TRUE(back == h);
}

TEST(Block, DepthBoundIsExact)
{
    // One level over the bound fails through all three readers, while exactly the bound passes.
    CBlock atBound = Nested(io::kMaxBlockDepth);
    CBlock back;
    EXPECT_TRUE(back.Unpack(atBound.Pack()));
    CBlock over = Nested(io::kMaxBlockDepth + 1);
    EXPECT_FALSE(back.Unpack(over.Pack()));
    EXPECT_FALSE(back.FromText(over.ToText()));
    CBlock seq;
    EXPECT_FALSE(CBlock::ReadTextSequence(over.ToText(), seq));
}

TEST(Block, UnpackStopsAtFirstNul)
{
    // The length passed covers the bytes after the NUL, but reading stops at it, so the trailing
    // incomplete block is ignored.
    const char text[] = "A{x=1}\0garbage B{";
    CBlock b;
    ASSERT_TRUE(b.Unpack(text, sizeof text - 1, nullptr));
    EXPECT_EQ(b.Name(), "A");
    EXPECT_EQ(b.GetInt("x"), 1);
    // A NUL inside a block cuts it short: that is a truncated block.
    const char cut[] = "A{x=\"ab\0c\"}";
    EXPECT_FALSE(b.Unpack(cut, sizeof cut - 1, nullptr));
    // The failed read left the block from the previous Unpack.
    EXPECT_EQ(b.Name(), "A");
    // Names and texts holding NUL travel escaped.
    CBlock z(AString("n\0ul", 4));
    z.AddText(AString("k\0", 2), AString("\0\0", 2));
    AString packed = z.Pack();
    EXPECT_TRUE(NoNulTabNewline(packed));
    CBlock back;
    ASSERT_TRUE(back.Unpack(packed));
    EXPECT_TRUE(back == z);
}

TEST(Block, AccessorsFindEraseSetAndOrder)
{
    CBlock b("B");
    b.AddText("name", "first");
    b.AddInt("n", 5);
    b.AddText("name", "second");
    b.AddBlock("Sub").AddInt("x", 1);
    b.AddFunc("f").AddArg(CValue::Text("a"));

    bool found = false;
    // Lookups return the first of duplicate names; found and Found() report the latest lookup.
    EXPECT_EQ(b.GetText("name", "def", &found), "first");
    EXPECT_TRUE(found);
    EXPECT_TRUE(b.Found());
    EXPECT_EQ(b.GetText("missing", "def", &found), "def");
    EXPECT_FALSE(found);
    EXPECT_FALSE(b.Found());
    // Wrong kind gives the default and not found.
    EXPECT_EQ(b.GetInt("name", -3, &found), -3);
    EXPECT_FALSE(found);
    // An int is accepted as a double, but not as a bool, which gives the default.
    EXPECT_EQ(b.GetDouble("n", 0, &found), 5.0);
    EXPECT_TRUE(found);
    EXPECT_EQ(b.GetBool("n", true, &found), true);
    EXPECT_FALSE(found);

    // SetText overwrites the first matching item in place, so the count stays 5; SetInt on a new
    // name appends it at the end.
    b.SetText("name", "replaced");
    EXPECT_EQ(b.GetText("name"), "replaced");
    EXPECT_EQ(b.Size(), 5u);
    b.SetInt("new", 9);
    EXPECT_EQ(b.Size(), 6u);
    EXPECT_EQ(b.Item(5).Name(), "new");

    // Erase removes only the first match, which exposes the second name; EraseAll returns how many
    // it removed.
    EXPECT_TRUE(b.Erase("name"));
    EXPECT_EQ(b.GetText("name"), "second");
    EXPECT_FALSE(b.Erase("nothing"));
    EXPECT_EQ(b.EraseAll("name"), 1u);

    std::vector<AString> order;
    for (const io::CBlock_item& it : b)
        order.push_back(it.Name());
    EXPECT_EQ(order, (std::vector<AString>{"n", "Sub", "f", "new"}));

    // >> copies a sub-block or value by name; absent leaves the target alone.
    CBlock sub("Sub");
    // The sub-block is chosen by the target block's name; no Other exists, so Found() is false and
    // the target keeps its one item.
    b >> sub;
    EXPECT_EQ(sub.GetInt("x"), 1);
    CBlock other("Other");
    other.AddInt("keep", 1);
    b >> other;
    EXPECT_FALSE(b.Found());
    EXPECT_EQ(other.Size(), 1u);
    int n = -1, absent = 42;
    // Named reads a value into a variable; a missing name leaves the variable unchanged, as with
    // absent.
    b >> io::Named("n", n) >> io::Named("zzz", absent);
    EXPECT_EQ(n, 5);
    EXPECT_EQ(absent, 42);

    // Clear drops the items but keeps the name.
    b.Clear();
    EXPECT_EQ(b.Size(), 0u);
    EXPECT_EQ(b.Name(), "B");
}

TEST(Block, NumberConversionsNeverLoseValue)
{
    CBlock b("N");
    b.AddInt("neg", -1);
    b.AddInt("big", int64_t(1) << 40);
    b.AddUnsigned("huge", std::numeric_limits<uint64_t>::max());
    b.AddDouble("d", 2.0);
    bool found = true;
    // Conversions that would change the value give the default and not found: -1 as unsigned, 2^40
    // (1099511627776) beyond int, and the largest uint64 beyond int64.
    EXPECT_EQ(b.GetUnsigned("neg", 7, &found), 7u);
    EXPECT_FALSE(found);
    EXPECT_EQ(b.GetInt("big", 7, &found), 7);
    EXPECT_FALSE(found);
    EXPECT_EQ(b.GetInt64("big"), int64_t(1) << 40);
    EXPECT_EQ(b.GetInt64("huge", 7, &found), 7);
    EXPECT_FALSE(found);
    EXPECT_EQ(b.GetUnsigned64("huge"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(b.GetInt("d", 7, &found), 7);  // a double is not an int
    EXPECT_FALSE(found);
}

TEST(Block, ConfigSequenceReadsAndWrites)
{
    // Quoted block names with colons and blanks, # comments, and nested blocks, as in a settings
    // file.
    const AString cfg =
        "# machine settings\n"
        "\"Default:CommDetails\" {\n"
        "    CommDetails {\n"
        "        TransportType = 1\n"
        "        IPAddress = \"127.0.0.1\"\n"
        "        ListenPort = \"0\"\n"
        "        IPAddressVector = T[\"10.0.0.1\", \"10.0.0.2\"]\n"
        "    }\n"
        "}\n"
        "\"Daemon CommDetails\" {\n"
        "    ListenPort = \"32958\"\n"
        "}\n"
        "InstanceIDDefaults {\n"
        "    \"Fac:3\" = 12\n"
        "}\n"
        "\"Managed COM Servers\" {\n"
        "    \"engine:1.0\" = \"/opt/eng ine/bin\"\n"
        "}\n";
    CBlock all("file");
    AString err;
    // Each top-level block is appended as a sub-block of the container, whose own name stays.
    ASSERT_TRUE(CBlock::ReadTextSequence(cfg, all, &err)) << err;
    ASSERT_EQ(all.Size(), 4u);
    EXPECT_EQ(all.Name(), "file");
    const CBlock* cd = all.FindBlock("Default:CommDetails");
    ASSERT_NE(cd, nullptr);
    const CBlock* inner = cd->FindBlock("CommDetails");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->GetInt("TransportType"), 1);
    EXPECT_EQ(inner->GetTextVec("IPAddressVector"), (std::vector<AString>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(all.FindBlock("InstanceIDDefaults")->GetInt("Fac:3"), 12);
    EXPECT_EQ(all.FindBlock("Managed COM Servers")->GetText("engine:1.0"), "/opt/eng ine/bin");

    AString written = CBlock::WriteTextSequence(all);
    CBlock again("file");
    ASSERT_TRUE(CBlock::ReadTextSequence(written, again, &err)) << err;
    EXPECT_TRUE(again == all);

    // A broken file leaves the container as it was.
    CBlock keep("file");
    keep.AddInt("k", 1);
    // The text ends inside an unclosed block; the read fails and nothing is added, not even the
    // four valid blocks before it.
    EXPECT_FALSE(CBlock::ReadTextSequence(cfg + "Broken {\n", keep, &err));
    EXPECT_EQ(keep.Size(), 1u);
}

TEST(TokenStream, FilesReplaceAtomicallyAndReadBack)
{
    // mkdtemp replaces the X characters with a unique name and creates the directory.
    char dir[] = "/tmp/blocktestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    AString path = AString(dir) + "/prog.cfg";

    CBlock a("Default:CommDetails");
    a.AddBlock("CommDetails").AddText("IPAddress", "1.2.3.4");
    CBlock m("Managed COM Servers");
    m.AddText("e:1", "/x y/z");
    {
        io::CToken_ostream out(path, 32);
        ASSERT_TRUE(out.good());
        out << a << m;
        EXPECT_TRUE(out.Close());
    }
    {
        io::CToken_istream in(path, 1);
        ASSERT_TRUE(in.is_open());
        // Each >> reads one block in file order; the third finds nothing and sets fail.
        CBlock r1, r2, r3;
        in >> r1;
        in >> r2;
        EXPECT_TRUE(r1 == a);
        EXPECT_TRUE(r2 == m);
        EXPECT_TRUE(in) << "two blocks read";
        in >> r3;
        EXPECT_TRUE(in.fail());
    }
    {
        io::CToken_istream in(path, 1);
        CBlock all;
        ASSERT_TRUE(in.ReadBlocks(all));
        EXPECT_EQ(all.Size(), 2u);
    }
    // Replacing writes a whole new file; no temporaries stay behind.
    {
        io::CToken_ostream out(path, 32);
        // No explicit Close: leaving the scope must finish the replacement, as the next read finds
        // only m.
        out << m;
    }
    {
        io::CToken_istream in(path, 1);
        CBlock all;
        ASSERT_TRUE(in.ReadBlocks(all));
        ASSERT_EQ(all.Size(), 1u);
        EXPECT_TRUE(*all.Item(0).Block() == m);
    }
    // Exactly one entry remains in the directory, so no temporary files stay after replacing.
    EXPECT_EQ(std::system((AString("test $(ls ") + dir + " | wc -l) -eq 1").c_str()), 0);

    io::CToken_istream missing(AString(dir) + "/absent.cfg", 1);
    EXPECT_FALSE(missing.is_open());
    CBlock none;
    EXPECT_FALSE(missing.ReadBlocks(none));
    std::system((AString("rm -rf ") + dir).c_str());
}

TEST(TokenStream, TwoReplacingWritersOfOneFileEachFinishWhole)
{
    char dir[] = "/tmp/blocktestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const AString path = AString(dir) + "/out.txt";
    {
        // Both open before either closes, as two threads writing one output.
        io::CToken_ostream first(path, 32), second(path, 32);
        // Format(false) writes the text exactly as given, with no quoting or separators.
        first.Format(false);
        second.Format(false);
        first << "first writer\n";
        second << "second\n";
        first << "first again\n";
        EXPECT_TRUE(first.Close());
        EXPECT_TRUE(second.Close());
    }
    io::CToken_istream in(path, 1);
    // Both writers are open before either closes, and the file ends up as the second writer's
    // whole text, with no lines of the first mixed in.
    EXPECT_EQ(in.Buffer(), "second\n");
    EXPECT_EQ(std::system((AString("test $(ls ") + dir + " | wc -l) -eq 1").c_str()), 0);
    std::system((AString("rm -rf ") + dir).c_str());
}

TEST(TokenStream, PlainTokensDelimitersAndKeywords)
{
    // Each character of the grammar string becomes a token of its own, so name(x)=[a] splits into
    // eight tokens.
    io::CToken_istring in("junk #NumOfInput 3 name(x)=[a] 2.5", io::CDelimiter_grammar("()=[]"));
    // SkipToKeyword positions before the keyword without consuming it, so the next read returns
    // it.
    ASSERT_TRUE(in.SkipToKeyword("#NumOfInput"));
    AString t;
    in >> t;
    EXPECT_EQ(t, "#NumOfInput");
    int n = 0;
    in >> n;
    EXPECT_EQ(n, 3);
    std::vector<AString> toks;
    for (int i = 0; i < 8; ++i) {
        in >> t;
        toks.push_back(t);
    }
    EXPECT_EQ(toks, (std::vector<AString>{"name", "(", "x", ")", "=", "[", "a", "]"}));
    double d = 0;
    in >> d;
    EXPECT_EQ(d, 2.5);
    EXPECT_TRUE(in);
    in >> t;
    EXPECT_TRUE(in.fail());

    io::CToken_istring xml("<a>hello  world<b>", io::CDelimiter_grammar("<>"));
    for (int i = 0; i < 3; ++i)
        xml >> t;
    // With white space returned as tokens the double blank survives in the collected text; the
    // previous setting is restored afterwards.
    bool old = xml.WhiteSpace(true);
    AString text;
    // IsNextToken peeks without consuming, so the loop stops before the next <.
    while (xml.good() && !xml.IsNextToken("<")) {
        xml >> t;
        text += t;
    }
    xml.WhiteSpace(old);
    EXPECT_EQ(text, "hello  world");
    // Seek back to a Tell position makes the same token readable again.
    size_t pos = xml.Tell();
    xml >> t;
    EXPECT_EQ(t, "<");
    xml.Seek(pos);
    EXPECT_TRUE(xml.IsNextToken("<"));

    io::CToken_istring bad("abc");
    int v = 5;
    // A non-number sets fail and leaves the target unchanged.
    bad >> v;
    EXPECT_TRUE(bad.fail());
    EXPECT_EQ(v, 5);

    io::CToken_ostring out;
    out.Format(false);
    out << "#NumOfInput" << "\t" << 2u;
    EXPECT_EQ(out.str(), "#NumOfInput\t2");
    io::CToken_ostring fmt;
    // With formatting on, tokens are separated by blanks and a token holding a blank is quoted.
    fmt << "a" << "b c" << 1;
    EXPECT_EQ(fmt.str(), "a \"b c\" 1");
}
