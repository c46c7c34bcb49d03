#pragma once
// Records of a large-scale distributed solve of a parametric setup: the
// desktop's answer to the preparation (designs, their parametric setups and
// numbers of variations) and the request that analyses a range of table rows.
#include <map>
#include <utility>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "cxcore/Sync.h"
#include "DeskrelayExport.h"

class DESKRELAY_API AnalyzeParametricSetupForLargeScaleXSVParams : public io::CStreamio_block_object {
public:
    // Half-open row-index ranges [first, last).
    typedef std::vector<std::pair<int, int>> RangeVector;

    AnalyzeParametricSetupForLargeScaleXSVParams() = default;
    AnalyzeParametricSetupForLargeScaleXSVParams(int designId, int setupId, const RangeVector& ranges,
                                                 int tableRowCount);

    AString GetItemName() const override { return "AnalyzeParametricSetupParams"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    int GetDesignID() const { return m_DesignID; }
    int GetSetupID() const { return m_SetupID; }
    const RangeVector& GetRanges() const { return m_Ranges; }
    int GetTableRowCount() const { return m_TableRowCount; }

    // "[a;b:c]": a range of one row as its first, any other as "first:last";
    // no ranges give the empty text.
    static AString PackRangesToText(const RangeVector& ranges);
    // Appends the ranges of a bracketed text and returns the number of rows
    // they cover, held to INT_MAX. A range whose last is not above its first
    // (or not above 0) covers none; pieces that are not numbers or pairs of
    // numbers, and a single row at INT_MAX (its end is no int), are skipped.
    static int UnpackRangesFromText(RangeVector& ranges, const AString& text);

private:
    int m_DesignID = id::invalidID;
    int m_SetupID = id::invalidID;
    RangeVector m_Ranges;
    int m_TableRowCount = -1;
};

// One parametric setup; its block is named by the setup's name.
class DESKRELAY_API ParametricSetupInfoForLargeScaleXSV : public io::CStreamio_block_object {
public:
    ParametricSetupInfoForLargeScaleXSV() = default;
    explicit ParametricSetupInfoForLargeScaleXSV(const AString& setupName) : m_SetupName(setupName) {}
    ParametricSetupInfoForLargeScaleXSV(int setupId, const AString& setupName, int numVariations)
        : m_SetupName(setupName), m_SetupID(setupId), m_NumVariations(numVariations)
    {
    }

    AString GetItemName() const override { return m_SetupName; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    int GetSetupID() const { return m_SetupID; }
    int GetNumVariations() const { return m_NumVariations; }
    const AString& GetSetupName() const { return m_SetupName; }

private:
    AString m_SetupName;
    int m_SetupID = id::invalidID;
    int m_NumVariations = 0;
};

// The parametric setups of one design, by setup id.
class DESKRELAY_API VarisweepInfoForLargeScaleXSV : public io::CStreamio_block_object {
public:
    VarisweepInfoForLargeScaleXSV() = default;

    AString GetItemName() const override { return "VarisweepInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    void GetAllParametricSetupsInfo(std::map<int, ParametricSetupInfoForLargeScaleXSV>& out) const { out = m_Setups; }
    // Replaces an entry with the same setup id.
    void AddParametricSetupInfo(const ParametricSetupInfoForLargeScaleXSV& info) { m_Setups[info.GetSetupID()] = info; }

private:
    std::map<int, ParametricSetupInfoForLargeScaleXSV> m_Setups;
};

// One design; its block is named by the design's name.
class DESKRELAY_API SolveSetupsInfoForLargeScaleXSV : public io::CStreamio_block_object {
public:
    SolveSetupsInfoForLargeScaleXSV() = default;
    explicit SolveSetupsInfoForLargeScaleXSV(const AString& designName) : m_DesignName(designName) {}
    SolveSetupsInfoForLargeScaleXSV(int designId, const AString& designName, const VarisweepInfoForLargeScaleXSV& setups)
        : m_DesignName(designName), m_DesignID(designId), m_Varisweep(setups)
    {
    }

    AString GetItemName() const override { return m_DesignName; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    int GetDesignID() const { return m_DesignID; }
    const AString& GetDesignName() const { return m_DesignName; }
    void GetVarisweepInfo(VarisweepInfoForLargeScaleXSV& out) const { out = m_Varisweep; }

private:
    AString m_DesignName;
    int m_DesignID = id::invalidID;
    VarisweepInfoForLargeScaleXSV m_Varisweep;
};

// The desktop's answer to the preparation, by design id.
class DESKRELAY_API PrepareForLargeScaleXSVResults : public io::CStreamio_block_object {
public:
    PrepareForLargeScaleXSVResults() = default;

    AString GetItemName() const override { return "PrepareForLargeScaleXSVResults"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    void GetAllSolveSetupsInfo(std::map<int, SolveSetupsInfoForLargeScaleXSV>& out) const { out = m_Designs; }
    // Replaces an entry with the same design id.
    void AddSolveSetupsInfoForLargeScaleXSV(const SolveSetupsInfoForLargeScaleXSV& info)
    {
        m_Designs[info.GetDesignID()] = info;
    }

private:
    std::map<int, SolveSetupsInfoForLargeScaleXSV> m_Designs;
};
