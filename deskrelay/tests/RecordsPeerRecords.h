#pragma once
// What the records peer does with records, apart from the remote interface
// that reaches it: kept separate so that a desktop double can reuse it.
#include <map>

#include "cxcore/Token.h"
#include "RecordCatalog.h"

namespace drtest {

// Reads `in` into a fresh record of `className` and writes the record back
// into `written`. The read code, or kErrUnknownRecord for a class that does
// not exist.
constexpr int kErrUnknownRecord = -100;
inline int ReadAndWriteBack(const AString& className, const io::CBlock& in, io::CBlock& written)
{
    RecordPtr record = MakeRecord(className, in.Name());
    if (!record)
        return kErrUnknownRecord;
    const io::ReadError code = record->Read(in);
    written = io::CBlock(record->GetItemName());
    record->Write(written);
    return code;
}

// A triple of the preparation reply: a design, one of its setups and the
// setup's number of variations. In a block: "Design", "DesignID", "Setup",
// "SetupID", "NumVariations".
struct SolveTriple {
    AString design;
    int designId;
    AString setup;
    int setupId;
    int numVariations;
};

inline io::CBlock TriplesToBlock(const std::vector<SolveTriple>& triples)
{
    io::CBlock b("Triples");
    for (const SolveTriple& t : triples) {
        io::CBlock& one = b.AddBlock("Triple");
        one.AddText("Design", t.design);
        one.AddInt("DesignID", t.designId);
        one.AddText("Setup", t.setup);
        one.AddInt("SetupID", t.setupId);
        one.AddInt("NumVariations", t.numVariations);
    }
    return b;
}

inline PrepareForLargeScaleXSVResults ResultsFromTriples(const std::vector<SolveTriple>& triples)
{
    std::map<int, std::pair<AString, VarisweepInfoForLargeScaleXSV>> designs;
    for (const SolveTriple& t : triples) {
        auto& d = designs[t.designId];
        d.first = t.design;
        d.second.AddParametricSetupInfo(ParametricSetupInfoForLargeScaleXSV(t.setupId, t.setup, t.numVariations));
    }
    PrepareForLargeScaleXSVResults results;
    for (const auto& d : designs)
        results.AddSolveSetupsInfoForLargeScaleXSV(SolveSetupsInfoForLargeScaleXSV(d.first, d.second.first, d.second.second));
    return results;
}

inline PrepareForLargeScaleXSVResults ResultsFromTriples(const io::CBlock& block)
{
    std::vector<SolveTriple> triples;
    for (const io::CBlock_item& it : block) {
        if (!it.IsBlock())
            continue;
        const io::CBlock& b = *it.Block();
        triples.push_back({b.GetText("Design"), b.GetInt("DesignID"), b.GetText("Setup"), b.GetInt("SetupID"),
                           b.GetInt("NumVariations")});
    }
    return ResultsFromTriples(triples);
}

// The connection-parameters file as the desktop writes it: the record's
// block as block text, replacing the file. False when the file cannot be
// written.
inline bool WriteConnectionParametersFile(const AString& path, const CQBToDesktopConnectionParameters& params)
{
    io::CBlock b(params.GetItemName());
    params.Write(b);
    io::CToken_ostream out(path, io::CToken_ostream::kReplace);
    out << b;
    return out.Close();
}

// False when the file holds no block named "ConnectionParameters"; else
// true with the record's read code in `code`.
inline bool ReadConnectionParametersFile(const AString& path, CQBToDesktopConnectionParameters& params,
                                         io::ReadError& code)
{
    io::CToken_istream in(path, 1);
    io::CBlock b;
    if (!in.is_open() || !in.ReadBlock(b) || b.Name() != params.GetItemName())
        return false;
    code = params.Read(b);
    return true;
}

}  // namespace drtest
