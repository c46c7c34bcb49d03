/*
 * Block records for a large-scale sweep: a request naming a design, a setup and the variation
 * index ranges, plus solve records holding setups by id inside designs by id. Ranges travel as one
 * text field, e.g. pairs (3,4) and (5,9) as [3;5:9], packed on write and unpacked after read. Maps
 * of records go through ExchangeRecordsByID, which writes one nested block per record and, on
 * read, builds each record from its block name and files it under its own id.
 */
#include "LargeScaleXSVRecords.h"

#include <climits>
#include <cstdint>

#include "cxcore/Assert.h"
#include "RecordConventions.h"

using deskrelay::KeepLastError;

namespace {

bool ParseInt(const AString& text, int& out)
{
    long v = 0;
    // Values outside int are rejected rather than truncated.
    if (!text.IsNumber(v, 10) || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// A map of records by id, held as one nested block `containerName` with one
// block per record named by the record's own name (design or setup), in
// ascending id. Reading replaces records of the same id and keeps the rest;
// a missing container is reported as the assertion "block.Found()".
template <class Record>
void ExchangeRecordsByID(io::CBlock& block, bool isRead, const AString& containerName, std::map<int, Record>& records,
                         int (Record::*getID)() const)
{
    if (!isRead) {
        io::CBlock container(containerName);
        for (auto& entry : records) {
            io::CBlock item(entry.second.GetItemName());
            entry.second.DoDataExchange(item, false);
            container.AddBlock(std::move(item));
        }
        block.AddBlock(std::move(container));
        return;
    }
    const io::CBlock* container = block.FindBlock(containerName);
    // A missing container is reported through the assertion, and records are then left untouched.
    KES_ASSERT(block.Found());
    if (!container)
        return;
    for (const io::CBlock_item& it : *container) {
        if (!it.IsBlock())
            continue;
        io::CBlock item = *it.Block();
        // Each record is built from its block's name before its fields are read.
        Record record(item.Name());
        record.DoDataExchange(item, true);
        // A later block with the same id replaces the earlier record.
        records[(record.*getID)()] = record;
    }
}

}  // namespace

// ---------------------------------------------------------------- AnalyzeParametricSetupForLargeScaleXSVParams

AnalyzeParametricSetupForLargeScaleXSVParams::AnalyzeParametricSetupForLargeScaleXSVParams(int designId, int setupId,
                                                                                           const RangeVector& ranges,
                                                                                           int tableRowCount)
    : m_DesignID(designId), m_SetupID(setupId), m_Ranges(ranges), m_TableRowCount(tableRowCount)
{
}

AString AnalyzeParametricSetupForLargeScaleXSVParams::PackRangesToText(const RangeVector& ranges)
{
    // No ranges give an empty text, not [].
    if (ranges.empty())
        return AString();
    AString text = "[";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i > 0)
            text += ";";
        // Pairs are half-open: (n, n + 1) holds one index and is written as n alone; any other
        // pair as first:last.
        const int first = ranges[i].first, last = ranges[i].second;
        // In 64 bits: first + 1 overflows for INT_MAX.
        if (static_cast<int64_t>(last) == static_cast<int64_t>(first) + 1)
            text += AString::Formatted("%d", first);
        else
            text += AString::Formatted("%d:%d", first, last);
    }
    return text + "]";
}

int AnalyzeParametricSetupForLargeScaleXSVParams::UnpackRangesFromText(RangeVector& ranges, const AString& text)
{
    // Text without both brackets yields no ranges and a count of 0; ranges found are appended to
    // the existing vector, not put in its place.
    if (text.empty() || text.front() != '[' || text.back() != ']')
        return 0;
    std::vector<AString> pieces;
    text.TokenizeString(";", pieces);
    if (pieces.empty())
        return 0;
    // Brackets come off the first and last pieces: [3;5:9] gives 3 and 5:9, which add (3,4) and
    // (5,9) for a count of 1 + 4 = 5.
    if (pieces.front().StartsWith("["))
        pieces.front().erase(0, 1);
    if (pieces.back().EndsWith("]"))
        pieces.back().pop_back();
    // Counted in 64 bits and held to INT_MAX: ranges near the int limits and
    // many large ranges overflow an int.
    int64_t count = 0;
    for (const AString& piece : pieces) {
        int n = 0;
        if (ParseInt(piece, n)) {
            if (n == INT_MAX)
                continue;  // [n, n + 1) has no int end
            ranges.emplace_back(n, n + 1);
            count += 1;
        } else {
            std::vector<AString> ends;
            piece.TokenizeString(":", ends);
            int a = 0, b = 0;
            // Pieces that are neither one number nor exactly two numbers joined by a single colon
            // are skipped.
            if (ends.size() != 2 || piece.front() == ':' || piece.back() == ':' ||
                piece.find("::") != AString::npos || !ParseInt(ends[0], a) || !ParseInt(ends[1], b))
                continue;
            ranges.emplace_back(a, b);
            // Empty or reversed ranges are kept but add nothing to the count, as does any range
            // ending at or below 0.
            if (b > 0 && b > a)
                count += static_cast<int64_t>(b) - a;
        }
        // Capped after each piece so the int cast below cannot wrap.
        if (count > INT_MAX)
            count = INT_MAX;
    }
    return static_cast<int>(count);
}

io::ReadError AnalyzeParametricSetupForLargeScaleXSVParams::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    KeepLastError(result, io::DoDataExchange(block, isRead, "DesignID", m_DesignID));
    KeepLastError(result, io::DoDataExchange(block, isRead, "SetupID", m_SetupID));
    AString variations;
    // On write the ranges are packed into one text field; on read the field is unpacked
    // afterwards, appended to m_Ranges, and the count is dropped.
    if (!isRead)
        variations = PackRangesToText(m_Ranges);
    KeepLastError(result, io::DoDataExchange(block, isRead, "Variations", variations));
    if (isRead)
        UnpackRangesFromText(m_Ranges, variations);
    KeepLastError(result, io::DoDataExchange(block, isRead, "TableRowCount", m_TableRowCount));
    return result;
}

// ---------------------------------------------------------------- nested solve records

io::ReadError ParametricSetupInfoForLargeScaleXSV::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    KeepLastError(result, io::DoDataExchange(block, isRead, "SetupID", m_SetupID));
    KeepLastError(result, io::DoDataExchange(block, isRead, "NumVariations", m_NumVariations));
    return result;
}

io::ReadError VarisweepInfoForLargeScaleXSV::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Setups are filed by their setup id; this record reports no read error.
    ExchangeRecordsByID(block, isRead, "ParametricSetupsInfo", m_Setups, &ParametricSetupInfoForLargeScaleXSV::GetSetupID);
    return io::kNoError;
}

io::ReadError SolveSetupsInfoForLargeScaleXSV::DoDataExchange(io::CBlock& block, bool isRead)
{
    const io::ReadError result = io::DoDataExchange(block, isRead, "DesignID", m_DesignID);
    // The varisweep record goes into a nested block; only the DesignID result is returned.
    deskrelay::ExchangeInNestedBlock(block, isRead, m_Varisweep);
    return result;
}

io::ReadError PrepareForLargeScaleXSVResults::DoDataExchange(io::CBlock& block, bool isRead)
{
    // The designs' container carries this record's own item name.
    ExchangeRecordsByID(block, isRead, GetItemName(), m_Designs, &SolveSetupsInfoForLargeScaleXSV::GetDesignID);
    return io::kNoError;
}
