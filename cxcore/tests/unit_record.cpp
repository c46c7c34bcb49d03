/*
 * Exercises the record exchange. A record type derives from CStreamio_block_object and names each
 * member in one DoDataExchange, which writes members into a CBlock or reads them back depending on
 * the reading flag. Pack and Unpack carry a record through text, Read and Write through a CBlock,
 * and the token streams through << and read. CReadError folds the per-key codes into one result,
 * and the record stores that result for GetReadError.
 */
#include "cxcore/Record.h"
#include "cxcore/Token.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace {

// Passed to DoDataExchangeEnum with kRed as the first value and a count of 3, so values map to
// names by offset: kBlue, which is 12, is index 2, "kBlue".
const char* const kColours[] = {"kRed", "kGreen", "kBlue"};
enum Colour { kRed = 10, kGreen, kBlue };

// A nested record with one key, "Id". It is exchanged as a sub-block under its item name "Inner".
struct Inner : io::CStreamio_block_object {
    int id = 0;
    AString GetItemName() const override { return "Inner"; }
    io::ReadError DoDataExchange(io::CBlock& b, bool reading) override
    {
        return io::DoDataExchange(b, reading, "Id", id);
    }
};

// Required keys "Path" and "Count" (accumulated); optional "Flag" (default
// true); a list, a map, an enum, a nested record and a record list.
struct Rec : io::CStreamio_block_object {
    // Defaults differ from the values Filled() sets, so a member that a read left untouched is
    // visible.
    AString path = "none";
    int count = -1;
    bool flag = true;
    unsigned u = 0;
    double d = 0;
    std::vector<AString> list{"keep"};
    std::map<AString, AString> map{{"k", "v"}};
    Colour colour = kRed;
    Inner inner;
    std::vector<Inner> inners;

    AString GetItemName() const override { return "Rec"; }
    io::ReadError DoDataExchange(io::CBlock& b, bool reading) override
    {
        io::CReadError acc;
        acc += io::DoDataExchange(b, reading, "Path", path);
        acc += io::DoDataExchange(b, reading, "Count", count);
        // Flag's result is not accumulated, so a missing Flag never fails the record. When
        // reading, any non-zero result resets flag to its default, true.
        if (io::DoDataExchange(b, reading, "Flag", flag) != io::kNoError && reading)
            flag = true;
        acc += io::DoDataExchange(b, reading, "U", u);
        acc += io::DoDataExchange(b, reading, "D", d);
        acc += io::DoDataExchangeStl(b, reading, "List", list);
        acc += io::DoDataExchangeMap(b, reading, "Map", map);
        acc += io::DoDataExchangeEnum(b, reading, "Colour", colour, kRed, 3, kColours);
        acc += io::DoDataExchange(b, reading, inner);
        acc += io::DoDataExchangeStlBlockObject(b, reading, "Inners", inners);
        // Stores the combined code so that GetReadError reports it after Read or Unpack.
        if (acc.IsError())
            SetReadError(acc);
        return acc;
    }
};

Rec Filled()
{
    Rec r;
    // The path holds a space, quotes and a newline to test escaping. u exceeds the int range, and
    // 0.1 has no exact binary form.
    r.path = "/a b/\"c\"\n";
    r.count = 42;
    r.flag = false;
    r.u = 4000000000u;
    r.d = 0.1;
    r.list = {"x", "", "y"};
    // "b" is inserted first, but std::map keeps keys in order, so "a" is written first.
    r.map = {{"b", "2"}, {"a", "1"}};
    r.colour = kBlue;
    r.inner.id = 7;
    r.inners.resize(2);
    r.inners[0].id = 1;
    r.inners[1].id = 2;
    return r;
}

io::CBlock Written(const Rec& r)
{
    io::CBlock b("Rec");
    EXPECT_EQ(r.Write(b), io::kNoError);
    return b;
}

}  // namespace

TEST(Record, PackUnpackRoundTrip)
{
    Rec r = Filled();
    // Scientific notation with 16 digits is enough for 0.1 to come back exactly equal, as the
    // check below requires.
    AString packed = r.Pack(std::ios_base::scientific, 16);
    Rec back;
    ASSERT_TRUE(back.Unpack(packed)) << packed;
    EXPECT_EQ(back.path, r.path);
    EXPECT_EQ(back.count, 42);
    EXPECT_FALSE(back.flag);
    EXPECT_EQ(back.u, 4000000000u);
    EXPECT_EQ(back.d, 0.1);
    EXPECT_EQ(back.list, r.list);
    EXPECT_EQ(back.map, r.map);
    EXPECT_EQ(back.colour, kBlue);
    EXPECT_EQ(back.inner.id, 7);
    ASSERT_EQ(back.inners.size(), 2u);
    EXPECT_EQ(back.inners[1].id, 2);
    EXPECT_EQ(back.GetReadError(), io::kNoError);

    // Keys are written in exchange order; the map in key order.
    io::CBlock b = Written(r);
    EXPECT_EQ(b.Item(0).Name(), "Path");
    // Index 2 is Flag because Path and Count are exchanged before it.
    EXPECT_EQ(b.Item(2).Name(), "Flag");
    const io::CBlock_func* m = b.FindFunc("Map");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Arg(0).Name(), "a");
    EXPECT_EQ(b.GetText("Colour"), "kBlue");
}

TEST(Record, ResultCodes)
{
    struct Case {
        const char* what;
        void (*edit)(io::CBlock&);
        io::ReadError expected;
    };
    // Each case edits a freshly written, complete block. Read must return the expected code and
    // store it, and Unpack of the repacked text must succeed only for kNoError. Out-of-range ints
    // such as 2^40 for Count, and -1 for unsigned U, count as bad elements.
    const Case cases[] = {
        {"complete", [](io::CBlock&) {}, io::kNoError},
        {"missing required text", [](io::CBlock& b) { b.Erase("Path"); }, io::kMissingElement},
        {"required int of the wrong kind", [](io::CBlock& b) { b.SetValue("Count", io::CValue::Text("x")); },
         io::kBadElement},
        {"int out of range", [](io::CBlock& b) { b.SetValue("Count", io::CValue::Int(int64_t(1) << 40)); },
         io::kBadElement},
        {"negative into unsigned", [](io::CBlock& b) { b.SetValue("U", io::CValue::Int(-1)); }, io::kBadElement},
        {"missing list", [](io::CBlock& b) { b.Erase("List"); }, io::kMissingElement},
        {"bad list element",
         [](io::CBlock& b) { b.FindFunc("List")->AddArg(io::CValue::Int(3)); },
         io::kBadElement},
        {"unnamed map argument",
         [](io::CBlock& b) { b.FindFunc("Map")->AddArg(io::CValue::Text("z")); },
         io::kBadElement},
        {"unknown enum text", [](io::CBlock& b) { b.SetText("Colour", "kPink"); }, io::kBadElement},
        {"missing nested record", [](io::CBlock& b) { b.Erase("Inner"); }, io::kMissingElement},
        {"bad and missing: missing wins",
         [](io::CBlock& b) {
             b.SetText("Colour", "kPink");
             b.Erase("Path");
         },
         io::kMissingElement},
        {"record list with a value item",
         [](io::CBlock& b) { b.FindBlock("Inners")->AddInt("stray", 1); },
         io::kBadElement},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        io::CBlock b = Written(Filled());
        c.edit(b);
        Rec r;
        EXPECT_EQ(r.Read(b), c.expected);
        EXPECT_EQ(r.GetReadError(), c.expected);
        EXPECT_EQ(r.Unpack(b.Pack()), c.expected == io::kNoError);
    }
}

TEST(Record, MissingOrBadKeysKeepMembers)
{
    // Every failed key leaves its member at its previous value; only the missing optional Flag
    // changes.
    io::CBlock b = Written(Filled());
    b.Erase("Path");
    b.SetValue("Count", io::CValue::Text("x"));
    b.Erase("Flag");
    b.Erase("List");
    b.SetText("Colour", "kPink");
    Rec r;
    // Set to false before the read, so the reset to true can only come from the missing key.
    r.flag = false;
    r.Read(b);
    EXPECT_EQ(r.path, "none");
    EXPECT_EQ(r.count, -1);
    EXPECT_TRUE(r.flag) << "a missing optional key takes its default";
    EXPECT_EQ(r.list, std::vector<AString>{"keep"});
    EXPECT_EQ(r.colour, kRed);
    // Present keys are still read after the failures.
    EXPECT_EQ(r.inner.id, 7);
}

TEST(Record, ListsEmptyThenFillAndMapKeepsFirst)
{
    // Reading an empty func empties the list. Duplicate map keys keep the first value, and earlier
    // map contents are dropped.
    io::CBlock b("Rec");
    b.AddFunc("L");
    std::vector<AString> l{"old"};
    EXPECT_EQ(io::DoDataExchangeStl(b, true, "L", l), io::kNoError);
    EXPECT_TRUE(l.empty());

    io::CBlock_func& m = b.AddFunc("M");
    m.AddArg("a", io::CValue::Text("first"));
    m.AddArg("a", io::CValue::Text("second"));
    std::map<AString, AString> map{{"old", "x"}};
    EXPECT_EQ(io::DoDataExchangeMap(b, true, "M", map), io::kNoError);
    EXPECT_EQ(map, (std::map<AString, AString>{{"a", "first"}}));

    std::vector<int> ids{9};
    // A missing key gives kMissingElement and leaves the vector as it was.
    EXPECT_EQ(io::DoDataExchangeStl(b, true, "absent", ids), io::kMissingElement);
    EXPECT_EQ(ids, std::vector<int>{9});
    std::vector<int> out{3, -4};
    io::CBlock w("W");
    io::DoDataExchangeStl(w, false, "Ids", out);
    std::vector<int> in;
    EXPECT_EQ(io::DoDataExchangeStl(w, true, "Ids", in), io::kNoError);
    EXPECT_EQ(in, out);

    std::vector<AString> tv{"a", "b"};
    // DoDataExchangeVec stores the whole vector as a single text-vector value, unlike
    // DoDataExchangeStl's func.
    io::DoDataExchangeVec(w, false, "TV", tv);
    EXPECT_EQ(w.ValueKind("TV"), io::EValueKind::kTextVec);
    std::vector<AString> tin;
    EXPECT_EQ(io::DoDataExchangeVec(w, true, "TV", tin), io::kNoError);
    EXPECT_EQ(tin, tv);
}

TEST(Record, RequiredMissingThrowsTwoAndUnpackReportsFalse)
{
    io::CBlock b("Rec");
    AString s;
    // With kExcRequired, a missing key throws a ReadError equal to kMissingElement instead of
    // returning it.
    EXPECT_THROW(
        {
            try {
                io::DoDataExchange(b, true, "x", s, io::kExcRequired);
            } catch (io::ReadError e) {
                EXPECT_EQ(e, io::kMissingElement);
                throw;
            }
        },
        io::ReadError);
    std::vector<AString> l;
    EXPECT_THROW(io::DoDataExchangeStl(b, true, "x", l, io::kExcRequired), io::ReadError);

    struct Strict : io::CStreamio_block_object {
        AString GetItemName() const override { return "Strict"; }
        io::ReadError DoDataExchange(io::CBlock& b, bool reading) override
        {
            std::vector<Inner> v;
            return io::DoDataExchangeStlBlockObject(b, reading, "Must", v, io::kExcRequired);
        }
    } strict;
    // Unpack gives false when the required list is absent, when the outer block name is not the
    // item name, and when the braces are unbalanced.
    EXPECT_FALSE(strict.Unpack("Strict{}"));
    EXPECT_TRUE(strict.Unpack("Strict{Must{}}"));
    EXPECT_FALSE(strict.Unpack("Other{Must{}}")) << "a block of another name is not the record";
    EXPECT_FALSE(strict.Unpack("Strict{Must{}"));
}

TEST(Record, AccumulatorRules)
{
    struct Case {
        std::vector<io::ReadError> codes;
        io::ReadError expected;
    };
    // A negative code wins over every positive one: the first negative, -2, stays even after -3.
    // Among non-negative codes the largest stays, and an empty accumulator is 0.
    const Case cases[] = {
        {{}, 0}, {{0, 0}, 0}, {{1}, 1}, {{1, 0, 2, 1}, 2}, {{2, 1}, 2}, {{1, -2, 2}, -2}, {{-2, -3, 2}, -2},
    };
    for (const Case& c : cases) {
        io::CReadError acc;
        for (io::ReadError e : c.codes)
            acc += e;
        EXPECT_EQ(static_cast<io::ReadError>(acc), c.expected);
    }
}

TEST(Record, TokenStreamWritesAndReadsRecord)
{
    Rec r = Filled();
    io::CToken_ostring out;
    // The record goes out through the token stream and is parsed back by read from the same text.
    out << r;
    io::CToken_istring in(out.str());
    Rec back;
    EXPECT_TRUE(back.read(in));
    EXPECT_EQ(back.path, r.path);
    EXPECT_EQ(back.map, r.map);
}
