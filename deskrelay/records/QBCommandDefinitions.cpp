/*
 * Defines the command and context records passed between the host and the desktop: where a
 * system's project and executable live, how it is displayed, how to launch the desktop or a system
 * in it, script runs, a lock timeout, project setup maps and the connection parameters of a
 * running desktop. Each record's DoDataExchange reads or writes its fields under fixed keys in the
 * given block, with the direction chosen by isRead. Required fields feed the returned error either
 * through CReadError accumulation or through KeepLastError. Optional fields are exchanged with a
 * default, and their outcome never reaches the returned error. LaunchSystemInDesktopCmdDef writes
 * its location and display records flat into its own block, and the connection parameters carry
 * two sub-blocks copied whole.
 */
#include "QBCommandDefinitions.h"

#include "cxcore/Files.h"
#include "RecordConventions.h"

using deskrelay::ExchangeOptional;
using deskrelay::KeepLastError;

namespace {

// Name of the project file without directory; empty for an empty path (a
// file-name value would take an empty path as the working directory).
AString ProjectFileName(const AString& path, bool withExtension)
{
    if (path.empty())
        return AString();
    LongFileName file(path);
    return withExtension ? file.NameWithExt() : file.NameWOExt();
}

}  // namespace

// ---------------------------------------------------------------- QBSystemLocInfo

QBSystemLocInfo::QBSystemLocInfo(const AString& exePath, const AString& projectPath, const AString& systemId)
    : m_DesktopProductExeFullPath(exePath), m_DesktopProjectFullPath(projectPath), m_QBSystemID(systemId)
{
}

io::ReadError QBSystemLocInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    // Each required field's outcome is added into `result`, so a failure in one field does not
    // stop the fields after it from being exchanged.
    io::CReadError result;
    result += io::DoDataExchange(block, isRead, "DesktopProductExeFullPath", m_DesktopProductExeFullPath);
    result += io::DoDataExchange(block, isRead, "DesktopProjectFullPath", m_DesktopProjectFullPath);
    result += io::DoDataExchange(block, isRead, "QBSystemID", m_QBSystemID);
    // IsInOPV is exchanged with false as its default, and whatever the helper reports is dropped,
    // so this field cannot change the returned error.
    ExchangeOptional(block, isRead, "IsInOPV", m_IsInOPV, false);
    return result;
}

AString QBSystemLocInfo::GetRelativePathToLockFile() const
{
    // A project at .../design.prj gives design.prj.lock; an empty project path gives just ".lock".
    return ProjectFileName(m_DesktopProjectFullPath, true) + ".lock";
}

AString QBSystemLocInfo::GetPathToAnalysisLogFile() const
{
    // A project at .../design.prj gives design.log; an empty project path gives ".log", unlike
    // GetPathToLogFile.
    return ProjectFileName(m_DesktopProjectFullPath, false) + ".log";
}

// ---------------------------------------------------------------- QBSystemDisplayInfo

QBSystemDisplayInfo::QBSystemDisplayInfo(const AString& systemDisplayName, const AString& projectDisplayName)
    : m_QBSystemDisplayName(systemDisplayName), m_QBProjectDisplayName(projectDisplayName)
{
}

io::ReadError QBSystemDisplayInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::CReadError result;
    result += io::DoDataExchange(block, isRead, "QBSystemDisplayName", m_QBSystemDisplayName);
    result += io::DoDataExchange(block, isRead, "QBProjectDisplayName", m_QBProjectDisplayName);
    return result;
}

// ---------------------------------------------------------------- LaunchSystemInDesktopCmdDef

LaunchSystemInDesktopCmdDef::LaunchSystemInDesktopCmdDef(const QBSystemLocInfo& loc, const QBSystemDisplayInfo& display,
                                                         const AString& systemType, bool isNg, bool isIconic,
                                                         bool enableNgInsertItem)
    : m_LocInfo(loc),
      m_DisplayInfo(display),
      m_QBSystemType(systemType),
      m_IsNg(isNg),
      m_IsIconic(isIconic),
      m_EnableNgInsertItem(enableNgInsertItem)
{
}

// This form leaves the system id empty and the display info, system type and remaining flags at
// their defaults.
LaunchSystemInDesktopCmdDef::LaunchSystemInDesktopCmdDef(const AString& exePath, const AString& projectPath, bool isNg,
                                                         bool isIconic)
    : m_LocInfo(exePath, projectPath, AString()), m_IsNg(isNg), m_IsIconic(isIconic)
{
}

io::ReadError LaunchSystemInDesktopCmdDef::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    // The location and display records exchange into this same block rather than into sub-blocks,
    // so their keys share one namespace with the fields below.
    KeepLastError(result, m_LocInfo.DoDataExchange(block, isRead));
    KeepLastError(result, m_DisplayInfo.DoDataExchange(block, isRead));
    KeepLastError(result, io::DoDataExchange(block, isRead, "QBSystemType", m_QBSystemType));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsNg", m_IsNg));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsIconic", m_IsIconic));
    KeepLastError(result, io::DoDataExchange(block, isRead, "EnableNgInsertItem", m_EnableNgInsertItem));
    KeepLastError(result, io::DoDataExchange(block, isRead, "ImportFromQB", m_ImportFromQB));
    // IsInOPV is also exchanged by m_LocInfo into this same block under the same key; here it goes
    // through a separate helper, and its outcome is dropped.
    deskrelay::ExchangeRepeatedOptionalBool(block, isRead, "IsInOPV", m_IsInOPV, false);
    // AuthKey is optional and defaults to an empty string; its outcome is not kept in `result`.
    ExchangeOptional(block, isRead, "AuthKey", m_AuthKey, AString());
    return result;
}

// ---------------------------------------------------------------- LaunchDesktopCmdDefinition

LaunchDesktopCmdDefinition::LaunchDesktopCmdDefinition(const AString& exePath, const AString& projectPath, bool isNg,
                                                       bool isIconic)
    : m_DesktopProductExeFullPath(exePath), m_DesktopProjectFullPath(projectPath), m_IsNg(isNg), m_IsIconic(isIconic)
{
}

io::ReadError LaunchDesktopCmdDefinition::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    KeepLastError(result, io::DoDataExchange(block, isRead, "DesktopProductExeFullPath", m_DesktopProductExeFullPath));
    KeepLastError(result, io::DoDataExchange(block, isRead, "DesktopProjectFullPath", m_DesktopProjectFullPath));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsNg", m_IsNg));
    KeepLastError(result, io::DoDataExchange(block, isRead, "IsIconic", m_IsIconic));
    return result;
}

AString LaunchDesktopCmdDefinition::GetPathToLogFile() const
{
    // Without this check, ProjectFileName's empty result would still produce ".log"; here an empty
    // project path yields an empty log path.
    if (m_DesktopProjectFullPath.empty())
        return AString();
    return ProjectFileName(m_DesktopProjectFullPath, false) + ".log";
}

// ---------------------------------------------------------------- RunScriptInfo

RunScriptInfo::RunScriptInfo(const AString& filename, const AString& arguments, const AString& projectPath)
    : m_Filename(filename), m_Arguments(arguments), m_ProjectPath(projectPath)
{
}

io::ReadError RunScriptInfo::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    KeepLastError(result, io::DoDataExchange(block, isRead, "Filename", m_Filename));
    KeepLastError(result, io::DoDataExchange(block, isRead, "Arguments", m_Arguments));
    KeepLastError(result, io::DoDataExchange(block, isRead, "ProjectPath", m_ProjectPath));
    ExchangeOptional(block, isRead, "AuthKey", m_AuthKey, AString());
    return result;
}

// ---------------------------------------------------------------- LockDesktopContext

io::ReadError LockDesktopContext::DoDataExchange(io::CBlock& block, bool isRead)
{
    // The timeout is the only field, so the returned error is that single exchange's outcome.
    return io::DoDataExchange(block, isRead, "TimeOutInMilliSeconds", m_TimeOutInMilliSeconds);
}

// ---------------------------------------------------------------- SetupDesktopProjectInQBEnvCmdDef

io::ReadError SetupDesktopProjectInQBEnvCmdDef::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::ReadError result = io::kNoError;
    KeepLastError(result, io::DoDataExchange(block, isRead, "DesktopProjectFullPath", m_DesktopProjectFullPath));
    // Both maps are keyed by design name and exchanged whole by the io map helper; the two maps
    // are not checked against each other.
    KeepLastError(result, io::DoDataExchangeMap(block, isRead, "DesignNameToSystemID", m_DesignNameToSystemID));
    KeepLastError(result, io::DoDataExchangeMap(block, isRead, "DesignNameToDisplayName", m_DesignNameToDisplayName));
    return result;
}

// ---------------------------------------------------------------- CQBToDesktopConnectionParameters

CQBToDesktopConnectionParameters::CQBToDesktopConnectionParameters()
    : m_DesktopStubBlock(kDesktopStubBlockName), m_DesktopBackgroundObjStubBlock(kDesktopBackgroundObjStubBlockName)
{
}

CQBToDesktopConnectionParameters::~CQBToDesktopConnectionParameters() = default;

void CQBToDesktopConnectionParameters::SetDesktopStubBlock(const io::CBlock& block)
{
    // The copy is renamed to the fixed name so DoDataExchange can find it on read, whatever the
    // source block was called.
    m_DesktopStubBlock = block;
    m_DesktopStubBlock.Rename(kDesktopStubBlockName);
}

void CQBToDesktopConnectionParameters::SetDesktopBackgroundObjStubBlock(const io::CBlock& block)
{
    m_DesktopBackgroundObjStubBlock = block;
    m_DesktopBackgroundObjStubBlock.Rename(kDesktopBackgroundObjStubBlockName);
}

io::ReadError CQBToDesktopConnectionParameters::DoDataExchange(io::CBlock& block, bool isRead)
{
    io::CReadError result;
    result += io::DoDataExchange(block, isRead, kDesktopProcessIDKey, m_DesktopProcessID);
    result += io::DoDataExchange(block, isRead, kDesktopProcessPathKey, m_DesktopProcessPath);
    result += io::DoDataExchange(block, isRead, kLaunchedByQBKey, m_LaunchedByQB);
    // The same logic runs for both stub blocks; each member's fixed name serves as its key in
    // `block`.
    for (io::CBlock* member : {&m_DesktopStubBlock, &m_DesktopBackgroundObjStubBlock}) {
        if (!isRead) {
            // On write, a copy of the stored block is added as a child under its fixed name.
            block.AddBlock(*member);
            continue;
        }
        // The member is cleared before the lookup so a read that does not find the block leaves it
        // empty instead of holding stale contents; the lookup still uses the member's name.
        member->Clear();
        if (const io::CBlock* found = block.FindBlock(member->Name()))
            *member = *found;
        else
            result += io::kMissingElement;
    }
    return result;
}
