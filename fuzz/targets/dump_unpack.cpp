// Unpacks arbitrary text as a project-data dump. A dump that unpacks goes
// through the validity check and compares equal to itself, unless a value
// is NaN or a list holds two elements whose names differ only in case
// (matching by name then pairs different elements). The same text read as
// a dump request must write back to a text that reads the same.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "../../deskrelay/records/DumpCmdDefinition.h"
#include "../../deskrelay/records/ProjectDataDump.h"

namespace {

// False when a list holds a name twice (ignoring case) or a value is NaN.
class SelfComparable {
public:
    bool Root(const CDataIntegrationDataDumpForTest& r)
    {
        Names(r.Systems(), [](const auto& s) { return s.GetSystemName(); });
        for (const CKestroQBSystemDumpForTest& s : r.Systems()) {
            Names(s.Cells(), [](const auto& c) { return c.GetCellName(); });
            Names(s.QBVXDefinitions(), [](const auto& d) { return d.GetVXSetupName(); });
            for (const CQBVXSetupDefinition& d : s.QBVXDefinitions())
                Params(d.Parameters());
            for (const CQBVXDesignPointDumpForTest& p : s.QBVXDesignPoints()) {
                Names(p.Parameters(), [](const auto& v) { return v.GetParameterName(); });
                for (const CKestroParameterValueDumpForTest& v : p.Parameters())
                    if (std::isnan(v.GetParameterValue().GetReal()) || std::isnan(v.GetParameterValue().GetImag()))
                        m_ok = m_ok && v.GetParameterValue().GetParameterType() == ValueBase::kOther;
            }
            const CKestroProjectDumpForTest& project = s.GetProject();
            Names(project.Designs(), [](const auto& d) { return d.GetInternalDesignName(); });
            for (const CKestroDesignDumpForTest& d : project.Designs()) {
                Names(d.Solutions(), [](const auto& x) { return x.GetSolutionName(); });
                Names(d.Reports(), [](const auto& x) { return x.GetReportName(); });
                Names(d.VXSetups(), [](const auto& x) { return x.GetVXSetupName(); });
                for (const CVarisweepVXSetupsDumpForTest& v : d.VXSetups())
                    Params(v.Parameters());
            }
        }
        return m_ok;
    }

private:
    template <class List, class NameOf>
    void Names(const List& list, NameOf nameOf)
    {
        std::set<AString, NoCaseLess> seen;
        for (const auto& e : list)
            m_ok = seen.insert(nameOf(e)).second && m_ok;
    }
    void Params(const std::vector<CKestroParameterDefinitionDumpForTest>& list)
    {
        Names(list, [](const auto& p) { return p.GetParameterName(); });
    }
    bool m_ok = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const AString text(reinterpret_cast<const char*>(data), size);
    CDumpDesktopProjectDataForTestCmdDefinition request;
    if (request.Unpack(text)) {
        const AString packed = request.Pack(std::ios_base::scientific, 16);
        CDumpDesktopProjectDataForTestCmdDefinition again;
        if (!again.Unpack(packed) || again.Pack(std::ios_base::scientific, 16) != packed) {
            std::fprintf(stderr, "dump_unpack: a written dump request reads back otherwise\n");
            std::abort();
        }
    }
    CDataIntegrationDataDumpForTest root;
    if (!root.Unpack(text))
        return 0;
    AString reason;
    root.IsDataValid(reason);
    CDataIntegrationDataDumpForTest::ClearMessage();
    if (SelfComparable().Root(root) && !(root == root)) {
        std::fprintf(stderr, "dump_unpack: a dump differs from itself: %s\n",
                     CDataIntegrationDataDumpForTest::GetErrorMessage().c_str());
        std::abort();
    }
    return 0;
}
