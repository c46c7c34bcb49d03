#pragma once
// Design-exploration setups of a host system, the host's systems, the
// designs of a desktop project and progress texts: records the desktop and
// the host exchange, and the XML texts the host receives.
#include <map>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "cxcore/Sync.h"
#include "DeskrelayExport.h"

class DESKRELAY_API OneVXSetupInfo : public io::CStreamio_block_object {
public:
    OneVXSetupInfo() = default;
    OneVXSetupInfo(int setupId, const AString& name, const AString& inputFile, const AString& outputFile,
                   const AString& resultsFile)
        : m_SetupID(setupId), m_Name(name), m_InputFile(inputFile), m_OutputFile(outputFile), m_ResultsFile(resultsFile)
    {
    }

    AString GetItemName() const override { return "OneVXSetupInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Appends the setup's XML element.
    void GenerateXMLStr(AString& out);
    // "./", the name of the folder holding the file, "/", the file's name.
    static AString GenerateVXResultFileRelPath(const AString& fullPath);

    int GetSetupID() const { return m_SetupID; }
    const AString& GetName() const { return m_Name; }
    const AString& GetInputFile() const { return m_InputFile; }
    const AString& GetOutputFile() const { return m_OutputFile; }
    const AString& GetResultsFile() const { return m_ResultsFile; }

private:
    int m_SetupID = id::invalidID;
    AString m_Name;
    AString m_InputFile;
    AString m_OutputFile;
    AString m_ResultsFile;
};

class DESKRELAY_API VXSetupsEditInfo : public io::CStreamio_block_object {
public:
    VXSetupsEditInfo() = default;

    AString GetItemName() const override { return "VXSetupsEditInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Replaces `out` with the XML text of the record.
    void GenerateXMLStr(AString& out);

    std::vector<OneVXSetupInfo>& GetAddedSetups() { return m_Added; }
    std::vector<OneVXSetupInfo>& GetEditedSetups() { return m_Edited; }
    std::vector<int>& GetAllSetupIDs() { return m_AllSetupIDs; }

private:
    std::vector<OneVXSetupInfo> m_Added;
    std::vector<OneVXSetupInfo> m_Edited;
    std::vector<int> m_AllSetupIDs;
};

class DESKRELAY_API OneQBSystemInfo : public io::CStreamio_block_object {
public:
    OneQBSystemInfo() = default;
    // `extraText` and `productExePath` may be null: the field stays empty.
    OneQBSystemInfo(const AString& displayName, const AString& systemId, const AString& projectPath,
                    const AString& systemType, const char* extraText, const char* productExePath);

    AString GetItemName() const override { return "OneQBSystemInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetExtraText() const { return m_ExtraText; }
    const AString& GetSystemID() const { return m_SystemID; }
    const AString& GetDisplayName() const { return m_DisplayName; }
    const AString& GetProjectPath() const { return m_ProjectPath; }
    const AString& GetProductExePath() const { return m_ProductExePath; }
    const AString& GetSystemType() const { return m_SystemType; }

private:
    AString m_ExtraText;  // stays in the record: never exchanged
    AString m_SystemID;
    AString m_DisplayName;
    AString m_ProjectPath;
    AString m_ProductExePath;
    AString m_SystemType;
};

class DESKRELAY_API QBSystemsInfo : public io::CStreamio_block_object {
public:
    QBSystemsInfo() = default;

    AString GetItemName() const override { return "QBSystemsInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    std::vector<OneQBSystemInfo>& GetSystems() { return m_Systems; }
    // System id to the id of the system it was duplicated from.
    std::map<AString, AString>& GetDuplicateSourceMap() { return m_DuplicateSource; }

private:
    std::vector<OneQBSystemInfo> m_Systems;
    std::map<AString, AString> m_DuplicateSource;
};

class DESKRELAY_API QBSystemList : public io::CStreamio_block_object {
public:
    QBSystemList() = default;

    AString GetItemName() const override { return "QBSystemList"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Replaces `out` with the XML text of the designs, in byte order of
    // their names.
    void GenerateXMLStr(AString& out) const;

    // Design name to design type.
    std::map<AString, AString>& GetDesigns() { return m_Designs; }

private:
    std::map<AString, AString> m_Designs;
};

class DESKRELAY_API ProgressMessageDef : public io::CStreamio_block_object {
public:
    ProgressMessageDef() = default;
    ProgressMessageDef(const AString& systemId, const AString& taskDetail) : m_SystemID(systemId), m_TaskDetail(taskDetail)
    {
    }

    AString GetItemName() const override { return "ProgressMessageDef"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetSystemID() const { return m_SystemID; }
    const AString& GetTaskDetailMsg() const { return m_TaskDetail; }

private:
    AString m_SystemID;
    AString m_TaskDetail;
};
