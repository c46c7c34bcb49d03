/*
 * Writes and reads a tab-separated table of design points. A count line gives how many leading
 * columns are inputs, a header holds names with optional bracketed units, and each row is one line
 * of numbers. Write first checks that every header cell would parse back to the same name and
 * unit, then replaces the file. Read and ReadInVXMode both clear the table, take the count through
 * ReadCount and pass it to ReadTable, which splits the header and the rows into inputs and
 * outputs. FindRow matches rows through IsDataIdentical, a relative-tolerance comparison.
 */
#include "VXSetupResults.h"

#include <cmath>
#include <cstdint>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/ParametricFile.h"
#include "cxcore/Token.h"
#include "cxcore/Value.h"

namespace {

const char kCountKeyword[] = "#NumOfInput";
const char kCellDelimiters[] = "\t\n";

// Seventeen significant digits let every finite double read back to the same bits, e.g. 1.0/3 is
// written as 0.33333333333333331.
AString FormatCell(double v) { return AString::Formatted("%-.17g", v); }

double CellValue(const AString& cell)
{
    // Cells carry no unit of their own; a column's unit lives only in its header cell.
    Value v(Units::kNoUnit);
    v.SetValueText(cell, Units::kNoUnit, false);
    return v.GetDoubleValue();
}

// The header cell of a column as Write puts it.
AString HeaderCell(const AString& name, const AString& unit)
{
    // An empty unit gives the bare name: ("w", "mm") gives "w[mm]", while ("h", "") gives "h".
    return unit.CompareNoCase("") != 0 ? AString(name + "[" + unit + "]") : name;
}

// Why the header cell of (name, unit) would not read back as that name and
// unit; empty when it would.
AString CellProblem(const AString& name, const AString& unit)
{
    const AString cell = HeaderCell(name, unit);
    if (cell.find_first_of("\t\n") != AString::npos)
        return "holds a tab or a line feed";
    std::vector<AString> names, units;
    // Parses the single cell with the same call and bracket set that ReadTable uses on the header,
    // so any name the reader would split or alter is caught before writing.
    if (!ImportParametricFileHelper::GetVarNameAndUnits({cell}, "[]", false, names, units) || names.size() != 1 ||
        names[0] != name || units[0] != unit)
        return "would read back as another name or unit";
    return AString();
}

}  // namespace

bool VXSetupResults::CheckNames(AString& error) const
{
    // `name` refers into m_inputNames or m_outputNames, which outlive the loop; output columns
    // never have a unit.
    struct Column {
        const AString& name;
        AString unit;
    };
    std::vector<Column> columns;
    for (size_t i = 0; i < m_inputNames.size(); ++i)
        columns.push_back({m_inputNames[i], i < m_inputUnits.size() ? m_inputUnits[i] : AString()});
    for (const AString& name : m_outputNames)
        columns.push_back({name, AString()});
    for (const Column& c : columns) {
        const AString problem = CellProblem(c.name, c.unit);
        if (!problem.empty()) {
            error = AString::Formatted("The column \"%s\" %s.", HeaderCell(c.name, c.unit).c_str(), problem.c_str());
            return false;
        }
    }
    // The table reader skips every line that starts with "#".
    if (!columns.empty() && HeaderCell(columns[0].name, columns[0].unit).StartsWith("#")) {
        error = AString::Formatted("The first column \"%s\" starts with \"#\".",
                                   HeaderCell(columns[0].name, columns[0].unit).c_str());
        return false;
    }
    return true;
}

bool VXSetupResults::Write() const
{
    AString error;
    const bool written = Write(error);
    // Write(error) sets a reason on each of its false returns, so the log always has one.
    if (!written && !error.empty())
        VadUvazo(1, "*Error: VXSetupResults::Write %s: %s\n", m_filePath.c_str(), error.c_str());
    return written;
}

bool VXSetupResults::Write(AString& error) const
{
    // What Write writes must read back exactly: a name the file cannot carry
    // would lose or change a column, or turn the first design point into
    // the header.
    if (!CheckNames(error))
        return false;
    // The file is opened only after CheckNames passes, so a rejected table leaves the old file in
    // place.
    io::CToken_ostream out(m_filePath, io::CToken_ostream::kReplace);
    if (out.fail()) {
        error = "The file cannot be opened for writing.";
        return false;
    }
    out.Format(false);
    // The count is the number of input names; Read uses it to split the header into inputs and
    // outputs.
    out << kCountKeyword << "\t" << AString(std::to_string(m_inputNames.size()));
    out.NewLine();
    for (size_t i = 0; i < m_inputNames.size(); ++i) {
        out << m_inputNames[i];
        const AString unit = i < m_inputUnits.size() ? m_inputUnits[i] : AString();
        if (unit.CompareNoCase("") != 0)
            out << "[" << unit << "]";
        // Every cell, the last included, is followed by a tab.
        out << "\t";
    }
    for (const AString& name : m_outputNames)
        out << name << "\t";
    out.NewLine();
    for (const Row& row : m_resultContent) {
        // Each row needs exactly one value per input and output column, or it would not read back
        // into the same split.
        if (row.first.size() != m_inputNames.size() || row.second.size() != m_outputNames.size())
            KES_ASSERT_IMPL("!\"incompatible data\"");
        for (double v : row.first)
            out << FormatCell(v) << "\t";
        for (double v : row.second)
            out << FormatCell(v) << "\t";
        out.NewLine();
    }
    // The close finishes the file: a full disk or a size limit shows there.
    if (out.Close())
        return true;
    error = "The file could not be written completely.";
    return false;
}

VXSetupResults::CountLine VXSetupResults::ReadCount(long long& count) const
{
    io::CToken_istream in(m_filePath, io::CDelimiter_grammar("()=[]"), 1);
    if (!in.SkipToKeyword(kCountKeyword))
        return CountLine::kMissing;
    AString keyword;
    in >> keyword;
    long long n = -1;
    in >> n;
    if (in.fail())
        return CountLine::kUnreadable;
    count = n;
    return CountLine::kFound;
}

bool VXSetupResults::ReadTable(long long numInputs)
{
    ImportParametricFileHelper::Table table;
    if (!ImportParametricFileHelper::GetParametricTable(m_filePath, kCellDelimiters, table))
        return false;
    // Without rows there is no header: only a table of no inputs is sound.
    if (table.empty())
        return numInputs <= 0;
    // Units only where the unit table knows them.
    std::vector<AString> names, units;
    // A unit count that differs from the name count means a header that could not be paired up.
    if (!ImportParametricFileHelper::GetVarNameAndUnits(table[0], "[]", false, names, units) ||
        units.size() != names.size())
        return false;
    // kEveryColumn turns every header cell into an input.
    if (numInputs < 0)
        numInputs = static_cast<long long>(names.size());
    // numInputs is no longer negative here, so the unsigned cast is exact; a count of 3 against a
    // 2-cell header fails.
    if (static_cast<unsigned long long>(numInputs) > names.size())
        return false;
    const size_t nIn = static_cast<size_t>(numInputs);
    m_inputNames.assign(names.begin(), names.begin() + nIn);
    m_inputUnits.assign(units.begin(), units.begin() + nIn);
    // E.g. a header "w[mm]", "h", "loss", "gain" with count 2 gives inputs w and h with units "mm"
    // and "", and outputs loss and gain.
    m_outputNames.assign(names.begin() + nIn, names.end());
    for (size_t r = 1; r < table.size(); ++r) {
        const std::vector<AString>& cells = table[r];
        // A row shorter than the inputs stops the read, and earlier rows are kept; cells beyond
        // the header's width still land in the outputs.
        if (cells.size() < nIn)
            return false;
        Row row;
        for (size_t c = 0; c < cells.size(); ++c)
            (c < nIn ? row.first : row.second).push_back(CellValue(cells[c]));
        m_resultContent.push_back(std::move(row));
    }
    return true;
}

void VXSetupResults::ClearTable()
{
    m_inputNames.clear();
    m_inputUnits.clear();
    m_outputNames.clear();
    m_resultContent.clear();
}

bool VXSetupResults::Read()
{
    ClearTable();
    // m_numInputs stays -1 whenever the count is missing or out of range.
    m_numInputs = -1;
    long long count = -1;
    // The upper bound keeps the cast to int below in range.
    if (ReadCount(count) != CountLine::kFound || count < 0 || count > INT32_MAX) {
        KES_ASSERT_IMPL("!\"missing number of inputs!\"");
        return false;
    }
    m_numInputs = static_cast<int>(count);
    return ReadTable(count);
}

bool VXSetupResults::ReadInVXMode()
{
    ClearTable();
    long long count = -1;
    switch (ReadCount(count)) {
    case CountLine::kUnreadable:
        return false;
    case CountLine::kFound:
        // Read as unsigned: a sign makes it unreadable.
        if (count < 0)
            return false;
        return ReadTable(count);
    case CountLine::kMissing:
        break;
    }
    // With no count line, every header cell becomes an input and there are no output names.
    return ReadTable(kEveryColumn);
}

bool VXSetupResults::IsDataIdentical(const std::vector<double>& a, const std::vector<double>& b) const
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        if (std::isfinite(x) && std::isfinite(y)) {
            // Two zeros, of either sign, count as equal.
            if (std::fabs(x) <= 0 && std::fabs(y) <= 0)
                continue;
            // The tolerance is 1e-14 of the larger magnitude: 1.0 and 1.0+1e-15 match (a
            // difference of 1e-15 is at most 1e-14), but 1e-300 and 2e-300 do not.
            if (std::fabs(x - y) <= 1e-14 * std::fmax(std::fabs(x), std::fabs(y)))
                continue;
            return false;
        }
        // An infinity matches only the same infinity, and a NaN matches nothing, not even another
        // NaN.
        if (!(x == y))
            return false;
    }
    return true;
}

bool VXSetupResults::FindRow(std::vector<double>& outputs, const std::vector<double>& inputs) const
{
    for (const Row& row : m_resultContent) {
        if (IsDataIdentical(row.first, inputs)) {
            outputs = row.second;
            return true;
        }
    }
    return false;
}

void VXSetupResults::GetInputsForRow(std::vector<double>& inputs, unsigned long rowIndex) const
{
    // An out-of-range index asserts and leaves `inputs` untouched.
    if (!KES_ASSERT(rowIndex < m_resultContent.size()))
        return;
    inputs = m_resultContent[rowIndex].first;
}

bool VXSetupResults::GetOutputFromFirstRow(std::vector<double>& outputs) const
{
    // Always true; an empty table yields empty outputs.
    outputs.clear();
    if (!m_resultContent.empty())
        outputs = m_resultContent.front().second;
    return true;
}
