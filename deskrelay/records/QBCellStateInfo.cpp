/*
 * Holds, per host system, which cells need user input, each cell's output status and the per-setup
 * output status of one design-exploration cell, and moves that state between memory, io blocks and
 * XML text. VXOutputStatus wraps a map from setup id to status and reads or writes it as a
 * "VXOutputStatus" block of one child block per setup. QBCellStateInfo keeps two maps keyed by
 * cell name plus one VX cell name with its VXOutputStatus. Setters only insert or overwrite
 * entries, reads merge into what is already held, and DoDataExchange writes or reads the whole
 * record in one block. ShouldNotifyQB compares against a previous snapshot with operator==, where
 * cell names match ignoring case, to decide whether the host should get fresh XML from
 * GenerateXMLStr.
 */
#include "QBCellStateInfo.h"

#include "cxcore/Sync.h"
#include "XMLTextLines.h"

using deskrelay::AppendXMLLine;
using deskrelay::AppendXMLTextLine;

namespace {

// Block and value names shared by the read and write paths below; renaming one on only one side
// makes older blocks unreadable.
const AString kCellRequiresUserInput = "CellRequiresUserInput";
const AString kCellOutputStatus = "CellOutputStatus";
const AString kCellNameAndVXOutputStatus = "CellNameAndVXOutputStatus";
const AString kIO_CellName = "CellName";
const AString kIO_OutputStatus = "OutputStatus";
const AString kIO_VXSetupID = "VXSetupID";

// "OutputStatus" of one entry: starts at 4, so that a missing value is
// repaired like one outside 0 to 3: an assertion report, then 0.
QBDefs::CellOutputStatus ReadOutputStatus(const io::CBlock& entry)
{
    int status = 4;
    entry.Get(kIO_OutputStatus, status);
    if (status < 0 || status >= QBDefs::kNumCellOutputStatus) {
        KES_ASSERT_IMPL("0");
        status = QBDefs::kNoOutput;
    }
    return static_cast<QBDefs::CellOutputStatus>(status);
}

// Every entry of `mine` has one in `theirs` whose name matches ignoring case
// (the first such in `theirs`'s order) with the same value.
template <class V>
bool SameIgnoringCase(const std::map<AString, V>& mine, const std::map<AString, V>& theirs)
{
    // Equal sizes are checked first so the per-entry search below only has to prove each entry of
    // `mine` has a match; for example {"A":1} against {"a":1} is true, and against {"a":2} it is
    // false.
    if (mine.size() != theirs.size())
        return false;
    for (const auto& e : mine) {
        // The map orders keys case-sensitively, so find() cannot locate "a" when looking for "A";
        // a linear scan from the start is used instead, making the comparison quadratic in the map
        // size.
        auto it = theirs.begin();
        while (it != theirs.end() && e.first.CompareNoCase(it->first) != 0)
            ++it;
        if (it == theirs.end() || it->second != e.second)
            return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- VXOutputStatus

io::ReadError VXOutputStatus::DoDataExchange(io::CBlock& block, bool isRead)
{
    if (isRead)
        ReadAllVXOutputStatus(block);
    else
        WriteAllVXOutputStatus(block);
    return io::kNoError;
}

void VXOutputStatus::ReadAllVXOutputStatus(const io::CBlock& block)
{
    // A missing block leaves m_Statuses untouched, and found entries are added to or overwrite
    // existing ones without clearing the map first.
    const io::CBlock* all = block.FindBlock("VXOutputStatus");
    if (!all)
        return;
    for (const io::CBlock_item& it : *all) {
        if (!it.IsBlock())
            continue;
        // An entry without VXSetupID is stored under id::invalidID, and later entries with the
        // same id overwrite earlier ones.
        int setupId = id::invalidID;
        it.Block()->Get(kIO_VXSetupID, setupId);
        m_Statuses[setupId] = ReadOutputStatus(*it.Block());
    }
}

void VXOutputStatus::WriteAllVXOutputStatus(io::CBlock& block) const
{
    // Each setup is written as its own child block in ascending id order, which matches the layout
    // the read side walks.
    io::CBlock& all = block.AddBlock("VXOutputStatus");
    for (const auto& e : m_Statuses) {
        io::CBlock& one = all.AddBlock("OneVXOutputStatus");
        one.AddInt(kIO_VXSetupID, e.first);
        one.AddInt(kIO_OutputStatus, e.second);
    }
}

// Setup ids are ints, so this comparison is exact, unlike the case-insensitive name comparison in
// QBCellStateInfo.
bool VXOutputStatus::operator==(const VXOutputStatus& other) const { return m_Statuses == other.m_Statuses; }

void VXOutputStatus::GenerateXMLStr(AString& out) const
{
    out.clear();
    AppendXMLLine(out, "<VXOutputStatus>");
    for (const auto& e : m_Statuses) {
        AppendXMLLine(out, "<OneVXOutputStatus>");
        AppendXMLLine(out, "<VXSetupID>" + i18n::MakeNumberString(e.first) + "</VXSetupID>");
        // The XML carries the status as text from QBDefs, while the block form stores it as an
        // int.
        AppendXMLLine(out, "<OutputStatus>" + QBDefs::GetQBCellOutputStatusStr(e.second) + "</OutputStatus>");
        AppendXMLLine(out, "</OneVXOutputStatus>");
    }
    AppendXMLLine(out, "</VXOutputStatus>");
}

// ---------------------------------------------------------------- QBCellStateInfo

QBCellStateInfo::QBCellStateInfo(const QBCellStateInfo* other)
{
    // If `other` is null, the early return leaves every member default-constructed.
    if (!KES_ASSERT(other != nullptr))
        return;
    m_RequiresInput = other->m_RequiresInput;
    m_OutputStatus = other->m_OutputStatus;
    m_VXCellName = other->m_VXCellName;
    m_VXOutputStatus = other->m_VXOutputStatus;
}

void QBCellStateInfo::SetQBCellRequiresUserInput(const AString& cellName, bool requiresInput)
{
    // Keys here are case-sensitive, so "A" and "a" become two entries even though operator==
    // treats them as the same name.
    m_RequiresInput[cellName] = requiresInput;
}

void QBCellStateInfo::SetQBCellOutputStatus(const AString& cellName, QBDefs::CellOutputStatus status)
{
    m_OutputStatus[cellName] = status;
}

void QBCellStateInfo::SetVXOutputStatus(const AString& cellName,
                                        const std::map<int, QBDefs::CellOutputStatus>& statuses)
{
    // Only one VX cell is held, so each call replaces the previous cell name and all of its setup
    // statuses.
    m_VXCellName = cellName;
    m_VXOutputStatus = VXOutputStatus(statuses);
}

bool QBCellStateInfo::operator==(const QBCellStateInfo& other) const
{
    // Cell names and the VX cell name compare ignoring case, but VX setup statuses must match
    // exactly.
    return SameIgnoringCase(m_RequiresInput, other.m_RequiresInput) &&
           SameIgnoringCase(m_OutputStatus, other.m_OutputStatus) &&
           m_VXCellName.CompareNoCase(other.m_VXCellName) == 0 && m_VXOutputStatus == other.m_VXOutputStatus;
}

bool QBCellStateInfo::ShouldNotifyQB(const QBCellStateInfo& current, const QBCellStateInfo& previous)
{
    // A cell with kValidOutputWithChangesExist forces notification even when `current` equals
    // `previous`; otherwise only a difference triggers it.
    for (const auto& e : current.m_OutputStatus)
        if (e.second == QBDefs::kValidOutputWithChangesExist)
            return true;
    return !(current == previous);
}

void QBCellStateInfo::GenerateXMLStr(AString& out) const
{
    out.clear();
    AppendXMLLine(out, "<QBCellStateInfo>");
    AppendXMLLine(out, "<QBCellRequiresUserInput>");
    for (const auto& e : m_RequiresInput) {
        AppendXMLLine(out, "<OneQBCellRequiresUserInput>");
        AppendXMLTextLine(out, "CellName", e.first);
        AppendXMLLine(out, AString("<RequiresUserInput>") + (e.second ? "true" : "false") + "</RequiresUserInput>");
        AppendXMLLine(out, "</OneQBCellRequiresUserInput>");
    }
    AppendXMLLine(out, "</QBCellRequiresUserInput>");
    AppendXMLLine(out, "<QBCellOutputStatus>");
    for (const auto& e : m_OutputStatus) {
        AppendXMLLine(out, "<OneQBCellOutputStatus>");
        AppendXMLTextLine(out, "CellName", e.first);
        AppendXMLLine(out, "<OutputStatus>" + QBDefs::GetQBCellOutputStatusStr(e.second) + "</OutputStatus>");
        AppendXMLLine(out, "</OneQBCellOutputStatus>");
    }
    AppendXMLLine(out, "</QBCellOutputStatus>");
    // The VX section is emitted only when a VX cell name is set, so statuses stored under an empty
    // name never reach the XML.
    if (m_VXCellName.CompareNoCase("") != 0) {
        AString vx;
        // VXOutputStatus::GenerateXMLStr clears its argument, so it renders into a separate string
        // that is then appended.
        m_VXOutputStatus.GenerateXMLStr(vx);
        out += vx;
    }
    AppendXMLLine(out, "</QBCellStateInfo>");
}

void QBCellStateInfo::ReadAllCellsOutputStatus(const io::CBlock& block)
{
    // Like the VX read, this merges into m_OutputStatus and does nothing when the block is
    // missing.
    const io::CBlock* all = block.FindBlock(kCellOutputStatus);
    if (!all)
        return;
    for (const io::CBlock_item& it : *all) {
        if (!it.IsBlock())
            continue;
        AString name;
        // An entry without CellName is stored under an empty name.
        it.Block()->Get(kIO_CellName, name);
        m_OutputStatus[name] = ReadOutputStatus(*it.Block());
    }
}

void QBCellStateInfo::WriteAllCellsOutputStatus(io::CBlock& block) const
{
    // Entries go straight into `block`; DoDataExchange supplies the kCellOutputStatus wrapper that
    // ReadAllCellsOutputStatus later searches for.
    for (const auto& e : m_OutputStatus) {
        io::CBlock& one = block.AddBlock("OneCellOutputStatus");
        one.AddText(kIO_CellName, e.first);
        one.AddInt(kIO_OutputStatus, e.second);
    }
}

io::ReadError QBCellStateInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    // The error is reset first, then each failing step overwrites it, so only the last failure is
    // returned.
    SetReadError(io::kNoError);
    const io::ReadError mapCode = io::DoDataExchangeMap(block, isRead, kCellRequiresUserInput, m_RequiresInput);
    if (mapCode != io::kNoError)
        SetReadError(mapCode);
    if (isRead) {
        ReadAllCellsOutputStatus(block);
        // The VX block is optional on read; when it is absent, the VX name and statuses keep their
        // previous values.
        if (const io::CBlock* vx = block.FindBlock(kCellNameAndVXOutputStatus)) {
            vx->Get(kIO_CellName, m_VXCellName);
            const io::ReadError vxCode = m_VXOutputStatus.Read(*vx);
            if (vxCode != io::kNoError)
                SetReadError(vxCode);
        }
    } else {
        // Writing always emits both wrapper blocks, even when they are empty, so a later read
        // finds the same structure.
        io::CBlock cells(kCellOutputStatus);
        WriteAllCellsOutputStatus(cells);
        block.AddBlock(std::move(cells));
        io::CBlock vx(kCellNameAndVXOutputStatus);
        vx.AddText(kIO_CellName, m_VXCellName);
        m_VXOutputStatus.Write(vx);
        block.AddBlock(std::move(vx));
    }
    return GetReadError();
}
