#pragma once
// Project-data dump fixtures shared by the tests and the records peer (which
// plays the desktop's dump): a host-side system as the host sends it, the
// project the desktop holds for it, and results tables in a block.
#include "cxcore/Token.h"
#include "DumpCmdDefinition.h"
#include "VXSetupResults.h"

namespace drtest {

inline CKestroParameterDefinitionDumpForTest ParamDef(const AString& name, const AString& valueText, bool input)
{
    CKestroParameterDefinitionDumpForTest p(input);
    p.SetParameterName(name);
    p.SetParameterValue(valueText);
    return p;
}

inline CKestroParameterValueDumpForTest ParamValue(const AString& name, const AString& valueText)
{
    CKestroParameterValueDumpForTest p;
    p.SetParameterName(name);
    p.SetParameterValue(valueText);
    return p;
}

// The host's side of one system: cells, one VX setup definition and two
// design points holding real, complex and decibel values.
inline CKestroQBSystemDumpForTest HostSystem(const AString& name, const AString& id)
{
    CKestroQBSystemDumpForTest s(true);
    s.SetSystemName(name);
    s.SetSystemID(id);
    s.SetDesktopDesignType("WaveSolve");
    s.SetDesktopProjectName("motor");
    s.SetNumCells(2);
    s.AddCell(CKestroQBCellStateDumpForTest("Geometry", "UpToDate"));
    s.AddCell(CKestroQBCellStateDumpForTest("Solution", "Unfulfilled"));
    CQBVXSetupDefinition def("ParametricSetup1");
    def.AddParameter(ParamDef("width", "1.5[mm]", true));
    def.AddParameter(ParamDef("dB(S11)", "-20[dB]", false));
    s.AddQBVXDefinition(def);
    for (int i = 0; i < 2; ++i) {
        CQBVXDesignPointDumpForTest dp(AString::Formatted("DP%d", i), i == 0);
        dp.AddParameter(ParamValue("width", AString::Formatted("%d.5[mm]", i + 1)));
        dp.AddParameter(ParamValue("Z0", "50-2.5i"));
        dp.AddParameter(ParamValue("dB(S11)", "-20"));
        s.AddQBVXDesignPoint(dp);
    }
    s.SetCurrentVXSetup("ParametricSetup1");
    return s;
}

// The desktop's project bound to a host system: two designs of the system,
// the first solved with its solutions, a report and the system's setups.
inline CKestroProjectDumpForTest FixtureProject(const CKestroQBSystemDumpForTest& host)
{
    CKestroProjectDumpForTest project;
    project.SetProjectDisplayName(host.GetDesktopProjectName());
    project.SetNumTopLevelDesignInstance(2);
    project.SetResultFolderSize(4096);
    CKestroDesignDumpForTest solved;
    solved.SetInternalDesignName("WaveDesign1");
    solved.SetQBSystemID(host.GetSystemID());
    solved.SetDesignType(host.GetDesktopDesignType());
    solved.SetIsSolved(true);
    solved.SetNumSolutions(2);
    solved.AddSolution(CKestroSolutionDumpForTest("Setup1 : LastAdaptive", 3, 3));
    solved.AddSolution(CKestroSolutionDumpForTest("Setup1 : Sweep", 1, 0));
    solved.SetNumReports(1);
    solved.AddReport(CKestroReportDumpForTest("S Parameter Plot 1", 4));
    solved.SetNumVXSetups(static_cast<int>(host.QBVXDefinitions().size()));
    for (const CQBVXSetupDefinition& def : host.QBVXDefinitions()) {
        CVarisweepVXSetupsDumpForTest setup(def.GetVXSetupName());
        for (const CKestroParameterDefinitionDumpForTest& p : def.Parameters())
            setup.AddParameter(p);
        solved.AddVXSetup(setup);
    }
    project.AddKestroDesignForDump(solved);
    CKestroDesignDumpForTest other;
    other.SetInternalDesignName("Wire3DDesign1");
    other.SetQBSystemID(host.GetSystemID());
    other.SetDesignType("WireSolve 3D");
    project.AddKestroDesignForDump(other);
    return project;
}

// A system that carries its project, made from the host's side through the
// system's own exchange (its project-omitted flag cannot change).
inline CKestroQBSystemDumpForTest WithProject(const CKestroQBSystemDumpForTest& host,
                                              const CKestroProjectDumpForTest& project)
{
    io::CBlock b(host.GetItemName());
    host.Write(b);
    CKestroQBSystemDumpForTest full(false);
    full.Read(b);  // the project's keys are missing: the code says so, the fields are read
    full.SetKestroProjectForDump(project);
    return full;
}

// What the desktop does with a dump request: every system with its project,
// written as block text into the file the request names.
inline bool WriteDumpFile(const io::CBlock& request)
{
    CDumpDesktopProjectDataForTestCmdDefinition definition;
    if (definition.Read(request) != io::kNoError)
        return false;
    std::vector<CKestroQBSystemDumpForTest> systems;
    definition.GetQBSystemData(systems);
    CDataIntegrationDataDumpForTest root;
    for (const CKestroQBSystemDumpForTest& host : systems)
        root.AddQuobelSystemForDump(WithProject(host, FixtureProject(host)));
    io::CBlock b(root.GetItemName());
    root.Write(b);
    io::CToken_ostream out(definition.GetDumpFileFullPath(), io::CToken_ostream::kReplace);
    out << b;
    return out.Close();
}

// False when the file holds no root block; else true with the read code.
inline bool ReadDumpFile(const AString& path, CDataIntegrationDataDumpForTest& root, io::ReadError& code)
{
    io::CToken_istream in(path, 1);
    io::CBlock b;
    if (!in.is_open() || !in.ReadBlock(b) || b.Name() != root.GetItemName())
        return false;
    code = root.Read(b);
    return true;
}

// A results table in a block: "Inputs", "Units", "Outputs" as text vectors
// and one "Row" block per row with "In" and "Out" number vectors.
inline io::CBlock ResultsToBlock(const VXSetupResults& r)
{
    io::CBlock b("Results");
    b.AddTextVec("Inputs", r.m_inputNames);
    b.AddTextVec("Units", r.m_inputUnits);
    b.AddTextVec("Outputs", r.m_outputNames);
    for (const VXSetupResults::Row& row : r.m_resultContent) {
        io::CBlock& one = b.AddBlock("Row");
        one.AddNumberVec("In", row.first);
        one.AddNumberVec("Out", row.second);
    }
    return b;
}

inline void ResultsFromBlock(const io::CBlock& b, VXSetupResults& r)
{
    r.m_inputNames = b.GetTextVec("Inputs");
    r.m_inputUnits = b.GetTextVec("Units");
    r.m_outputNames = b.GetTextVec("Outputs");
    r.m_resultContent.clear();
    for (const io::CBlock_item& it : b)
        if (it.IsBlock())
            r.m_resultContent.emplace_back(it.Block()->GetNumberVec("In"), it.Block()->GetNumberVec("Out"));
}

}  // namespace drtest
