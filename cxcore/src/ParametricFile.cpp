/*
 * Reads delimited text files into a table of rows of cells and splits header cells into variable
 * names and units. The table reader skips blank and '#' lines and drops trailing empty cells; the
 * header parser then takes apart a cell such as "Length [mm]" using a two-character bracket pair.
 */
#include "cxcore/ParametricFile.h"

#include "cxcore/Token.h"
#include "cxcore/Value.h"

bool ImportParametricFileHelper::GetParametricTable(const AString& filePath, const AString& cellDelimiters,
                                                    Table& table)
{
    table.clear();
    // The whole file is read through the stream's buffer; a failed open is the only case that
    // returns false.
    io::CToken_istream in(filePath, 1);
    if (!in.is_open())
        return false;
    const AString& text = in.Buffer();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == AString::npos)
            end = text.size();
        AString line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<AString> row;
        size_t start = 0;
        for (size_t i = 0; i <= line.size(); ++i) {
            // Each delimiter character ends a cell, so with "," the line "a,b,," gives "a", "b",
            // "", "", and the trailing blank cells are dropped below.
            if (i == line.size() || (line[i] != '\n' && cellDelimiters.find(line[i]) != AString::npos)) {
                row.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        }
        while (!row.empty() && AString(row.back()).Trim().empty())
            row.pop_back();
        if (!row.empty())
            table.push_back(std::move(row));
    }
    return true;
}

bool ImportParametricFileHelper::GetVarNameAndUnits(const std::vector<AString>& headerCells, const AString& brackets,
                                                    bool keepUnknownUnits, std::vector<AString>& names,
                                                    std::vector<AString>& units)
{
    names.clear();
    units.clear();
    if (brackets.size() != 2)
        return false;
    for (const AString& raw : headerCells) {
        AString cell(raw);
        cell.Trim();
        if (cell.empty())
            return false;
        AString name = cell, unit;
        // Example with "[]": "Length [mm]" gives name "Length" and unit "mm" when mm is a known
        // unit or unknown units are kept; otherwise the whole cell stays the name.
        if (cell.back() == brackets[1]) {
            const size_t open = cell.rfind(brackets[0]);
            if (open == AString::npos)
                return false;
            // A cell that starts with the opening bracket, such as "[mm]", keeps all of it as the
            // name.
            if (open > 0) {
                AString candidate = cell.Mid(open + 1, cell.size() - open - 2);
                candidate.Trim();
                const bool known = Units::GetFullUnitType(candidate, Units::kAnyUnitClass) != Units::kNoUnit;
                if (!candidate.empty() && (known || keepUnknownUnits)) {
                    unit = candidate;
                    name = cell.Left(open);
                }
            }
        }
        name.Trim();
        if (name.empty())
            return false;
        names.push_back(name);
        units.push_back(unit);
    }
    return true;
}
