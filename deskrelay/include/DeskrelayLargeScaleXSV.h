#pragma once
// What the host hands to BatchPrepareAnalyzeParametricSetupForLargeScaleXSV
// by reference. Header-only: a host that does not link the bridge builds
// them itself.
#include <map>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"

// Options of a large-scale preparation; the bridge passes them to the
// desktop as they are, one text each, in name order.
class PrepareForLargeScaleXSVParams : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "PrepareForLargeScaleXSVParams"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override
    {
        if (!isRead) {
            for (const auto& option : m_Options)
                block.AddText(option.first, option.second);
            return io::kNoError;
        }
        m_Options.clear();
        for (const io::CBlock_item& item : block)
            if (item.IsValue() && item.Value().IsText())
                m_Options[item.Name()] = item.Value().RawText();
        return io::kNoError;
    }

    void SetOption(const AString& name, const AString& value) { m_Options[name] = value; }
    const std::map<AString, AString>& GetOptions() const { return m_Options; }

private:
    std::map<AString, AString> m_Options;
};

// Reserved for the host's view of the batch; the bridge does not fill it.
class ParametricAnalysisStatus {
public:
    int m_status = 0;
};
