#pragma once
// Records of the launch, location, script, lock and connection road: what the
// host packs for the bridge's exports, what the bridge sends to the desktop
// and what a running desktop writes so that it can be reached.
#include <map>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "DeskrelayExport.h"

// Where a host system's desktop project lives.
class DESKRELAY_API QBSystemLocInfo : public io::CStreamio_block_object {
public:
    QBSystemLocInfo() = default;
    QBSystemLocInfo(const AString& exePath, const AString& projectPath, const AString& systemId);

    AString GetItemName() const override { return "QBSystemLocInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // "<project file name with extension>.lock": the lock file in the
    // project's directory into which a desktop holding the project writes
    // its connection parameters.
    AString GetRelativePathToLockFile() const;
    // The project file's name with its extension replaced by "log".
    AString GetPathToAnalysisLogFile() const;

    const AString& GetDesktopProductExeFullPath() const { return m_DesktopProductExeFullPath; }
    const AString& GetDesktopProjectFullPath() const { return m_DesktopProjectFullPath; }
    const AString& GetQBSystemID() const { return m_QBSystemID; }
    bool GetIsInOPV() const { return m_IsInOPV; }
    void SetDesktopProductExeFullPath(const AString& v) { m_DesktopProductExeFullPath = v; }
    void SetDesktopProjectFullPath(const AString& v) { m_DesktopProjectFullPath = v; }
    void SetQBSystemID(const AString& v) { m_QBSystemID = v; }
    void SetIsInOPV(bool v) { m_IsInOPV = v; }

private:
    AString m_DesktopProductExeFullPath;
    AString m_DesktopProjectFullPath;
    AString m_QBSystemID;
    bool m_IsInOPV = false;
};

// How the host shows a system.
class DESKRELAY_API QBSystemDisplayInfo : public io::CStreamio_block_object {
public:
    QBSystemDisplayInfo() = default;
    QBSystemDisplayInfo(const AString& systemDisplayName, const AString& projectDisplayName);

    AString GetItemName() const override { return "QBSystemDisplayInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetQBSystemDisplayName() const { return m_QBSystemDisplayName; }
    const AString& GetQBProjectDisplayName() const { return m_QBProjectDisplayName; }
    void SetQBSystemDisplayName(const AString& v) { m_QBSystemDisplayName = v; }
    void SetQBProjectDisplayName(const AString& v) { m_QBProjectDisplayName = v; }

private:
    AString m_QBSystemDisplayName;
    AString m_QBProjectDisplayName;
};

// The command definition of most exports that act on a system's desktop.
class DESKRELAY_API LaunchSystemInDesktopCmdDef : public io::CStreamio_block_object {
public:
    LaunchSystemInDesktopCmdDef() = default;
    LaunchSystemInDesktopCmdDef(const QBSystemLocInfo& loc, const QBSystemDisplayInfo& display,
                                const AString& systemType, bool isNg, bool isIconic, bool enableNgInsertItem);
    LaunchSystemInDesktopCmdDef(const AString& exePath, const AString& projectPath, bool isNg, bool isIconic);

    AString GetItemName() const override { return "LaunchSystemInDesktopCmdDef"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const QBSystemLocInfo& GetQBSystemLocInfo() const { return m_LocInfo; }
    QBSystemLocInfo& GetQBSystemLocInfo() { return m_LocInfo; }
    const QBSystemDisplayInfo& GetQBSystemDisplayInfo() const { return m_DisplayInfo; }
    QBSystemDisplayInfo& GetQBSystemDisplayInfo() { return m_DisplayInfo; }
    const AString& GetQBSystemType() const { return m_QBSystemType; }
    bool GetIsNg() const { return m_IsNg; }
    bool GetIsIconic() const { return m_IsIconic; }
    bool GetEnableNgInsertItem() const { return m_EnableNgInsertItem; }
    bool GetImportFromQB() const { return m_ImportFromQB; }
    bool GetIsInOPV() const { return m_IsInOPV; }
    // An authentication text: log a record that holds it only through
    // deskrelay::RecordTextForLog.
    const AString& GetAuthKey() const { return m_AuthKey; }
    void SetQBSystemType(const AString& v) { m_QBSystemType = v; }
    void SetIsNg(bool v) { m_IsNg = v; }
    void SetIsIconic(bool v) { m_IsIconic = v; }
    void SetEnableNgInsertItem(bool v) { m_EnableNgInsertItem = v; }
    void SetImportFromQB(bool v) { m_ImportFromQB = v; }
    void SetIsInOPV(bool v) { m_IsInOPV = v; }
    void SetAuthKey(const AString& v) { m_AuthKey = v; }

private:
    QBSystemLocInfo m_LocInfo;
    QBSystemDisplayInfo m_DisplayInfo;
    AString m_QBSystemType;
    bool m_IsNg = false;
    bool m_IsIconic = false;
    bool m_EnableNgInsertItem = false;
    bool m_ImportFromQB = false;
    bool m_IsInOPV = false;
    AString m_AuthKey;
};

// Starting a desktop without a host system.
class DESKRELAY_API LaunchDesktopCmdDefinition : public io::CStreamio_block_object {
public:
    LaunchDesktopCmdDefinition() = default;
    LaunchDesktopCmdDefinition(const AString& exePath, const AString& projectPath, bool isNg, bool isIconic);

    AString GetItemName() const override { return "LaunchDesktopCmdDefinition"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Empty without a project; else the rule of GetPathToAnalysisLogFile.
    AString GetPathToLogFile() const;

    const AString& GetDesktopProductExeFullPath() const { return m_DesktopProductExeFullPath; }
    const AString& GetDesktopProjectFullPath() const { return m_DesktopProjectFullPath; }
    bool GetIsNg() const { return m_IsNg; }
    bool GetIsIconic() const { return m_IsIconic; }

private:
    AString m_DesktopProductExeFullPath;
    AString m_DesktopProjectFullPath;
    bool m_IsNg = false;
    bool m_IsIconic = false;
};

// A script file to run in the desktop that holds a project.
class DESKRELAY_API RunScriptInfo : public io::CStreamio_block_object {
public:
    static constexpr const char* kBlockName = "RunScriptInfo";

    RunScriptInfo() = default;
    RunScriptInfo(const AString& filename, const AString& arguments, const AString& projectPath);

    AString GetItemName() const override { return kBlockName; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetFilename() const { return m_Filename; }
    const AString& GetArguments() const { return m_Arguments; }
    const AString& GetProjectPath() const { return m_ProjectPath; }
    const AString& GetAuthKey() const { return m_AuthKey; }
    void SetAuthKey(const AString& v) { m_AuthKey = v; }

private:
    AString m_Filename;
    AString m_Arguments;
    AString m_ProjectPath;
    AString m_AuthKey;
};

// Sent with the bridge's request for the desktop's user-interaction lock.
class DESKRELAY_API LockDesktopContext : public io::CStreamio_block_object {
public:
    explicit LockDesktopContext(unsigned int timeOutInMilliSeconds) : m_TimeOutInMilliSeconds(timeOutInMilliSeconds) {}

    AString GetItemName() const override { return "LockDesktopContext"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    unsigned int GetTimeOutInMilliSeconds() const { return m_TimeOutInMilliSeconds; }

private:
    unsigned int m_TimeOutInMilliSeconds;
};

// Preparing a desktop project for use under the host.
class DESKRELAY_API SetupDesktopProjectInQBEnvCmdDef : public io::CStreamio_block_object {
public:
    typedef std::map<AString, AString> TextMap;

    SetupDesktopProjectInQBEnvCmdDef() = default;

    AString GetItemName() const override { return "SetupDesktopProjectInQBEnvCmdDef"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetDesktopProjectFullPath() const { return m_DesktopProjectFullPath; }
    const TextMap& GetDesignNameToSystemID() const { return m_DesignNameToSystemID; }
    const TextMap& GetDesignNameToDisplayName() const { return m_DesignNameToDisplayName; }
    void SetDesktopProjectFullPath(const AString& v) { m_DesktopProjectFullPath = v; }
    void SetDesignNameToSystemID(const TextMap& v) { m_DesignNameToSystemID = v; }
    void SetDesignNameToDisplayName(const TextMap& v) { m_DesignNameToDisplayName = v; }

private:
    AString m_DesktopProjectFullPath;
    TextMap m_DesignNameToSystemID;
    TextMap m_DesignNameToDisplayName;
};

// How to reach a running desktop: written by the desktop into the
// connection-parameters file or the project's lock file.
class DESKRELAY_API CQBToDesktopConnectionParameters : public io::CStreamio_block_object {
public:
    static constexpr const char* kBlockName = "ConnectionParameters";
    static constexpr const char* kDesktopProcessIDKey = "DesktopProcessID";
    static constexpr const char* kDesktopProcessPathKey = "DesktopProcessPath";
    static constexpr const char* kLaunchedByQBKey = "LaunchedByQB";
    static constexpr const char* kDesktopStubBlockName = "DesktopStubBlock";
    static constexpr const char* kDesktopBackgroundObjStubBlockName = "DesktopBackgroundObjStubBlock";

    CQBToDesktopConnectionParameters();
    CQBToDesktopConnectionParameters(const CQBToDesktopConnectionParameters&) = default;
    CQBToDesktopConnectionParameters& operator=(const CQBToDesktopConnectionParameters&) = default;
    ~CQBToDesktopConnectionParameters() override;

    AString GetItemName() const override { return kBlockName; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    int GetDesktopProcessID() const { return m_DesktopProcessID; }
    void SetDesktopProcessID(int v) { m_DesktopProcessID = v; }
    const AString& GetDesktopProcessPath() const { return m_DesktopProcessPath; }
    void SetDesktopProcessPath(const AString& v) { m_DesktopProcessPath = v; }
    bool GetLaunchedByQB() const { return m_LaunchedByQB; }
    void SetLaunchedByQB(bool v) { m_LaunchedByQB = v; }
    void GetDesktopStubBlock(io::CBlock& out) const { out = m_DesktopStubBlock; }
    void GetDesktopBackgroundObjStubBlock(io::CBlock& out) const { out = m_DesktopBackgroundObjStubBlock; }
    // The copy takes the member's fixed name whatever the given block's was.
    void SetDesktopStubBlock(const io::CBlock& block);
    void SetDesktopBackgroundObjStubBlock(const io::CBlock& block);

private:
    int m_DesktopProcessID = 0;
    AString m_DesktopProcessPath;
    bool m_LaunchedByQB = false;
    io::CBlock m_DesktopStubBlock;
    io::CBlock m_DesktopBackgroundObjStubBlock;
};
