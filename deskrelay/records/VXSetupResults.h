#pragma once
// The table of design points of one design-exploration setup, as the
// desktop leaves it in its tab-separated results file (and as the host
// writes its design-points file):
//   #NumOfInput<TAB><count>
//   <name>[<unit>]<TAB>...<output name><TAB>
//   <value><TAB>...          one line per row, values as "%-.17g"
#include <utility>
#include <vector>

#include "cxcore/AString.h"
#include "DeskrelayExport.h"

class DESKRELAY_API VXSetupResults {
public:
    typedef std::pair<std::vector<double>, std::vector<double>> Row;  // inputs, outputs

    explicit VXSetupResults(const AString& filePath) : m_filePath(filePath) {}

    // Replaces the file with the whole table; false when the file cannot be
    // written completely, or when a name or unit would not read back as it
    // is (the previous file then stays as it was). The second form gives the
    // reason, the first logs it.
    bool Write() const;
    bool Write(AString& error) const;
    // Needs the count line. False on a missing, unreadable or negative count,
    // a count beyond the header, a bad header cell or a data row shorter than
    // the inputs; the rows before a bad one stay.
    bool Read();
    // Like Read, but without a count line every column is an input.
    // `m_numInputs` is left as it was.
    bool ReadInVXMode();

    // First row whose inputs are identical to `inputs`; `outputs` untouched
    // when there is none.
    bool FindRow(std::vector<double>& outputs, const std::vector<double>& inputs) const;
    bool IsDataIdentical(const std::vector<double>& a, const std::vector<double>& b) const;
    void GetInputsForRow(std::vector<double>& inputs, unsigned long rowIndex) const;
    bool GetOutputFromFirstRow(std::vector<double>& outputs) const;

    std::vector<Row> m_resultContent;
    std::vector<AString> m_inputNames;
    std::vector<AString> m_inputUnits;
    std::vector<AString> m_outputNames;
    int m_numInputs = 0;
    AString m_filePath;

private:
    // False, with the reason, when a name or unit would not read back as it
    // is: the cell holds a tab or a line feed, the reader would parse it
    // into another name or unit, or the header line would start with "#".
    bool CheckNames(AString& error) const;
    void ClearTable();  // names, units and rows
    enum class CountLine { kFound, kMissing, kUnreadable };
    // Reads the count line of the file into `count`.
    CountLine ReadCount(long long& count) const;
    // Names, units and rows from the table, with `numInputs` input columns
    // (kEveryColumn: all of them).
    static constexpr long long kEveryColumn = -1;
    bool ReadTable(long long numInputs);
};
