/*
 * Declares the dump records, each a block object whose DoDataExchange moves its scalar fields as
 * keys and its lists as named sub-blocks. The tree starts at the root's systems. Each system holds
 * cells, host VX definitions, design points and the desktop project. The project holds designs,
 * each with solutions, reports and Varisweep VX setups, and the setups and points end in parameter
 * definitions and values. Host definitions and desktop Varisweep setups share
 * CDumpVXSetupParameters and differ only in how their parameter lists are read and added to. The
 * root also holds process-wide tolerances and an error message.
 */
#pragma once
// The project-data dump: what the host knows of each system bound to a
// desktop project and what the desktop project holds, as a tree of records
// under CDataIntegrationDataDumpForTest. Comparison of two dumps and the
// validity check of one live in DumpComparison.cpp.
//
// Lists are exchanged as one sub-block per element, named by the element's
// block name; reading appends (never empties first), skips sub-blocks of
// other names and drops elements whose name is empty.
#include <vector>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "cxcore/Record.h"
#include "cxcore/Value.h"
#include "DeskrelayExport.h"

// A parameter's name, units and input flag, with no value. Both VX setup kinds write their
// parameter sub-blocks under this record's item name.
class DESKRELAY_API CKestroParameterDefinitionDumpForTest : public io::CStreamio_block_object {
public:
    CKestroParameterDefinitionDumpForTest() = default;
    // Fixes the input flag up front; the default constructor makes an input.
    explicit CKestroParameterDefinitionDumpForTest(bool isInput) : m_IsInput(isInput) {}
    ~CKestroParameterDefinitionDumpForTest() override = default;
    // Names each sub-block this record is written into and, for name-filtered lists, the only
    // sub-block name that reads back as this record; changing it stops existing dumps from
    // reading.
    AString GetItemName() const override { return "KestroParameterDefinitionDumpForTest"; }
    // Exchanges "Input", "ParameterName" and "ParameterUnits" in that order and returns the stored
    // result.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Takes the units out of a text of the form value[units].
    void SetParameterValue(const AString& valueText);
    bool operator==(const CKestroParameterDefinitionDumpForTest& o) const;

    const AString& GetParameterName() const { return m_ParameterName; }
    const AString& GetParameterUnits() const { return m_ParameterUnits; }
    bool GetIsInput() const { return m_IsInput; }
    void SetParameterName(const AString& v) { m_ParameterName = v; }
    void SetParameterUnits(const AString& v) { m_ParameterUnits = v; }
    void SetIsInput(bool v) { m_IsInput = v; }

private:
    AString m_ParameterName;
    AString m_ParameterUnits;
    bool m_IsInput = true;
};

// A parameter's name and value as a design point holds it, with optional absolute and relative
// tolerances whose presence is tracked apart from their values.
class DESKRELAY_API CKestroParameterValueDumpForTest : public io::CStreamio_block_object {
public:
    CKestroParameterValueDumpForTest() = default;
    ~CKestroParameterValueDumpForTest() override = default;
    AString GetItemName() const override { return "KestroParameterValueDumpForTest"; }
    // Reading also takes "AbsTolerance" and "RelTolerance" when present;
    // writing never writes them.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;

    // Sets the value from the value part of a text of the form value[units].
    void SetParameterValue(const AString& valueText);
    bool operator==(const CKestroParameterValueDumpForTest& o) const;

    const AString& GetParameterName() const { return m_ParameterName; }
    const Value& GetParameterValue() const { return m_ParameterValue; }
    bool IsAbsToleranceAbsent() const { return m_AbsToleranceAbsent; }
    bool IsRelToleranceAbsent() const { return m_RelToleranceAbsent; }
    double GetAbsTolerance() const { return m_AbsTolerance; }
    double GetRelTolerance() const { return m_RelTolerance; }
    void SetParameterName(const AString& v) { m_ParameterName = v; }
    // Leaves the tolerances and their absent flags untouched.
    void SetValue(const Value& v) { m_ParameterValue = v; }
    // Own tolerances, as if read from the dump.
    void SetAbsTolerance(double v) { m_AbsTolerance = v; m_AbsToleranceAbsent = false; }
    void SetRelTolerance(double v) { m_RelTolerance = v; m_RelToleranceAbsent = false; }

private:
    AString m_ParameterName;
    // Starts with no unit; SetParameterValue also sets its text without units.
    Value m_ParameterValue{Units::kNoUnit};
    // True until a read finds the key or a setter supplies a value; while it is true, the
    // tolerance field below holds its initial 0.
    bool m_AbsToleranceAbsent = true;
    bool m_RelToleranceAbsent = true;
    double m_AbsTolerance = 0;
    double m_RelTolerance = 0;
};

// A cell's name and state, each kept as text.
class DESKRELAY_API CKestroQBCellStateDumpForTest : public io::CStreamio_block_object {
public:
    CKestroQBCellStateDumpForTest() = default;
    CKestroQBCellStateDumpForTest(const AString& name, const AString& state) : m_CellName(name), m_CellState(state) {}
    ~CKestroQBCellStateDumpForTest() override = default;
    AString GetItemName() const override { return "KestroQBCellStateDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    bool operator==(const CKestroQBCellStateDumpForTest& o) const;

    const AString& GetCellName() const { return m_CellName; }
    const AString& GetCellState() const { return m_CellState; }

private:
    AString m_CellName;
    AString m_CellState;
};

// A VX setup's name and parameter definitions: the part that the host's
// definition and the desktop's Varisweep setup share.
class DESKRELAY_API CDumpVXSetupParameters : public io::CStreamio_block_object {
public:
    ~CDumpVXSetupParameters() override = default;
    // "VXSetupName", then the parameter list.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    // DoDataExchange calls this when reading. The host definition reads only parameter-definition
    // sub-blocks, and the Varisweep setup reads every sub-block.
    virtual io::ReadError ReadParameters(const io::CBlock& block) = 0;
    // Shared by both subclasses: writes each parameter as a parameter-definition sub-block and
    // answers true.
    bool WriteParameters(io::CBlock& block) const;
    // Copies the list into `out`, replacing what it held.
    void GetParameters(std::vector<CKestroParameterDefinitionDumpForTest>& out) const { out = m_Parameters; }

    const AString& GetVXSetupName() const { return m_VXSetupName; }
    void SetVXSetupName(const AString& v) { m_VXSetupName = v; }
    const std::vector<CKestroParameterDefinitionDumpForTest>& Parameters() const { return m_Parameters; }

protected:
    // Construction and copying are protected, so only the two subclasses build or copy this part;
    // ReadList's element copies go through their copy constructors.
    explicit CDumpVXSetupParameters(const AString& name) : m_VXSetupName(name) {}
    CDumpVXSetupParameters(const CDumpVXSetupParameters&) = default;
    CDumpVXSetupParameters& operator=(const CDumpVXSetupParameters&) = default;

    AString m_VXSetupName;
    // Kept in read or add order; each subclass decides whether names may repeat.
    std::vector<CKestroParameterDefinitionDumpForTest> m_Parameters;
};

// The host's view of a VX setup: AddParameter appends as given, so names may repeat, and reading
// takes only sub-blocks named as parameter definitions.
class DESKRELAY_API CQBVXSetupDefinition : public CDumpVXSetupParameters {
public:
    explicit CQBVXSetupDefinition(const AString& name = AString()) : CDumpVXSetupParameters(name) {}
    ~CQBVXSetupDefinition() override = default;
    AString GetItemName() const override { return "QBVXSetupDefinition"; }
    io::ReadError ReadParameters(const io::CBlock& block) override;
    void AddParameter(const CKestroParameterDefinitionDumpForTest& p) { m_Parameters.push_back(p); }
    bool operator==(const CQBVXSetupDefinition& o) const;
    bool IsParameterVecSame(const std::vector<CKestroParameterDefinitionDumpForTest>& left,
                            const std::vector<CKestroParameterDefinitionDumpForTest>& right) const;
};

// A host design point: its name under the key "QBDesignPoint", an up-to-date flag, and parameter
// values read only from sub-blocks named as parameter values.
class DESKRELAY_API CQBVXDesignPointDumpForTest : public io::CStreamio_block_object {
public:
    CQBVXDesignPointDumpForTest() = default;
    CQBVXDesignPointDumpForTest(const AString& name, bool upToDate) : m_DesignPointName(name), m_UpToDate(upToDate) {}
    ~CQBVXDesignPointDumpForTest() override = default;
    AString GetItemName() const override { return "QBVXDesignPointDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    // Non-virtual; writes each element's read code straight into the point's stored result.
    io::ReadError ReadParameters(const io::CBlock& block);
    bool WriteParameters(io::CBlock& block) const;
    // Appends without checking for a repeated name.
    void AddParameter(const CKestroParameterValueDumpForTest& p) { m_Parameters.push_back(p); }
    bool operator==(const CQBVXDesignPointDumpForTest& o) const;
    bool IsParameterVecSame(const std::vector<CKestroParameterValueDumpForTest>& left,
                            const std::vector<CKestroParameterValueDumpForTest>& right) const;

    const AString& GetDesignPointName() const { return m_DesignPointName; }
    bool GetUpToDate() const { return m_UpToDate; }
    void SetUpToDate(bool v) { m_UpToDate = v; }
    const std::vector<CKestroParameterValueDumpForTest>& Parameters() const { return m_Parameters; }

private:
    AString m_DesignPointName;
    bool m_UpToDate = false;
    std::vector<CKestroParameterValueDumpForTest> m_Parameters;
};

// The desktop's Varisweep view of a VX setup, held in a design's list. It is added to with names
// compared ignoring case, and read from any sub-block.
class DESKRELAY_API CVarisweepVXSetupsDumpForTest : public CDumpVXSetupParameters {
public:
    explicit CVarisweepVXSetupsDumpForTest(const AString& name = AString()) : CDumpVXSetupParameters(name) {}
    ~CVarisweepVXSetupsDumpForTest() override = default;
    AString GetItemName() const override { return "VarisweepVXSetupDumpForTest"; }
    // Reads every sub-block as a parameter definition, whatever its name.
    io::ReadError ReadParameters(const io::CBlock& block) override;
    // Appends unless a held parameter has the same name ignoring case.
    void AddParameter(const CKestroParameterDefinitionDumpForTest& p);
    bool operator==(const CVarisweepVXSetupsDumpForTest& o) const;
    static bool IsParameterVecSame(const std::vector<CKestroParameterDefinitionDumpForTest>& left,
                                   const std::vector<CKestroParameterDefinitionDumpForTest>& right);
};

// A solution with its number of variations and its number of valid variations, exchanged in that
// order after the name.
class DESKRELAY_API CKestroSolutionDumpForTest : public io::CStreamio_block_object {
public:
    CKestroSolutionDumpForTest() = default;
    CKestroSolutionDumpForTest(const AString& name, int numVariations, int numValid)
        : m_SolutionName(name), m_NumSolutionVariation(numVariations), m_NumValidSolutionVariation(numValid) {}
    ~CKestroSolutionDumpForTest() override = default;
    AString GetItemName() const override { return "KestroSolutionDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    bool operator==(const CKestroSolutionDumpForTest& o) const;

    const AString& GetSolutionName() const { return m_SolutionName; }
    int GetNumSolutionVariation() const { return m_NumSolutionVariation; }
    int GetNumValidSolutionVariation() const { return m_NumValidSolutionVariation; }

private:
    AString m_SolutionName;
    int m_NumSolutionVariation = 0;
    int m_NumValidSolutionVariation = 0;
};

// A report and its number of traces.
class DESKRELAY_API CKestroReportDumpForTest : public io::CStreamio_block_object {
public:
    CKestroReportDumpForTest() = default;
    CKestroReportDumpForTest(const AString& name, int numTraces) : m_ReportName(name), m_NumTraces(numTraces) {}
    ~CKestroReportDumpForTest() override = default;
    AString GetItemName() const override { return "KestroReportDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    bool operator==(const CKestroReportDumpForTest& o) const;

    const AString& GetReportName() const { return m_ReportName; }
    int GetNumTraces() const { return m_NumTraces; }

private:
    AString m_ReportName;
    int m_NumTraces = 0;
};

// A desktop design: its identity texts, a solved flag, and three lists, each written after its own
// count key.
class DESKRELAY_API CKestroDesignDumpForTest : public io::CStreamio_block_object {
public:
    CKestroDesignDumpForTest() = default;
    ~CKestroDesignDumpForTest() override = default;
    AString GetItemName() const override { return "KestroDesignDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    io::ReadError ReadSolutions(const io::CBlock& block);
    bool WriteSolutions(io::CBlock& block) const;
    io::ReadError ReadReports(const io::CBlock& block);
    bool WriteReports(io::CBlock& block) const;
    io::ReadError ReadVXSetups(const io::CBlock& block);
    bool WriteVXSetups(io::CBlock& block) const;
    // The Add methods append without touching NumSolutions, NumReports or NumVXSetups; those
    // counts change only through their setters or a read.
    void AddSolution(const CKestroSolutionDumpForTest& s) { m_Solutions.push_back(s); }
    void AddReport(const CKestroReportDumpForTest& r) { m_Reports.push_back(r); }
    void AddVXSetup(const CVarisweepVXSetupsDumpForTest& v) { m_VXSetups.push_back(v); }
    // Copies the list into `out`, replacing what it held.
    void GetVXSetups(std::vector<CVarisweepVXSetupsDumpForTest>& out) const { out = m_VXSetups; }
    bool operator==(const CKestroDesignDumpForTest& o) const;
    bool IsDataValid(AString& reason) const;

    const AString& GetInternalDesignName() const { return m_InternalDesignName; }
    const AString& GetQBSystemID() const { return m_QBSystemID; }
    const AString& GetDesignType() const { return m_DesignType; }
    bool GetIsSolved() const { return m_IsSolved; }
    int GetNumSolutions() const { return m_NumSolutions; }
    int GetNumReports() const { return m_NumReports; }
    int GetNumVXSetups() const { return m_NumVXSetups; }
    const std::vector<CKestroSolutionDumpForTest>& Solutions() const { return m_Solutions; }
    const std::vector<CKestroReportDumpForTest>& Reports() const { return m_Reports; }
    const std::vector<CVarisweepVXSetupsDumpForTest>& VXSetups() const { return m_VXSetups; }
    void SetInternalDesignName(const AString& v) { m_InternalDesignName = v; }
    void SetQBSystemID(const AString& v) { m_QBSystemID = v; }
    void SetDesignType(const AString& v) { m_DesignType = v; }
    void SetIsSolved(bool v) { m_IsSolved = v; }
    void SetNumSolutions(int v) { m_NumSolutions = v; }
    void SetNumReports(int v) { m_NumReports = v; }
    void SetNumVXSetups(int v) { m_NumVXSetups = v; }

private:
    AString m_InternalDesignName;
    AString m_QBSystemID;
    AString m_DesignType;
    bool m_IsSolved = false;
    int m_NumSolutions = 0;
    std::vector<CKestroSolutionDumpForTest> m_Solutions;
    int m_NumReports = 0;
    std::vector<CKestroReportDumpForTest> m_Reports;
    int m_NumVXSetups = 0;
    std::vector<CVarisweepVXSetupsDumpForTest> m_VXSetups;
};

// The desktop project: display name, top-level instance count, designs and result-folder size. A
// system exchanges it in the system's own block, so the project has no block of its own.
class DESKRELAY_API CKestroProjectDumpForTest : public io::CStreamio_block_object {
public:
    CKestroProjectDumpForTest() = default;
    ~CKestroProjectDumpForTest() override = default;
    AString GetItemName() const override { return "KestroProjectDumpForTest"; }
    // A design that fails to read does not make the project's result fail.
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    io::ReadError ReadData(const io::CBlock& block);
    bool WriteData(io::CBlock& block) const;
    // Appends a copy; reading also appends, so designs added before a read stay first.
    void AddKestroDesignForDump(const CKestroDesignDumpForTest& d) { m_Designs.push_back(d); }
    bool operator==(const CKestroProjectDumpForTest& o) const;
    bool IsDataValid(AString& reason) const;
    bool MatchedSystemID(const AString& systemId) const;
    bool MatchedSystemName(const AString& systemName) const;
    bool MatchedVXSetups(const AString& systemId, const std::vector<CQBVXSetupDefinition>& definitions) const;
    bool IsSameVXSetup(const CVarisweepVXSetupsDumpForTest& setup, const CQBVXSetupDefinition& definition) const;
    // Compares the last five components of the two paths.
    bool IsProjectPathSame(const AString& a, const AString& b) const;

    const std::vector<CKestroDesignDumpForTest>& Designs() const { return m_Designs; }
    const AString& GetProjectDisplayName() const { return m_ProjectDisplayName; }
    int GetNumTopLevelDesignInstance() const { return m_NumTopLevelDesignInstance; }
    // Held as uint32_t and exchanged through an unsigned copy.
    uint32_t GetResultFolderSize() const { return m_ResultFolderSize; }
    void SetProjectDisplayName(const AString& v) { m_ProjectDisplayName = v; }
    void SetNumTopLevelDesignInstance(int v) { m_NumTopLevelDesignInstance = v; }
    void SetResultFolderSize(uint32_t v) { m_ResultFolderSize = v; }

private:
    std::vector<CKestroDesignDumpForTest> m_Designs;
    AString m_ProjectDisplayName;
    int m_NumTopLevelDesignInstance = 0;
    uint32_t m_ResultFolderSize = 0;
};

// What the host knows of one system, plus the bound desktop project unless that is omitted. The
// project's keys and design sub-blocks share this system's block.
class DESKRELAY_API CKestroQBSystemDumpForTest : public io::CStreamio_block_object {
public:
    // `projectOmitted`: the desktop project's keys are neither read nor
    // written (the host's request carries systems so).
    explicit CKestroQBSystemDumpForTest(bool projectOmitted) : m_ProjectOmitted(projectOmitted) {}
    ~CKestroQBSystemDumpForTest() override = default;
    AString GetItemName() const override { return "KestroQBSystemDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    io::ReadError ReadCells(const io::CBlock& block);
    bool WriteCells(io::CBlock& block) const;
    io::ReadError ReadQBVXDefinitions(const io::CBlock& block);
    bool WriteQBVXDefinitions(io::CBlock& block) const;
    io::ReadError ReadQBVXDesignPoints(const io::CBlock& block);
    bool WriteQBVXDesignPoints(io::CBlock& block) const;
    // The VX setup list is not part of DoDataExchange; callers that keep it
    // in a block exchange it through these.
    io::ReadError ReadVXSetups(const io::CBlock& block);
    bool WriteVXSetups(io::CBlock& block) const;
    // Stores a copy; it reaches the block only when projectOmitted is false.
    void SetKestroProjectForDump(const CKestroProjectDumpForTest& project) { m_Project = project; }
    void AddCell(const CKestroQBCellStateDumpForTest& c) { m_Cells.push_back(c); }
    void AddQBVXDefinition(const CQBVXSetupDefinition& d) { m_QBVXDefinitions.push_back(d); }
    void AddQBVXDesignPoint(const CQBVXDesignPointDumpForTest& p) { m_QBVXDesignPoints.push_back(p); }
    // Changes what WriteVXSetups writes, but not what DoDataExchange puts in the system's block.
    void AddVXSetup(const CVarisweepVXSetupsDumpForTest& v) { m_VXSetups.push_back(v); }
    bool operator==(const CKestroQBSystemDumpForTest& o) const;
    bool IsDataValid(AString& reason) const;

    const AString& GetSystemName() const { return m_SystemName; }
    const AString& GetSystemID() const { return m_SystemID; }
    const AString& GetDesktopDesignType() const { return m_DesktopDesignType; }
    const AString& GetDesktopProjectName() const { return m_DesktopProjectName; }
    int GetNumCells() const { return m_NumCells; }
    const AString& GetCurrentVXSetup() const { return m_CurrentVXSetup; }
    bool IsProjectOmitted() const { return m_ProjectOmitted; }
    const CKestroProjectDumpForTest& GetProject() const { return m_Project; }
    const std::vector<CKestroQBCellStateDumpForTest>& Cells() const { return m_Cells; }
    const std::vector<CQBVXSetupDefinition>& QBVXDefinitions() const { return m_QBVXDefinitions; }
    const std::vector<CQBVXDesignPointDumpForTest>& QBVXDesignPoints() const { return m_QBVXDesignPoints; }
    const std::vector<CVarisweepVXSetupsDumpForTest>& VXSetups() const { return m_VXSetups; }
    void SetSystemName(const AString& v) { m_SystemName = v; }
    void SetSystemID(const AString& v) { m_SystemID = v; }
    void SetDesktopDesignType(const AString& v) { m_DesktopDesignType = v; }
    void SetDesktopProjectName(const AString& v) { m_DesktopProjectName = v; }
    void SetNumCells(int v) { m_NumCells = v; }
    void SetCurrentVXSetup(const AString& v) { m_CurrentVXSetup = v; }

private:
    AString m_SystemName;
    AString m_SystemID;
    AString m_DesktopDesignType;
    AString m_DesktopProjectName;
    int m_NumCells = 0;
    std::vector<CKestroQBCellStateDumpForTest> m_Cells;
    std::vector<CQBVXSetupDefinition> m_QBVXDefinitions;
    std::vector<CQBVXDesignPointDumpForTest> m_QBVXDesignPoints;
    std::vector<CVarisweepVXSetupsDumpForTest> m_VXSetups;
    AString m_CurrentVXSetup;
    // Set only by the constructor; with no default constructor, every template built for a list
    // read has to state it.
    bool m_ProjectOmitted;
    // Exchanged with this system's block, so reading appends designs to the project held here.
    CKestroProjectDumpForTest m_Project;
};

// The root of the dump: one sub-block per system and no keys of its own.
class DESKRELAY_API CDataIntegrationDataDumpForTest : public io::CStreamio_block_object {
public:
    CDataIntegrationDataDumpForTest() = default;
    ~CDataIntegrationDataDumpForTest() override = default;
    AString GetItemName() const override { return "DataIntegrationDataDumpForTest"; }
    io::ReadError DoDataExchange(io::CBlock& block, bool isRead) override;
    io::ReadError ReadData(const io::CBlock& block);
    bool WriteData(io::CBlock& block) const;
    // Appends a copy; that system's projectOmitted flag decides whether its project is written.
    void AddQuobelSystemForDump(const CKestroQBSystemDumpForTest& s) { m_Systems.push_back(s); }
    int GetNumQuobelSystem() const;
    const std::vector<CKestroQBSystemDumpForTest>& Systems() const { return m_Systems; }

    bool operator==(const CDataIntegrationDataDumpForTest& o) const;
    bool IsDataValid(AString& reason) const;

    // Process-wide and unguarded: comparisons run on one thread at a time.
    static void SetTolerance(double relTolerance, double absTolerance);
    static void GetTolerance(double& relTolerance, double& absTolerance);
    static void SetErrorMessage(const AString& message);
    static AString GetErrorMessage();
    static void ClearMessage();

private:
    // Systems read from a block are built with projectOmitted false and appended after any already
    // held.
    std::vector<CKestroQBSystemDumpForTest> m_Systems;

    // Static, so one value is shared by every root instance in the process.
    static double m_fRelTolerance;
    static double m_fAbsTolerance;
    static AString m_ErrorMsg;
};
