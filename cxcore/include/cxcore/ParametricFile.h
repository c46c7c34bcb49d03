#pragma once
// Tab-separated tables of parameter values (design-point and results files):
// splitting a file into cells and a header row into names and units.
#include <vector>

#include "cxcore/AString.h"

class ImportParametricFileHelper {
public:
    typedef std::vector<std::vector<AString>> Table;

    // Reads the file as rows of cells. A line ending (LF or CR LF) ends a
    // row; any byte of `cellDelimiters` other than a line feed ends a cell.
    // Lines starting with '#' (the count line) and blank lines give no row;
    // the empty cells after a row's last delimiters are dropped, empty cells
    // between others are kept. False when the file cannot be read.
    static bool GetParametricTable(const AString& filePath, const AString& cellDelimiters, Table& table);

    // Splits header cells of the form name[unit] with the two brackets of
    // `brackets` (opening, closing). A cell that ends with the closing bracket
    // but holds no opening one, an empty cell and an empty name fail. A
    // bracket at the start, an empty unit or, unless `keepUnknownUnits`, a
    // unit the unit table does not know leave the whole cell as the name and
    // no unit. `names` and `units` are replaced and stay as long as each
    // other; on failure they hold the cells before the bad one.
    static bool GetVarNameAndUnits(const std::vector<AString>& headerCells, const AString& brackets,
                                   bool keepUnknownUnits, std::vector<AString>& names, std::vector<AString>& units);
};
