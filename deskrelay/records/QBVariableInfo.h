#pragma once
// The host's variables (per system: name, value and the desktop parameter
// they feed) and the design points the host asks the desktop to export.
#include <map>
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "cxcore/Sync.h"
#include "DeskrelayExport.h"

class DESKRELAY_API IQBVariableInfo {
public:
    struct VarInfo {
        AString value;
        AString paramName;
        bool operator==(const VarInfo& o) const { return value == o.value && paramName == o.paramName; }
    };
    // Keys compare ignoring letter case.
    typedef std::map<AString, AString, NoCaseLess> VarNameValueMap;
    typedef std::map<AString, VarInfo, NoCaseLess> VarNameInfoMap;

    virtual ~IQBVariableInfo() = default;
    // Deprecated: reports an assertion, then sets the value of every
    // variable of the system in `out` (other entries of `out` stay).
    virtual void GetVarNameValueMapByQBSystemID(VarNameValueMap& out, const AString& systemId) const = 0;
    // Replaces `out` with the system's variables; leaves it alone when the
    // system is unknown.
    virtual void GetVarNameInfoMapByQBSystemID(VarNameInfoMap& out, const AString& systemId) const = 0;
    // A copy that the caller deletes.
    virtual IQBVariableInfo* Clone() const = 0;
};

class DESKRELAY_API QBVariableInfo : public io::CStreamio_block_object, public IQBVariableInfo {
public:
    typedef std::map<AString, VarNameInfoMap, NoCaseLess> SystemMap;

    QBVariableInfo() = default;

    AString GetItemName() const override { return "QBVariableInfoBlk"; }
    // Puts the sub-block "QBVariableInfo" into `block`; never fails.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    void GetVarNameValueMapByQBSystemID(VarNameValueMap& out, const AString& systemId) const override;
    void GetVarNameInfoMapByQBSystemID(VarNameInfoMap& out, const AString& systemId) const override;
    IQBVariableInfo* Clone() const override;

    const SystemMap& GetSystems() const { return m_Systems; }
    // Sets (adds or replaces) one variable of a system.
    void SetVariable(const AString& systemId, const AString& name, const AString& value, const AString& paramName);
    void SetSystem(const AString& systemId, const VarNameInfoMap& variables);

private:
    SystemMap m_Systems;
};

class DESKRELAY_API QBDesignPointInfo : public io::CStreamio_block_object {
public:
    QBDesignPointInfo() = default;

    AString GetItemName() const override { return "QBDesignPointInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetDesignPointsFilePath() const { return m_DesignPointsFilePath; }
    int GetVXSetupID() const { return m_VXSetupID; }
    const QBVariableInfo& GetVariables() const { return m_Variables; }
    QBVariableInfo& GetVariables() { return m_Variables; }
    void SetDesignPointsFilePath(const AString& v) { m_DesignPointsFilePath = v; }
    void SetVXSetupID(int v) { m_VXSetupID = v; }

private:
    AString m_DesignPointsFilePath;
    int m_VXSetupID = id::invalidID;
    QBVariableInfo m_Variables;
};

class DESKRELAY_API OneQBDesignPointInfo : public io::CStreamio_block_object {
public:
    OneQBDesignPointInfo() = default;

    AString GetItemName() const override { return "OneQBDesignPointInfo"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const AString& GetQBSystemID() const { return m_QBSystemID; }
    void SetQBSystemID(const AString& v) { m_QBSystemID = v; }
    const QBDesignPointInfo& GetDesignPoint() const { return m_DesignPoint; }
    QBDesignPointInfo& GetDesignPoint() { return m_DesignPoint; }

private:
    AString m_QBSystemID;
    QBDesignPointInfo m_DesignPoint;
};

class DESKRELAY_API QBDesignPointInfos : public io::CStreamio_block_object {
public:
    QBDesignPointInfos() = default;

    AString GetItemName() const override { return "QBDesignPointInfos"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    const std::vector<OneQBDesignPointInfo>& GetDesignPoints() const { return m_DesignPoints; }
    std::vector<OneQBDesignPointInfo>& GetDesignPoints() { return m_DesignPoints; }

private:
    std::vector<OneQBDesignPointInfo> m_DesignPoints;
};
