// Comparison of two project-data dumps and the validity check of one. The
// left record drives every match; the first difference leaves a message that
// leads from the outer record to the differing field, with the left value
// first. Names come from dump files, so they are always format arguments.
#include <cmath>

#include "DumpElementNames.h"
#include "ProjectDataDump.h"
#include "cxcore/NameServer.h"

// Compares two dump trees and checks one for consistency. The root holds host systems; each system
// holds cells, setup definitions, design points, setups and a desktop project; the project holds
// designs with solutions, reports and setups. Every operator== joins its steps with &&, so the
// first failing step ends the walk, and each step helper writes its text into the shared static
// message. Lists go through MatchByName, which puts the element's context line in front of the
// message a failed inner comparison left, so the text grows outward as the calls return.
// IsDataValid methods fill a reason instead of the message.
typedef CDataIntegrationDataDumpForTest Root;

// Default relative tolerance, taken by a parameter value whose left record has none of its own and
// does not fall under the decibel rule.
double Root::m_fRelTolerance = 1e-6;
// Default absolute tolerance: the same fallback for the absolute side, and also the linear step
// that DecibelTolerance turns into decibels.
double Root::m_fAbsTolerance = 1e-3;
// Shared by every comparison in the process: each failing step overwrites it, and each enclosing
// list then prefixes its own context line.
AString Root::m_ErrorMsg;

void Root::SetTolerance(double relTolerance, double absTolerance)
{
    m_fRelTolerance = relTolerance;
    m_fAbsTolerance = absTolerance;
}

void Root::GetTolerance(double& relTolerance, double& absTolerance)
{
    relTolerance = m_fRelTolerance;
    absTolerance = m_fAbsTolerance;
}

void Root::SetErrorMessage(const AString& message)
{
    // Skips assigning the member to itself; GetErrorMessage returns a copy, so only a caller
    // passing m_ErrorMsg itself reaches the skip.
    if (&message != &m_ErrorMsg)
        m_ErrorMsg = message;
}

// Returns a copy, so a caller may build a new text from it and hand that back to SetErrorMessage.
AString Root::GetErrorMessage() { return m_ErrorMsg; }

void Root::ClearMessage() { m_ErrorMsg.clear(); }

namespace {

const char* FlagText(bool b) { return b ? "true" : "false"; }

bool SameNoCase(const AString& a, const AString& b) { return a.CompareNoCase(b) == 0; }

// Fails with "<label>: <left> != <right>" when the texts differ (ignoring
// case unless `exact`).
bool TextStep(const char* label, const AString& left, const AString& right, bool exact = false)
{
    // Case is ignored by default; only report names ask for an exact match.
    if (exact ? left == right : SameNoCase(left, right))
        return true;
    Root::SetErrorMessage(AString::Formatted("%s: %s != %s", label, left.c_str(), right.c_str()));
    return false;
}

bool IntStep(const char* label, long long left, long long right)
{
    if (left == right)
        return true;
    Root::SetErrorMessage(AString::Formatted("%s: %lld != %lld", label, left, right));
    return false;
}

bool FlagStep(const char* label, bool left, bool right)
{
    if (left == right)
        return true;
    Root::SetErrorMessage(AString::Formatted("%s: %s != %s", label, FlagText(left), FlagText(right)));
    return false;
}

// How a list names its elements in messages.
struct ListTexts {
    const char* context;        // "...(Name=%s):\n\t", followed by the failed comparison's message
    const char* noIdentical;    // "No identical ...(Name=%s)\n"
    bool noIdenticalAlone;      // the "No identical" line replaces the message
};

// Every left element must find a right element of the same name (ignoring
// case), and must agree with every right element of that name.
template <class T>
bool MatchByName(const std::vector<T>& left, const std::vector<T>& right, const ListTexts& texts)
{
    using deskrelay::ElementName;
    // The loop is driven by the left list alone; a right element with no left partner is not
    // visited here, so callers put a count or size step first.
    for (const T& l : left) {
        bool matched = false;
        for (const T& r : right) {
            // Pairing ignores case, and the element's own == then applies its own case rule: a
            // left report Gain pairs with a right GAIN and then fails ReportName, which is exact.
            if (!SameNoCase(ElementName(l), ElementName(r)))
                continue;
            if (!(l == r)) {
                // Builds the path outward: a unit mismatch on parameter P inside design setup S
                // ends as the setup context line, then the parameter context line, then
                // ParameterUnits: left != right.
                Root::SetErrorMessage(AString::Formatted(texts.context, ElementName(l).c_str()) + Root::GetErrorMessage());
                return false;
            }
            // No break: a left element must agree with every right element of its name, not just
            // the first.
            matched = true;
        }
        if (!matched) {
            // Reached when no right element shares the name; the text after this line is whatever
            // an earlier step left, unless the list asks for the line alone.
            AString message = AString::Formatted(texts.noIdentical, ElementName(l).c_str());
            if (!texts.noIdenticalAlone)
                message += Root::GetErrorMessage();
            Root::SetErrorMessage(message);
            return false;
        }
    }
    return true;
}

const ListTexts kDefinitionParams{"KestroParameterDefinitionDumpForTest(ParameterName=%s):\n\t",
                                  "No identical KestroParameterDefinitionDumpForTest(ParameterName=%s)\n", false};
const ListTexts kValueParams{"KestroParameterValueDumpForTest(ParameterName=%s):\n\t",
                             "No identical KestroParameterValue(ParameterName=%s)\n", false};

bool DefinitionVecSame(const std::vector<CKestroParameterDefinitionDumpForTest>& left,
                       const std::vector<CKestroParameterDefinitionDumpForTest>& right)
{
    // Unequal sizes return false without setting a message.
    if (left.size() != right.size())
        return false;
    return MatchByName(left, right, kDefinitionParams);
}

// Steps shared by the host's setup definitions and the desktop's setups.
template <class Setup, class VecSame>
bool CompareSetups(const Setup& l, const Setup& r, VecSame vecSame)
{
    // Name, then parameter count, then the parameter lists; the count step comes before vecSame so
    // a size mismatch is reported with both sizes.
    return TextStep("VXSetupName", l.GetVXSetupName(), r.GetVXSetupName()) &&
           IntStep("number of KestroParameterDefinitionDumpForTest", static_cast<long long>(l.Parameters().size()),
                   static_cast<long long>(r.Parameters().size())) &&
           vecSame(l.Parameters(), r.Parameters());
}

// Close under absolute tolerance a and relative tolerance r.
bool Close(double x, double y, double a, double r)
{
    // Equal numbers are close whatever the tolerances: a decibel tolerance
    // of a huge level, or one read from a file, may be NaN or negative.
    if (x == y)
        return true;
    // NaN or infinity on either side, with the values unequal, fails here before any arithmetic.
    if (!std::isfinite(x) || !std::isfinite(y))
        return false;
    // Both values inside the band around zero count as close even when their difference exceeds a:
    // with a = 1e-3, x = 9e-4 and y = -9e-4 differ by 1.8e-3 yet pass.
    if (std::fabs(x) <= a && std::fabs(y) <= a)
        return true;
    const double d = std::fabs(x - y);
    if (d <= a)
        return true;
    // A zero relative tolerance turns the relative test off instead of demanding d <= 0.
    if (r == 0)
        return false;
    // Relative to the larger magnitude: with a = 1e-3 and r = 1e-6, x = 1e6 and y = 1e6 + 0.5 give
    // d = 0.5 > a but 0.5 <= 1, so they are close.
    return d <= r * std::fmax(std::fabs(x), std::fabs(y));
}

// The absolute tolerance around a decibel value of magnitude m.
double DecibelTolerance(double m, double a)
{
    // level is the linear amplitude of m decibels; the band is how far the decibel value moves
    // when that level shifts by a either way. For m = 0 and a = 1e-3, up is about 0.00868 and down
    // about 0.00869, so the result is about 0.00869.
    const double level = std::pow(10.0, m / 20);
    const double up = std::fabs(20 * std::log10(level + a) - m);
    const double below = level - a;
    // When a exceeds the level, the lower side would take the log of a negative number, so only
    // the upper shift counts.
    if (below < 0)
        return up;
    // A level of exactly a drops to minus infinity decibels on the lower side, so the band is
    // unbounded.
    if (below == 0)
        return HUGE_VAL;
    return std::fmax(up, std::fabs(20 * std::log10(below) - m));
}

double Magnitude(const Value& v)
{
    // Real values give their signed value, complex ones their modulus, every other type 1.
    switch (v.GetParameterType()) {
    case ValueBase::kReal:
        return v.GetReal();
    case ValueBase::kComplex:
        return std::sqrt(v.GetReal() * v.GetReal() + v.GetImag() * v.GetImag());
    default:
        return 1;
    }
}

}  // namespace

// ---------------------------------------------------------------- leaves

bool CKestroParameterDefinitionDumpForTest::operator==(const CKestroParameterDefinitionDumpForTest& o) const
{
    return TextStep("ParameterName", m_ParameterName, o.m_ParameterName) &&
           TextStep("ParameterUnits", m_ParameterUnits, o.m_ParameterUnits) &&
           FlagStep("Input flag", m_IsInput, o.m_IsInput);
}

bool CKestroParameterValueDumpForTest::operator==(const CKestroParameterValueDumpForTest& o) const
{
    // Names and types must agree before any tolerance is worked out; the type message prints the
    // enum values as integers.
    if (!TextStep("ParameterName", m_ParameterName, o.m_ParameterName) ||
        !IntStep("ParameterType", m_ParameterValue.GetParameterType(), o.m_ParameterValue.GetParameterType()))
        return false;
    double defRel = 0, defAbs = 0;
    Root::GetTolerance(defRel, defAbs);
    // Only the left record's own tolerances count.
    const bool decibel = m_AbsToleranceAbsent && m_ParameterName.Match("dB*");
    const double dbTol = decibel ? DecibelTolerance(Magnitude(m_ParameterValue), defAbs) : 0;
    // Absolute tolerance: the record's own if present, else the decibel band, else the default.
    const double absTol = !m_AbsToleranceAbsent ? m_AbsTolerance : decibel ? dbTol : defAbs;
    // Relative tolerance: the record's own if present, else a thousandth of the decibel band, else
    // the default; a real dB value of 0 with default 1e-3 gets AbsTol about 0.00869 and RelTol
    // about 8.69e-6.
    const double relTol = !m_RelToleranceAbsent ? m_RelTolerance : decibel ? 0.001 * dbTol : defRel;
    const Value& l = m_ParameterValue;
    const Value& r = o.m_ParameterValue;
    switch (l.GetParameterType()) {
    case ValueBase::kReal:
        if (Close(l.GetReal(), r.GetReal(), absTol, relTol))
            return true;
        Root::SetErrorMessage(AString::Formatted("ParameterValue: %f != %f. (RelTol=%f, AbsTol=%f)", l.GetReal(),
                                                 r.GetReal(), relTol, absTol));
        return false;
    case ValueBase::kComplex:
        // Both parts must be close under the same tolerances; the modulus only sets the decibel
        // band.
        if (Close(l.GetReal(), r.GetReal(), absTol, relTol) && Close(l.GetImag(), r.GetImag(), absTol, relTol))
            return true;
        Root::SetErrorMessage(AString::Formatted("ParameterValue: %f+%fi != %f+%fi. (RelTol=%f, AbsTol=%f)",
                                                 l.GetReal(), l.GetImag(), r.GetReal(), r.GetImag(), relTol, absTol));
        return false;
    // Other value types compare equal once their types match.
    default:
        return true;
    }
}

bool CKestroQBCellStateDumpForTest::operator==(const CKestroQBCellStateDumpForTest& o) const
{
    // Sets no message of its own: the system's context line tells the cell.
    return SameNoCase(m_CellName, o.m_CellName) && SameNoCase(m_CellState, o.m_CellState);
}

bool CKestroSolutionDumpForTest::operator==(const CKestroSolutionDumpForTest& o) const
{
    return TextStep("SolutionName", m_SolutionName, o.m_SolutionName) &&
           IntStep("NumSolutionVariation", m_NumSolutionVariation, o.m_NumSolutionVariation) &&
           IntStep("NumValidSolutionVariation", m_NumValidSolutionVariation, o.m_NumValidSolutionVariation);
}

bool CKestroReportDumpForTest::operator==(const CKestroReportDumpForTest& o) const
{
    // Report names are the only texts here compared with case.
    return TextStep("ReportName", m_ReportName, o.m_ReportName, true) &&
           IntStep("NumTraces", m_NumTraces, o.m_NumTraces);
}

// ---------------------------------------------------------------- setups and design points

bool CVarisweepVXSetupsDumpForTest::IsParameterVecSame(const std::vector<CKestroParameterDefinitionDumpForTest>& left,
                                                       const std::vector<CKestroParameterDefinitionDumpForTest>& right)
{
    // Static, so the project's IsSameVXSetup can call it without an instance.
    return DefinitionVecSame(left, right);
}

bool CQBVXSetupDefinition::IsParameterVecSame(const std::vector<CKestroParameterDefinitionDumpForTest>& left,
                                              const std::vector<CKestroParameterDefinitionDumpForTest>& right) const
{
    return DefinitionVecSame(left, right);
}

bool CQBVXDesignPointDumpForTest::IsParameterVecSame(const std::vector<CKestroParameterValueDumpForTest>& left,
                                                     const std::vector<CKestroParameterValueDumpForTest>& right) const
{
    // A size mismatch returns false silently; the design point's own count step reports the sizes.
    if (left.size() != right.size())
        return false;
    return MatchByName(left, right, kValueParams);
}

bool CVarisweepVXSetupsDumpForTest::operator==(const CVarisweepVXSetupsDumpForTest& o) const
{
    // The static function is passed directly; CQBVXSetupDefinition's version is a const member and
    // goes through a lambda.
    return CompareSetups(*this, o, IsParameterVecSame);
}

bool CQBVXSetupDefinition::operator==(const CQBVXSetupDefinition& o) const
{
    return CompareSetups(*this, o, [this](const auto& l, const auto& r) { return IsParameterVecSame(l, r); });
}

// Compared by flag, count and parameters only; the system pairs design points without names.
bool CQBVXDesignPointDumpForTest::operator==(const CQBVXDesignPointDumpForTest& o) const
{
    // The design-point name takes no part.
    return FlagStep("UpToDateate flag", m_UpToDate, o.m_UpToDate) &&
           IntStep("number of KestroParameterValueDumpForTest", static_cast<long long>(m_Parameters.size()),
                   static_cast<long long>(o.m_Parameters.size())) &&
           IsParameterVecSame(m_Parameters, o.m_Parameters);
}

// ---------------------------------------------------------------- design

namespace {
// Unlike the other contexts this one has no colon or line break, so the solution's step message
// follows the closing parenthesis directly.
const ListTexts kSolutions{"KestroSolutionDumpForTest(SolutionName=%s)",
                           "No identical KestroSolutionDumpForTest(SolutionName=%s)\n", false};
const ListTexts kReports{"KestroReportDumpForTest(ReportName=%s):\n\t",
                         "No identical KestroReportDumpForTest(ReportName=%s)\n", false};
// A design's setups report an unmatched name with the No identical line alone; kSystemSetups uses
// the same texts but appends the earlier message.
const ListTexts kDesignSetups{"VarisweepVXSetupDumpForTest(VXSetupName=%s):\n\t",
                              "No identical VarisweepVXSetupDumpForTest(VXSetupName=%s)\n", true};
const ListTexts kSystemSetups{"VarisweepVXSetupDumpForTest(VXSetupName=%s):\n\t",
                              "No identical VarisweepVXSetupDumpForTest(VXSetupName=%s)\n", false};
const ListTexts kDefinitions{"QBVXSetupDefinition(VXSetupName=%s):\n\t",
                             "No identical QBVXSetupDefinition(VXSetupName=%s)\n", false};
const ListTexts kCells{"KestroQBCellStateDumpForTest(CellName=%s):\n\t",
                       "No identical KestroQBCellStateDumpForTest(CellName=%s)\n", false};
const ListTexts kDesigns{"KestroDesignDumpForTest(InternalDesignName=%s):\n\t",
                         "No identical KestroDesignDumpForTest(InternalDesignName=%s)\n", false};
const ListTexts kSystems{"KestroQBSystemDumpForTest(SystemName=%s):\n\t",
                         "No identical KestroQBSystemDumpForTest(SystemName=%s)\n", false};
}  // namespace

// The Num fields are stored counts, compared as numbers before each list, not the sizes of the
// lists themselves.
bool CKestroDesignDumpForTest::operator==(const CKestroDesignDumpForTest& o) const
{
    // The host system id takes no part.
    return TextStep("InternalDesignName", m_InternalDesignName, o.m_InternalDesignName) &&
           TextStep("DesignType", m_DesignType, o.m_DesignType) &&
           FlagStep("IsSolved flag", m_IsSolved, o.m_IsSolved) &&
           IntStep("NumSolutions", m_NumSolutions, o.m_NumSolutions) &&
           MatchByName(m_Solutions, o.m_Solutions, kSolutions) &&
           IntStep("NumReports", m_NumReports, o.m_NumReports) &&
           MatchByName(m_Reports, o.m_Reports, kReports) &&
           IntStep("NumVXSetups", m_NumVXSetups, o.m_NumVXSetups) &&
           MatchByName(m_VXSetups, o.m_VXSetups, kDesignSetups);
}

// Valid only with a non-empty system ID; reason is written only on failure.
bool CKestroDesignDumpForTest::IsDataValid(AString& reason) const
{
    if (!m_QBSystemID.empty())
        return true;
    reason = "Invalid system ID";
    return false;
}

// ---------------------------------------------------------------- project

bool CKestroProjectDumpForTest::operator==(const CKestroProjectDumpForTest& o) const
{
    if (!TextStep("ProjectDisplayName", m_ProjectDisplayName, o.m_ProjectDisplayName) ||
        !IntStep("NumTopLevelDesignInstance", m_NumTopLevelDesignInstance, o.m_NumTopLevelDesignInstance))
        return false;
    // Sizes are unsigned: the difference is taken without wrap-around. A
    // large difference only warns.
    const uint32_t l = m_ResultFolderSize, r = o.m_ResultFolderSize;
    // Both sizes zero skip the ratio, which would be 0/0.
    if (l != 0 || r != 0) {
        // Difference over the larger size: l = 100 and r = 115 give 15/115, about 0.13, which
        // exceeds 0.1.
        const double ratio = static_cast<double>(l > r ? l - r : r - l) / static_cast<double>(l > r ? l : r);
        // Only a warning: the comparison goes on, a later failing step overwrites the message, and
        // when all later steps pass the result is true with the message left set.
        if (ratio > 0.1)
            Root::SetErrorMessage(">10% Different ResultFolderSizes");
    }
    return IntStep("number of KestroDesignDumpForTest", static_cast<long long>(m_Designs.size()),
                   static_cast<long long>(o.m_Designs.size())) &&
           MatchByName(m_Designs, o.m_Designs, kDesigns);
}

bool CKestroProjectDumpForTest::IsDataValid(AString& reason) const
{
    // Each name is checked before it is added, so the second design with a name already seen
    // fails; the first failing design's reason is returned.
    LocalNameServer names;
    for (const CKestroDesignDumpForTest& d : m_Designs) {
        if (!d.IsDataValid(reason))
            return false;
        if (!names.IsNameUnique(d.GetInternalDesignName())) {
            reason = "Internal design name is not unique";
            return false;
        }
        names.AddName(d.GetInternalDesignName());
    }
    return true;
}

bool CKestroProjectDumpForTest::MatchedSystemID(const AString& systemId) const
{
    // True when any design's system ID equals systemId, ignoring case; false for a project with no
    // designs.
    for (const CKestroDesignDumpForTest& d : m_Designs)
        if (SameNoCase(d.GetQBSystemID(), systemId))
            return true;
    return false;
}

// Accepts every name.
bool CKestroProjectDumpForTest::MatchedSystemName(const AString&) const { return true; }

bool CKestroProjectDumpForTest::MatchedVXSetups(const AString& systemId,
                                                const std::vector<CQBVXSetupDefinition>& definitions) const
{
    // Only the first design with that system ID is compared.
    const CKestroDesignDumpForTest* design = nullptr;
    for (const CKestroDesignDumpForTest& d : m_Designs) {
        if (SameNoCase(d.GetQBSystemID(), systemId)) {
            design = &d;
            break;
        }
    }
    // A missing design or a different number of setups fails at once.
    if (!design || design->VXSetups().size() != definitions.size())
        return false;
    for (const CVarisweepVXSetupsDumpForTest& setup : design->VXSetups()) {
        bool found = false;
        for (const CQBVXSetupDefinition& def : definitions) {
            // Each setup must find a definition of the same name and agree with every definition
            // of that name.
            if (!SameNoCase(setup.GetVXSetupName(), def.GetVXSetupName()))
                continue;
            if (!IsSameVXSetup(setup, def))
                return false;
            found = true;
        }
        if (!found)
            return false;
    }
    return true;
}

bool CKestroProjectDumpForTest::IsSameVXSetup(const CVarisweepVXSetupsDumpForTest& setup,
                                              const CQBVXSetupDefinition& definition) const
{
    return SameNoCase(setup.GetVXSetupName(), definition.GetVXSetupName()) &&
           CVarisweepVXSetupsDumpForTest::IsParameterVecSame(setup.Parameters(), definition.Parameters());
}

bool CKestroProjectDumpForTest::IsProjectPathSame(const AString& a, const AString& b) const
{
    AString left(a), right(b);
    // Five GetBackSubPath calls on local strings built from a and b must give equal results; a and
    // b themselves are const and stay untouched.
    for (int i = 0; i < 5; ++i)
        if (CFileUtilities::GetBackSubPath(left) != CFileUtilities::GetBackSubPath(right))
            return false;
    return true;
}

// ---------------------------------------------------------------- system and root

bool CKestroQBSystemDumpForTest::operator==(const CKestroQBSystemDumpForTest& o) const
{
    // The system id and the project-omitted flag take no part.
    if (!TextStep("SystemName", m_SystemName, o.m_SystemName) ||
        !TextStep("DesktopDesignType", m_DesktopDesignType, o.m_DesktopDesignType) ||
        !TextStep("DesktopProjectName", m_DesktopProjectName, o.m_DesktopProjectName) ||
        !IntStep("NumCells", m_NumCells, o.m_NumCells) || !MatchByName(m_Cells, o.m_Cells, kCells) ||
        !MatchByName(m_QBVXDefinitions, o.m_QBVXDefinitions, kDefinitions))
        return false;
    // No name pairing: each left point needs some right point equal to it, and the first such
    // point ends the search.
    for (const CQBVXDesignPointDumpForTest& l : m_QBVXDesignPoints) {
        bool found = false;
        for (const CQBVXDesignPointDumpForTest& r : o.m_QBVXDesignPoints) {
            if (l == r) {
                found = true;
                break;
            }
        }
        if (!found) {
            // When none matched, the message is the one left by the last right point tried.
            Root::SetErrorMessage("QBVXDesignPointDumpForTest:\n\t" + Root::GetErrorMessage());
            return false;
        }
    }
    if (!MatchByName(m_VXSetups, o.m_VXSetups, kSystemSetups) ||
        !TextStep("CurrentVXSetup", m_CurrentVXSetup, o.m_CurrentVXSetup))
        return false;
    // The desktop project is compared last, and its message gets this prefix.
    if (!(m_Project == o.m_Project)) {
        Root::SetErrorMessage("KestroProjectDumpForTest:\n\t" + Root::GetErrorMessage());
        return false;
    }
    return true;
}

bool CKestroQBSystemDumpForTest::IsDataValid(AString& reason) const
{
    // Checks run in this order, the first failure filling reason: system ID, then the setups of
    // the design with that ID against the host definitions, then the project's own validity.
    if (!m_Project.MatchedSystemID(m_SystemID)) {
        reason = "Quobel System ID doesn't mtach desktop System ID";
        return false;
    }
    if (!m_Project.MatchedVXSetups(m_SystemID, m_QBVXDefinitions)) {
        reason = "Quobel System VX doesn't mtach desktop current VX";
        return false;
    }
    return m_Project.IsDataValid(reason);
}

bool Root::operator==(const Root& o) const
{
    // System counts first, then each left system against the right systems of the same name.
    return IntStep("number of KestroQBSystemDumpForTest", static_cast<long long>(m_Systems.size()),
                   static_cast<long long>(o.m_Systems.size())) &&
           MatchByName(m_Systems, o.m_Systems, kSystems);
}

bool Root::IsDataValid(AString& reason) const
{
    // Stops at the first invalid system, whose reason is kept.
    for (const CKestroQBSystemDumpForTest& s : m_Systems)
        if (!s.IsDataValid(reason))
            return false;
    return true;
}
