/*
 * Reads and writes the project-data dump records as keyed values plus one sub-block per list
 * element. Each record's DoDataExchange resets its stored result, then exchanges its keys and
 * lists in a fixed order and folds each outcome into that result with KeepLastError. Lists pass
 * through ExchangeList: writing appends sub-blocks via WriteList, and reading runs a reader built
 * on ReadList. Most lists add their elements' codes into an accumulator that becomes the reader's
 * return, while parameter lists write each code straight into the owning record's result. The
 * value[units] setters split a parameter text with SplitValueText.
 */
#include "ProjectDataDump.h"

#include <climits>

#include "cxcore/Assert.h"
#include "DumpElementNames.h"
#include "RecordConventions.h"

using deskrelay::ElementName;
using deskrelay::KeepLastError;

namespace {

// Chooses whether ReadList reads only sub-blocks carrying the element's item name or every
// sub-block of the parent; of the readers here, only the desktop's Varisweep setups use kAnyBlock.
enum class NameFilter { kMatchBlockName, kAnyBlock };

// Reads the sub-blocks of `parent` into new copies of `fresh` appended to
// `list`; hands each element's read code to `fold`.
template <class T, class Fold>
void ReadList(const io::CBlock& parent, std::vector<T>& list, const T& fresh, NameFilter filter, Fold fold)
{
    // The name every matching sub-block must carry, taken once from the template rather than from
    // each new copy.
    const AString itemName = fresh.GetItemName();
    // Walks the parent's items in stored order, so appended elements keep the order of their
    // blocks; plain key items are passed over.
    for (const io::CBlock_item& it : parent) {
        if (!it.IsBlock())
            continue;
        if (filter == NameFilter::kMatchBlockName && it.Block()->Name() != itemName)
            continue;
        // Each element starts as a copy of the template, so any setting the template carries, such
        // as a system's projectOmitted flag, holds for every element read.
        T element(fresh);
        // The read code is folded before the name check below, so an element that is then dropped
        // still counts toward the result.
        fold(element.Read(*it.Block()));
        // An element whose name is empty after reading is not kept. `list` is never cleared, so
        // entries held before the read stay ahead of the new ones.
        if (!ElementName(element).empty())
            list.push_back(element);
    }
}

// Lists whose element codes add up in a read-error accumulator.
template <class T>
io::ReadError ReadAccumulated(const io::CBlock& parent, std::vector<T>& list, const T& fresh)
{
    // Starts at no error and adds each element's code, so a parent with no matching sub-blocks
    // reads as no error.
    io::CReadError total;
    ReadList(parent, list, fresh, NameFilter::kMatchBlockName, [&](io::ReadError r) { total += r; });
    return total;
}

// Parameter lists: an element's non-zero code becomes the owner's stored
// result at once, and the list reader itself reports success.
template <class T>
io::ReadError ReadIntoOwner(const io::CBlock& parent, std::vector<T>& list, NameFilter filter, io::ReadError& owner)
{
    // Each element's code goes straight into the owner's stored result. The owner's DoDataExchange
    // resets that result before it calls its reader; a reader called on its own writes into
    // whatever result the owner already holds.
    ReadList(parent, list, T(), filter, [&](io::ReadError r) { KeepLastError(owner, r); });
    // The owner's result already carries the element codes, so the list reader itself reports
    // nothing more.
    return io::kNoError;
}

// Writes each element into a new sub-block named by its item name and appends it to `parent`. An
// empty list writes nothing, and the answer is always true.
template <class T>
bool WriteList(io::CBlock& parent, const std::vector<T>& list)
{
    for (const T& element : list) {
        io::CBlock b(element.GetItemName());
        element.Write(b);
        parent.AddBlock(std::move(b));
    }
    return true;
}

// Exchanges a list in place of its sub-blocks: writing appends them, reading
// runs the list's reader.
template <class Reader, class Writer>
io::ReadError ExchangeList(io::CBlock& block, bool isRead, Reader read, Writer write)
{
    // The owner's keys and the list's sub-blocks sit in the same block; readers get it as const.
    if (isRead)
        return read(static_cast<const io::CBlock&>(block));
    // The writer's bool is ignored, so writing a list always reports no error.
    write(block);
    return io::kNoError;
}

// Exchanges one keyed value and folds its code into `result`; every record uses this for its
// scalar fields.
template <class T>
void Exchange(io::ReadError& result, io::CBlock& block, bool isRead, const char* key, T& member)
{
    KeepLastError(result, io::DoDataExchange(block, isRead, key, member));
}

// Splits value[units] at either bracket, keeping empty pieces so that the
// pieces stand where they stood in the text.
std::vector<AString> SplitValueText(const AString& text)
{
    // For "5[mm]" the pieces are "5" and "mm"; for "[mm]" they are "" and "mm"; for "5" just "5";
    // for "5[][mm]" they are "5", "" and "mm".
    std::vector<AString> pieces;
    AString piece;
    for (char c : text) {
        if (c == '[' || c == ']') {
            pieces.push_back(piece);
            piece.clear();
        } else {
            piece += c;
        }
    }
    // The text after the last bracket is always pushed, which leaves an empty piece when the text
    // ends in ']'.
    pieces.push_back(piece);
    // Trailing empty pieces are trimmed: "5[mm]" loses the piece after ']', and an empty text
    // yields no pieces at all.
    while (!pieces.empty() && pieces.back().empty())
        pieces.pop_back();
    return pieces;
}

}  // namespace

// ---------------------------------------------------------------- parameters

io::ReadError CKestroParameterDefinitionDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Resetting first keeps the code of an earlier exchange out of this one's result.
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "Input", m_IsInput);
    Exchange(m_ReadError, block, isRead, "ParameterName", m_ParameterName);
    Exchange(m_ReadError, block, isRead, "ParameterUnits", m_ParameterUnits);
    return m_ReadError;
}

void CKestroParameterDefinitionDumpForTest::SetParameterValue(const AString& valueText)
{
    const std::vector<AString> pieces = SplitValueText(valueText);
    // Pieces from index 1 on hold the units, and the first non-empty one wins, so "5[mm]" and
    // "5[][mm]" both set "mm". A text with no units piece, such as "5", leaves the held units
    // unchanged.
    for (size_t i = 1; i < pieces.size(); ++i) {
        if (!pieces[i].empty()) {
            m_ParameterUnits = pieces[i];
            return;
        }
    }
}

io::ReadError CKestroParameterValueDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "ParameterName", m_ParameterName);
    Exchange(m_ReadError, block, isRead, "ParameterValue", m_ParameterValue);
    if (isRead) {
        // Tolerances are optional and never change the result.
        if (io::DoDataExchange(block, true, "AbsTolerance", m_AbsTolerance) != io::kMissingElement)
            m_AbsToleranceAbsent = false;
        if (io::DoDataExchange(block, true, "RelTolerance", m_RelTolerance) != io::kMissingElement)
            m_RelToleranceAbsent = false;
    }
    return m_ReadError;
}

void CKestroParameterValueDumpForTest::SetParameterValue(const AString& valueText)
{
    const std::vector<AString> pieces = SplitValueText(valueText);
    // Only the first piece is used, and it is read without units. For "[mm]" that piece is the
    // empty text; for an empty text there is no piece, and the held value stays as it was.
    if (!pieces.empty())
        m_ParameterValue.SetValueText(pieces[0], Units::kNoUnit, false);
}

// ---------------------------------------------------------------- small records

io::ReadError CKestroQBCellStateDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "CellName", m_CellName);
    Exchange(m_ReadError, block, isRead, "CellState", m_CellState);
    return m_ReadError;
}

io::ReadError CKestroSolutionDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "SolutionName", m_SolutionName);
    Exchange(m_ReadError, block, isRead, "NumSolutionVariation", m_NumSolutionVariation);
    Exchange(m_ReadError, block, isRead, "NumValidSolutionVariation", m_NumValidSolutionVariation);
    return m_ReadError;
}

io::ReadError CKestroReportDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "ReportName", m_ReportName);
    Exchange(m_ReadError, block, isRead, "NumTraces", m_NumTraces);
    return m_ReadError;
}

// ---------------------------------------------------------------- setups and design points

io::ReadError CDumpVXSetupParameters::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "VXSetupName", m_VXSetupName);
    // The subclass's ReadParameters writes the element codes into m_ReadError itself, so the
    // no-error return of this exchange adds nothing on reading.
    KeepLastError(m_ReadError, ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadParameters(b); },
                                            [&](io::CBlock& b) { return WriteParameters(b); }));
    return m_ReadError;
}

bool CDumpVXSetupParameters::WriteParameters(io::CBlock& block) const { return WriteList(block, m_Parameters); }

io::ReadError CQBVXSetupDefinition::ReadParameters(const io::CBlock& block)
{
    // Reads only sub-blocks named as parameter definitions; any other sub-block of a host
    // definition is ignored.
    return ReadIntoOwner(block, m_Parameters, NameFilter::kMatchBlockName, m_ReadError);
}

io::ReadError CQBVXDesignPointDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "QBDesignPoint", m_DesignPointName);
    Exchange(m_ReadError, block, isRead, "UpToDate", m_UpToDate);
    KeepLastError(m_ReadError, ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadParameters(b); },
                                            [&](io::CBlock& b) { return WriteParameters(b); }));
    return m_ReadError;
}

io::ReadError CQBVXDesignPointDumpForTest::ReadParameters(const io::CBlock& block)
{
    return ReadIntoOwner(block, m_Parameters, NameFilter::kMatchBlockName, m_ReadError);
}

bool CQBVXDesignPointDumpForTest::WriteParameters(io::CBlock& block) const { return WriteList(block, m_Parameters); }

io::ReadError CVarisweepVXSetupsDumpForTest::ReadParameters(const io::CBlock& block)
{
    // Reads every sub-block of the setup's block as a parameter definition and drops only those
    // whose name comes out empty.
    return ReadIntoOwner(block, m_Parameters, NameFilter::kAnyBlock, m_ReadError);
}

void CVarisweepVXSetupsDumpForTest::AddParameter(const CKestroParameterDefinitionDumpForTest& p)
{
    // Linear scan that ignores case: "Freq" and "FREQ" count as the same name, and the first one
    // added is the one kept.
    for (const CKestroParameterDefinitionDumpForTest& held : m_Parameters)
        if (held.GetParameterName().CompareNoCase(p.GetParameterName()) == 0)
            return;
    m_Parameters.push_back(p);
}

// ---------------------------------------------------------------- design and project

io::ReadError CKestroDesignDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "InternalDesignName", m_InternalDesignName);
    Exchange(m_ReadError, block, isRead, "QBSystemID", m_QBSystemID);
    Exchange(m_ReadError, block, isRead, "DesignType", m_DesignType);
    Exchange(m_ReadError, block, isRead, "IsSolved", m_IsSolved);
    // Each count is its own key, exchanged just before its list; reading never checks that a count
    // matches the number of elements read.
    Exchange(m_ReadError, block, isRead, "NumSolutions", m_NumSolutions);
    // The three lists share this block and are told apart only by their sub-block names, so each
    // reader must keep its name filter.
    KeepLastError(m_ReadError, ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadSolutions(b); },
                                            [&](io::CBlock& b) { return WriteSolutions(b); }));
    Exchange(m_ReadError, block, isRead, "NumReports", m_NumReports);
    KeepLastError(m_ReadError, ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadReports(b); },
                                            [&](io::CBlock& b) { return WriteReports(b); }));
    Exchange(m_ReadError, block, isRead, "NumVXSetups", m_NumVXSetups);
    KeepLastError(m_ReadError, ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadVXSetups(b); },
                                            [&](io::CBlock& b) { return WriteVXSetups(b); }));
    return m_ReadError;
}

io::ReadError CKestroDesignDumpForTest::ReadSolutions(const io::CBlock& block)
{
    return ReadAccumulated(block, m_Solutions, CKestroSolutionDumpForTest());
}
bool CKestroDesignDumpForTest::WriteSolutions(io::CBlock& block) const { return WriteList(block, m_Solutions); }
io::ReadError CKestroDesignDumpForTest::ReadReports(const io::CBlock& block)
{
    return ReadAccumulated(block, m_Reports, CKestroReportDumpForTest());
}
bool CKestroDesignDumpForTest::WriteReports(io::CBlock& block) const { return WriteList(block, m_Reports); }
io::ReadError CKestroDesignDumpForTest::ReadVXSetups(const io::CBlock& block)
{
    return ReadAccumulated(block, m_VXSetups, CVarisweepVXSetupsDumpForTest());
}
bool CKestroDesignDumpForTest::WriteVXSetups(io::CBlock& block) const { return WriteList(block, m_VXSetups); }

io::ReadError CKestroProjectDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "ProjectDisplayName", m_ProjectDisplayName);
    Exchange(m_ReadError, block, isRead, "NumTopLevelDesignInstance", m_NumTopLevelDesignInstance);
    // A design that fails to read is not the project's failure.
    ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadData(b); },
                 [&](io::CBlock& b) { return WriteData(b); });
    // The member is exchanged through an unsigned copy that is copied back, so on a write the
    // member keeps its value.
    unsigned size = m_ResultFolderSize;
    Exchange(m_ReadError, block, isRead, "ResultFolderSize", size);
    m_ResultFolderSize = size;
    return m_ReadError;
}

io::ReadError CKestroProjectDumpForTest::ReadData(const io::CBlock& block)
{
    // Design codes are summed here, but the project's DoDataExchange discards this return.
    return ReadAccumulated(block, m_Designs, CKestroDesignDumpForTest());
}
bool CKestroProjectDumpForTest::WriteData(io::CBlock& block) const { return WriteList(block, m_Designs); }

// ---------------------------------------------------------------- system and root

io::ReadError CKestroQBSystemDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    Exchange(m_ReadError, block, isRead, "SystemName", m_SystemName);
    Exchange(m_ReadError, block, isRead, "DesktopDesignType", m_DesktopDesignType);
    Exchange(m_ReadError, block, isRead, "SystemID", m_SystemID);
    Exchange(m_ReadError, block, isRead, "NumCells", m_NumCells);
    // The cell, definition and design-point sub-blocks share this block with the project's design
    // sub-blocks; only their names keep them apart.
    KeepLastError(m_ReadError, ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadCells(b); },
                                            [&](io::CBlock& b) { return WriteCells(b); }));
    Exchange(m_ReadError, block, isRead, "DesktopProjectName", m_DesktopProjectName);
    KeepLastError(m_ReadError,
                  ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadQBVXDefinitions(b); },
                               [&](io::CBlock& b) { return WriteQBVXDefinitions(b); }));
    KeepLastError(m_ReadError,
                  ExchangeList(block, isRead, [&](const io::CBlock& b) { return ReadQBVXDesignPoints(b); },
                               [&](io::CBlock& b) { return WriteQBVXDesignPoints(b); }));
    // Read or written after every list, so the project's keys come last in the system's block.
    Exchange(m_ReadError, block, isRead, "CurrentVXSetup", m_CurrentVXSetup);
    // The project's keys sit among the system's own.
    if (!m_ProjectOmitted)
        KeepLastError(m_ReadError, m_Project.DoDataExchange(block, isRead));
    return m_ReadError;
}

io::ReadError CKestroQBSystemDumpForTest::ReadCells(const io::CBlock& block)
{
    return ReadAccumulated(block, m_Cells, CKestroQBCellStateDumpForTest());
}
bool CKestroQBSystemDumpForTest::WriteCells(io::CBlock& block) const { return WriteList(block, m_Cells); }
io::ReadError CKestroQBSystemDumpForTest::ReadQBVXDefinitions(const io::CBlock& block)
{
    return ReadAccumulated(block, m_QBVXDefinitions, CQBVXSetupDefinition());
}
bool CKestroQBSystemDumpForTest::WriteQBVXDefinitions(io::CBlock& block) const
{
    return WriteList(block, m_QBVXDefinitions);
}
io::ReadError CKestroQBSystemDumpForTest::ReadQBVXDesignPoints(const io::CBlock& block)
{
    return ReadAccumulated(block, m_QBVXDesignPoints, CQBVXDesignPointDumpForTest());
}
bool CKestroQBSystemDumpForTest::WriteQBVXDesignPoints(io::CBlock& block) const
{
    return WriteList(block, m_QBVXDesignPoints);
}
// DoDataExchange never calls this pair, so the setups exist in a block only when a caller
// exchanges them itself.
io::ReadError CKestroQBSystemDumpForTest::ReadVXSetups(const io::CBlock& block)
{
    return ReadAccumulated(block, m_VXSetups, CVarisweepVXSetupsDumpForTest());
}
bool CKestroQBSystemDumpForTest::WriteVXSetups(io::CBlock& block) const { return WriteList(block, m_VXSetups); }

io::ReadError CDataIntegrationDataDumpForTest::DoDataExchange(io::CBlock& block, bool isRead)
{
    m_ReadError = io::kNoError;
    // The root has no keys of its own. Writing emits one sub-block per system and reports no error
    // whatever WriteData answers; reading returns the systems' summed codes.
    if (!isRead) {
        WriteData(block);
        return io::kNoError;
    }
    return ReadData(block);
}

io::ReadError CDataIntegrationDataDumpForTest::ReadData(const io::CBlock& block)
{
    // Systems read here carry their desktop project, since the template is built with
    // projectOmitted false.
    return ReadAccumulated(block, m_Systems, CKestroQBSystemDumpForTest(false));
}
bool CDataIntegrationDataDumpForTest::WriteData(io::CBlock& block) const { return WriteList(block, m_Systems); }

int CDataIntegrationDataDumpForTest::GetNumQuobelSystem() const
{
    // The count is narrowed to int only after the assert that it fits.
    KES_ASSERT(m_Systems.size() <= static_cast<size_t>(INT_MAX));
    return static_cast<int>(m_Systems.size());
}
