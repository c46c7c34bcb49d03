/*
 * Fills the host's output file from the desktop's results. UpdateQBOutputFile reads the host's
 * design-points file, takes its single point and finds the row with the same inputs in the results
 * file, whose location the constructor fixes once. Host and desktop may list inputs in different
 * orders and units, so MapSourceVars2DestVars gives each host input its desktop position and
 * ToDestUnit converts its value before the search. Files are reread on every call, and every error
 * message goes through Fail.
 */
#include "AnalysisResultWriter.h"

#include <cfloat>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Message.h"
#include "cxcore/Token.h"
#include "cxcore/Value.h"
#include "MessageManagerAccess.h"
#include "VXSetupResults.h"

namespace {

// Compared case-insensitively with the project's extension; a match is replaced by
// kProjectExtension when the results folder name is built.
const char* const kLegacyProjectExtensions[] = {"zrql", "vmtk", "jbfo", "ykcw", "xdgu", "t7vn"};
const char kProjectExtension[] = "tvex";

const char kCorruptedDesignPoints[] = "Corrupted design point file.";
const char kResultsUnreadable[] = "Error reading vx results file";
const char kResultsMissing[] = "VX results file is not available";
const char kNoNominalOutput[] = "Output is not available at nominal.";
const char kIncompatibleVariables[] = "Variables in Kestro project are incompatible with variables in QB";
const char kVariableCountDiffers[] = "Number of variables in Kestro project are different from number in QB";
const char kInvalidUnits[] = "Invalid units specified for variables";
const char kNoOutputAtPoint[] = "Output is not available at the current design point";
const char kOutputCountDiffers[] = "Number of output params is different from number of output names.";
const char kOutputWriteFailed[] = "Error writing output file at the current design point";

// Queues the text as an error only when a message manager exists, and returns false either way so
// callers can return its result directly.
bool Fail(const char* text)
{
    if (IMessageManager* manager = GetMessageManager())
        manager->AddKestroMessage(KestroMessage(text, kErrorMessage));
    return false;
}

AString ResolveResultFile(const AnalysisCmdDefinition& definition)
{
    const LongFileName project(definition.GetQBSystemLocInfo().GetDesktopProjectFullPath());
    const LongFileName beside(definition.GetVXResultFileRelativePath(), project.DirPath());
    if (LFN_Exists(beside))
        return beside.FilePath();
    AString extension = project.Ext();
    for (const char* legacy : kLegacyProjectExtensions)
        if (extension.CompareNoCase(legacy) == 0)
            extension = kProjectExtension;
    // Example: for a project proj.zrql the folder is proj.tvexresults in the project's directory,
    // and for proj.abc it is proj.abcresults; only the file name part of the relative path is used
    // inside it.
    const AString resultsDir = project.DirPath() + project.NameWOExt() + "." + extension + "results";
    return LongFileName(beside.Name(), resultsDir).FilePath();
}

// Host value in the desktop's unit. Both sides without a unit: the value as
// it is. Otherwise both units must be known and of one kind; the value goes
// through SI, so that units with an offset convert right too.
bool ToDestUnit(const AString& srcUnit, const AString& destUnit, double& value)
{
    if (srcUnit.empty() && destUnit.empty())
        return true;
    const UnitDefinition* src = Units::GetUnitDef(srcUnit, Units::kAnyUnitClass);
    const UnitDefinition* dest = Units::GetUnitDef(destUnit, Units::kAnyUnitClass);
    if (!src || !dest || src->GetFullUnitType() != dest->GetFullUnitType())
        return false;
    // Example: 25 degC becomes 298.15 K in SI and then 77 degF, which a plain ratio would get
    // wrong.
    value = dest->ConvertFromSI(src->ConvertToSI(value));
    return true;
}

}  // namespace

// Paths are resolved once here; a results file that appears beside the project later is not picked
// up by this writer.
AnalysisResultWriter::AnalysisResultWriter(const AnalysisCmdDefinition& definition)
    : m_designPointsFile(definition.GetDesignPtsFileFullPath()),
      m_resultFile(ResolveResultFile(definition)),
      m_outputFile(definition.GetOutputFileFullPath())
{
}

unsigned int AnalysisResultWriter::GetNumOfVariations() const
{
    VXSetupResults designPoints(m_designPointsFile);
    if (!designPoints.Read())
        return 0;
    return static_cast<unsigned int>(designPoints.m_resultContent.size());
}

bool AnalysisResultWriter::MapSourceVars2DestVars(const std::vector<AString>& srcNames,
                                                  const std::vector<AString>& destNames,
                                                  std::vector<size_t>& srcToDest)
{
    srcToDest.clear();
    if (!KES_ASSERT(srcNames.size() == destNames.size()))
        return false;
    // Marks desktop positions already used, so two host inputs of the same name cannot share one
    // position.
    std::vector<bool> taken(destNames.size(), false);
    for (const AString& name : srcNames) {
        size_t at = 0;
        // Only the first desktop entry with the name counts, so with a repeated desktop name the
        // second host input fails. Example: host (b, a) and desktop (a, b) give positions (1, 0).
        while (at < destNames.size() && destNames[at] != name)
            ++at;
        if (at == destNames.size() || taken[at])
            return false;
        taken[at] = true;
        srcToDest.push_back(at);
    }
    return true;
}

bool AnalysisResultWriter::UpdateQBOutputFile()
{
    VXSetupResults designPoints(m_designPointsFile);
    if (!designPoints.Read())
        KES_ASSERT_IMPL("0");
    // One point at most: several are the desktop's to report.
    if (designPoints.m_resultContent.size() > 1) {
        KES_ASSERT_IMPL("0");
        return false;
    }
    // Inputs declared without any row are reported as corrupted; an input-free file without rows
    // goes on as the nominal case.
    if (designPoints.m_numInputs != 0 && designPoints.m_resultContent.empty())
        return Fail(kCorruptedDesignPoints);

    // No results file is no news for the host: nothing is queued.
    const LongFileName resultFile(m_resultFile);
    if (!LFN_Exists(resultFile))
        return false;
    VXSetupResults results(m_resultFile);
    if (!results.Read())
        return Fail(LFN_Exists(resultFile) ? kResultsUnreadable : kResultsMissing);

    std::vector<double> outputs;
    if (designPoints.m_numInputs == 0 && results.m_numInputs == 0) {
        // Nominal design: the first row is the only point. A table without
        // rows has no outputs to give.
        if (!results.GetOutputFromFirstRow(outputs) || results.m_resultContent.empty())
            return Fail(kNoNominalOutput);
    } else {
        std::vector<size_t> srcToDest;
        if (!MapSourceVars2DestVars(designPoints.m_inputNames, results.m_inputNames, srcToDest))
            return Fail(kIncompatibleVariables);
        if (designPoints.m_inputUnits.size() != results.m_inputUnits.size())
            return Fail(kVariableCountDiffers);
        if (designPoints.m_inputUnits.size() != srcToDest.size()) {
            KES_ASSERT_IMPL("0");
            return false;
        }
        std::vector<double> pointInputs;
        // Only row 0 is used; the check above allows at most one row.
        designPoints.GetInputsForRow(pointInputs, 0);
        if (pointInputs.size() != srcToDest.size())
            return Fail(kCorruptedDesignPoints);
        // Positions no input fills match no finite value.
        std::vector<double> search(results.m_inputNames.size(), DBL_MAX);
        for (size_t i = 0; i < srcToDest.size(); ++i) {
            const size_t p = srcToDest[i];
            double value = pointInputs[i];
            if (!ToDestUnit(designPoints.m_inputUnits[i], results.m_inputUnits[p], value))
                return Fail(kInvalidUnits);
            // Stored at the desktop's position, so search follows the results file's column order.
            // Example: host a = 2 mm, desktop order (b, a) with a in m puts 0.002 in search[1].
            search[p] = value;
        }
        if (!results.FindRow(outputs, search))
            return Fail(kNoOutputAtPoint);
    }

    // Each output needs a name for its line, so a count mismatch stops before the output file is
    // touched.
    if (results.m_outputNames.size() != outputs.size()) {
        KES_ASSERT_IMPL("!\"corrupted data.\"");
        return Fail(kOutputCountDiffers);
    }
    if (!WriteOutputs(results.m_outputNames, outputs))
        return Fail(kOutputWriteFailed);
    return true;
}

bool AnalysisResultWriter::WriteOutputs(const std::vector<AString>& names, const std::vector<double>& values) const
{
    // The stream writes a temporary file and renames it over the output at
    // Close, so a cut write leaves the previous output whole.
    io::CToken_ostream out(m_outputFile, io::CToken_ostream::kReplace);
    out.Format(false);
    for (size_t i = 0; i < names.size(); ++i) {
        // 17 significant digits let the double be read back exactly; 0.1 is written as
        // 0.10000000000000001.
        out << names[i] << "=" << AString::Formatted("%-.17g", values[i]);
        out.NewLine();
    }
    // Close is reached only when every write succeeded, and its result is what the caller gets.
    if (out.fail())
        return false;
    return out.Close();
}
