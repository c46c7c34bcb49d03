// Scenario commands of the test host for the design-exploration exports
// (fields split at tabs, "-" a null text, "@<path>" the file's content):
//   analyze <record>      prints "AnalyzeVXSetup=<r> status=<s>"
//   importdp <record>     prints "ImportDesignPts=<r>"
#include "HostAnalysisExports.h"

#include <dlfcn.h>

#include <fstream>
#include <iterator>

namespace drhost {
namespace {

HostOutput g_Out;
int (*g_AnalyzeVXSetup)(const char*, int*) = nullptr;
int (*g_ImportDesignPts)(const char*) = nullptr;

template <class F>
bool Find(void* lib, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (!out)
        g_Out.print(std::string("MISSING ") + name);
    return out != nullptr;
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
    return Find(library, "AnalyzeVXSetup", g_AnalyzeVXSetup) & Find(library, "ImportDesignPts", g_ImportDesignPts);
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
    return false;
}

}  // namespace drhost
