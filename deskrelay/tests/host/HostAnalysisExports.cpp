// Scenario commands of the test host for the design-exploration exports
// (fields split at tabs, "-" a null text, "@<path>" the file's content):
//   analyze <record>      prints "AnalyzeVXSetup=<r> status=<s>"
//   importdp <record>     prints "ImportDesignPts=<r>"
//   exportdp <record> <design point id> <design points>
//                         prints "DesktopExportDesignPoint=<r>"
//   endupdate <location> <value>
//                         prints "EndUpdateDesignPoints=<r>"
//   refreshdp <record> <variables>
//                         prints "RefreshCurrentDesignPoint=<r>"
//   feedback <record> <callback 0|1>
//                         prints "GetFeedbackDeltasForSystem=<r>"; the
//                         callback prints "DELTAS <xml>"
//   batch <launch record> <solve setup> <first:last|false> [extra argument...]
//                         the large-scale batch; the row callback answers
//                         the given rows, or false; prints
//                         "Batch=<r> calls=<n> rowCount=<rows offered>"
#include "HostAnalysisExports.h"

#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "DeskrelayAPI.h"
#include "QBCommandDefinitions.h"

namespace drhost {
namespace {

HostOutput g_Out;
int (*g_AnalyzeVXSetup)(const char*, int*) = nullptr;
int (*g_ImportDesignPts)(const char*) = nullptr;
int (*g_ExportDesignPoint)(const char*, const char*, const char*) = nullptr;
int (*g_EndUpdateDesignPoints)(const char*, int) = nullptr;
int (*g_RefreshCurrentDesignPoint)(const char*, const char*) = nullptr;
int (*g_GetFeedbackDeltasForSystem)(const char*, void (*)(const char*)) = nullptr;
// The batch takes the bridge's own record by reference: the host builds it
// from the record's class, compiled into this program.
decltype(&BatchPrepareAnalyzeParametricSetupForLargeScaleXSV) g_Batch = nullptr;

// The row callback's script and what the bridge offered it.
struct RowScript {
    bool answer = false;
    int first = -1, last = -1;
    int calls = 0, rowCount = -1;
};

bool ScriptedRows(int& first, int& last, int rowCount, void* user)
{
    auto* script = static_cast<RowScript*>(user);
    ++script->calls;
    script->rowCount = rowCount;
    first = script->first;
    last = script->last;
    return script->answer;
}

// "a:b" answers rows a to b; anything else answers false.
RowScript ParseRows(const std::string& text)
{
    RowScript script;
    const size_t colon = text.find(':');
    if (text != "false" && colon != std::string::npos) {
        script.answer = true;
        script.first = std::atoi(text.substr(0, colon).c_str());
        script.last = std::atoi(text.substr(colon + 1).c_str());
    }
    return script;
}

void RunBatch(const std::vector<std::string>& f, const std::string& record)
{
    LaunchSystemInDesktopCmdDef def;
    if (!def.Unpack(record)) {
        g_Out.print("Batch=record does not unpack");
        return;
    }
    RowScript script = ParseRows(f.size() > 3 ? f[3] : std::string());
    std::vector<AString> extra;
    for (size_t i = 4; i < f.size(); ++i)
        extra.emplace_back(f[i]);
    ParametricAnalysisStatus status;
    PrepareForLargeScaleXSVParams params;
    const int r = g_Batch(status, def, f.size() > 2 ? f[2] : std::string(), extra, params, &ScriptedRows, &script);
    g_Out.print("Batch=" + std::to_string(r) + " calls=" + std::to_string(script.calls) +
                " rowCount=" + std::to_string(script.rowCount));
}

template <class F>
bool Find(void* lib, const char* name, F& out)
{
    return FindExport(lib, name, out, g_Out);
}

void PrintDeltas(const char* xml)
{
    g_Out.print("DELTAS " + g_Out.escape(xml));
}

std::string Field(const std::vector<std::string>& f, size_t i)
{
    if (i >= f.size())
        return std::string();
    if (f[i].size() > 1 && f[i][0] == '@') {
        std::ifstream in(f[i].substr(1));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return f[i];
}

}  // namespace

bool FindAnalysisExports(void* library, const HostOutput& out)
{
    g_Out = out;
    return Find(library, "AnalyzeVXSetup", g_AnalyzeVXSetup) & Find(library, "ImportDesignPts", g_ImportDesignPts) &
           Find(library, "DesktopExportDesignPoint", g_ExportDesignPoint) &
           Find(library, "EndUpdateDesignPoints", g_EndUpdateDesignPoints) &
           Find(library, "RefreshCurrentDesignPoint", g_RefreshCurrentDesignPoint) &
           Find(library, "GetFeedbackDeltasForSystem", g_GetFeedbackDeltasForSystem) &
           Find(library, "BatchPrepareAnalyzeParametricSetupForLargeScaleXSV", g_Batch);
}

bool RunAnalysisExport(const std::vector<std::string>& f)
{
    const std::string command = f.empty() ? std::string() : f[0];
    const std::string record = Field(f, 1);
    const char* text = f.size() > 1 && f[1] == "-" ? nullptr : record.c_str();
    if (command == "analyze") {
        int status = -1;
        const int r = g_AnalyzeVXSetup(text, &status);
        g_Out.print("AnalyzeVXSetup=" + std::to_string(r) + " status=" + std::to_string(status));
        return true;
    }
    if (command == "importdp") {
        g_Out.print("ImportDesignPts=" + std::to_string(g_ImportDesignPts(text)));
        return true;
    }
    // The texts after the record, "-" a null text.
    const std::string second = Field(f, 2), third = Field(f, 3);
    auto textOf = [&f](size_t i, const std::string& value) { return f.size() > i && f[i] == "-" ? nullptr : value.c_str(); };
    if (command == "exportdp") {
        g_Out.print("DesktopExportDesignPoint=" +
                    std::to_string(g_ExportDesignPoint(text, textOf(2, second), textOf(3, third))));
        return true;
    }
    if (command == "endupdate") {
        g_Out.print("EndUpdateDesignPoints=" + std::to_string(g_EndUpdateDesignPoints(text, std::atoi(second.c_str()))));
        return true;
    }
    if (command == "refreshdp") {
        g_Out.print("RefreshCurrentDesignPoint=" + std::to_string(g_RefreshCurrentDesignPoint(text, textOf(2, second))));
        return true;
    }
    if (command == "feedback") {
        g_Out.print("GetFeedbackDeltasForSystem=" +
                    std::to_string(g_GetFeedbackDeltasForSystem(text, second == "1" ? &PrintDeltas : nullptr)));
        return true;
    }
    if (command == "batch") {
        RunBatch(f, record);
        return true;
    }
    return false;
}

}  // namespace drhost
