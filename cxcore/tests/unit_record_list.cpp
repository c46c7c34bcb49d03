// The list-of-records exchange: which elements are written, kept and skipped,
// and the code each case gives.
#include "cxcore/Record.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// An element whose exchange gives `code` (on write: the value of its
// "Code" member; on read: the value of the "Code" key of its block).
struct Element : io::CStreamio_block_object {
    int id = 0;
    int code = 0;
    AString GetItemName() const override { return "Element"; }
    // Returns the code member as the exchange result: on write the value Make set, on read the
    // value just read from "Code". This lets each case inject any result.
    io::ReadError DoDataExchange(io::CBlock& b, bool reading) override
    {
        io::DoDataExchange(b, reading, "Id", id);
        io::DoDataExchange(b, reading, "Code", code);
        return code;
    }
};

Element Make(int id, int code)
{
    Element e;
    e.id = id;
    e.code = code;
    return e;
}

std::vector<int> Ids(const std::vector<Element>& list)
{
    std::vector<int> ids;
    for (const Element& e : list)
        ids.push_back(e.id);
    return ids;
}

}  // namespace

// On write, an element whose exchange returns non-zero, whether positive or negative, is left out
// of the sub-block, and the list result is kBadElement. An empty list still writes an empty "List"
// block.
TEST(RecordList, WriteLeavesOutFailingElements)
{
    struct Case {
        const char* what;
        std::vector<Element> list;
        std::vector<int> written;
        io::ReadError code;
    } cases[] = {
        {"empty list gives an empty sub-block", {}, {}, io::kNoError},
        {"all written", {Make(1, 0), Make(2, 0)}, {1, 2}, io::kNoError},
        {"positive failure left out", {Make(1, 0), Make(2, 2), Make(3, 0)}, {1, 3}, io::kBadElement},
        {"negative failure left out", {Make(1, -5), Make(2, 0)}, {2}, io::kBadElement},
    };
    for (Case& c : cases) {
        io::CBlock b("Outer");
        EXPECT_EQ(c.code, io::DoDataExchangeStlBlockObject(b, false, "List", c.list)) << c.what;
        const io::CBlock* sub = b.FindBlock("List");
        ASSERT_NE(nullptr, sub) << c.what;
        std::vector<int> ids;
        // Every written item is a block named by the element's item name, carrying its Id.
        for (const io::CBlock_item& it : *sub) {
            ASSERT_TRUE(it.IsBlock());
            EXPECT_EQ("Element", it.Block()->Name());
            ids.push_back(it.Block()->GetInt("Id"));
        }
        EXPECT_EQ(c.written, ids) << c.what;
    }
}

// A missing sub-block gives kMissingElement and keeps the old list. A present one replaces it. A
// negative element code drops that element; a positive one keeps it but reports kBadElement.
// Element block names are not checked, so "AnyName" is read.
TEST(RecordList, ReadSkipsHardFailuresAndKeepsListWhenMissing)
{
    auto element = [](int id, int code, const char* name = "Element") {
        io::CBlock e(name);
        e.AddInt("Id", id);
        e.AddInt("Code", code);
        return e;
    };
    struct Case {
        const char* what;
        io::CBlock block;
        std::vector<int> ids;
        io::ReadError code;
    };
    std::vector<Case> cases;
    {
        io::CBlock b("Outer");
        cases.push_back({"missing sub-block keeps the list", b, {9}, io::kMissingElement});
    }
    {
        io::CBlock b("Outer");
        b.AddBlock("List");
        cases.push_back({"empty sub-block empties the list", b, {}, io::kNoError});
    }
    {
        io::CBlock b("Outer");
        io::CBlock& l = b.AddBlock("List");
        l.AddBlock(element(1, 0));
        l.AddBlock(element(2, -1));
        l.AddBlock(element(3, 2, "AnyName"));
        cases.push_back({"negative read skipped, positive kept", b, {1, 3}, io::kBadElement});
    }
    {
        io::CBlock b("Outer");
        io::CBlock& l = b.AddBlock("List");
        // A plain value inside the list is skipped and reports kBadElement, while the following
        // block is still read.
        l.AddInt("NotABlock", 4);
        l.AddBlock(element(5, 0));
        cases.push_back({"plain value skipped", b, {5}, io::kBadElement});
    }
    for (Case& c : cases) {
        // Every case starts from {9}, so the missing case can show that the list was kept.
        std::vector<Element> list{Make(9, 0)};
        EXPECT_EQ(c.code, io::DoDataExchangeStlBlockObject(c.block, true, "List", list)) << c.what;
        EXPECT_EQ(c.ids, Ids(list)) << c.what;
    }
}
