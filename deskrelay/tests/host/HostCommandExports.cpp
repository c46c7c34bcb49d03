// Scenario commands of the test host for the script, command, transfer,
// geometry, dump and kernel-check exports. Each prints "<command>=<result>";
// result callbacks print "RESULT <text>", transfer setters "SETTER <xml>".
// Result buffers are exactly DR_TEXT_BUFFER_CAPACITY bytes, filled with 'Z'
// and followed by guard bytes: a buffer shows as "untouched" while all of
// it is still 'Z', and "guards=broken" means a write went past it.
//
//   runscriptcmd <record> <command>
//   runscriptcmd2 <record> <command> <language> <callback 0|1>
//   generic <record> <command> <arguments> <callback 0|1>
//   runscriptfile <record> <file>
//   runscriptfromdesktop <runScriptInfo>
//   acquire|release <record> <block1> <block2> <block3> <setter 0|1>
//   retrieve <record> <block1> <name> <block2> <setter 0|1>
//   refresh <record> <block1> <block2> <block3> <block4> <setter 0|1>
//   exportmodel <record> <first> <second> <block> [nullbuffer]
//   updateparams <record> <parameters> <first> <second> <block> [nullbuffer]
//   exportgiven <record> <first> <parameters> <block> [nullbuffer]
//   dump <record> <dumpRequest>
//   kernelcheck <project file> <work path>
// A text field "@<file>" stands for the file's content (a script command
// with tabs in it, say).
//   touch <path>   makes an empty file (a desktop's stop file, say)
#include "HostCommandExports.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DeskrelayAPI.h"

namespace drhost {
namespace {

HostOutput g_Out;

struct CommandExports {
    int (*RunScriptCmd)(const char*, const char*);
    int (*RunScriptCmd2)(const char*, const char*, const char*, DR_ResultTextCB);
    int (*ExecuteGenericCommand)(const char*, const char*, const char*, DR_ResultTextCB);
    int (*RunScriptFile)(const char*, const char*);
    int (*RunScriptFileInitiatedFromDesktop)(const char*);
    int (*OnAcquireTransferDataConnection)(const char*, const char*, const char*, const char*, DR_ResultTextCB);
    int (*OnReleaseTransferDataConnection)(const char*, const char*, const char*, const char*, DR_ResultTextCB);
    int (*RetrieveTransferData)(const char*, const char*, const char*, const char*, DR_ResultTextCB);
    int (*OnRefreshTransferData)(const char*, const char*, const char*, const char*, const char*, DR_ResultTextCB);
    int (*ExportModel)(const char*, const char*, const char*, const char*, char*);
    int (*UpdateParameters)(const char*, const char*, const char*, const char*, const char*, char*);
    int (*ExportModelForGivenParameters)(const char*, const char*, const char*, const char*, char*, char*, char*);
    int (*DumpDesktopProjectDataForTest)(const char*, const char*);
    int (*IsGeomKernelUpgradeNeeded)(const char*, const char*);
} g_X;

template <class F>
bool Find(void* lib, const char* name, F& out)
{
    return FindExport(lib, name, out, g_Out);
}

void PrintResult(const char* text)
{
    g_Out.print("RESULT " + g_Out.escape(text));
}

void PrintSetter(const char* xml)
{
    g_Out.print("SETTER " + g_Out.escape(xml));
}

DR_ResultTextCB Callback(const std::string& field, DR_ResultTextCB cb)
{
    return field == "1" ? cb : nullptr;
}

// A result buffer of exactly the agreed capacity with guard bytes behind it.
class GuardedBuffer {
public:
    explicit GuardedBuffer(bool null) : m_null(null)
    {
        std::memset(m_bytes, kFill, DR_TEXT_BUFFER_CAPACITY);
        std::memset(m_bytes + DR_TEXT_BUFFER_CAPACITY, kGuard, kGuardBytes);
    }
    char* Get() { return m_null ? nullptr : m_bytes; }
    bool GuardsIntact() const
    {
        for (size_t i = 0; i < kGuardBytes; ++i)
            if (static_cast<unsigned char>(m_bytes[DR_TEXT_BUFFER_CAPACITY + i]) != kGuard)
                return false;
        return true;
    }
    std::string Shown() const
    {
        size_t n = 0;
        while (n < DR_TEXT_BUFFER_CAPACITY && m_bytes[n] == kFill)
            ++n;
        if (n == DR_TEXT_BUFFER_CAPACITY)
            return "untouched";
        const void* end = std::memchr(m_bytes, '\0', DR_TEXT_BUFFER_CAPACITY);
        return end ? "[" + g_Out.escape(m_bytes) + "]" : "unterminated";
    }

private:
    static constexpr char kFill = 'Z';
    static constexpr unsigned char kGuard = 0xA5;
    static constexpr size_t kGuardBytes = 64;
    bool m_null;
    char m_bytes[DR_TEXT_BUFFER_CAPACITY + kGuardBytes];
};

std::string Guards(std::initializer_list<const GuardedBuffer*> buffers)
{
    for (const GuardedBuffer* b : buffers)
        if (!b->GuardsIntact())
            return " guards=broken";
    return " guards=ok";
}

}  // namespace

bool FindCommandExports(void* lib, const HostOutput& out)
{
    g_Out = out;
    bool ok = Find(lib, "RunScriptCmd", g_X.RunScriptCmd);
    ok &= Find(lib, "RunScriptCmd2", g_X.RunScriptCmd2);
    ok &= Find(lib, "ExecuteGenericCommand", g_X.ExecuteGenericCommand);
    ok &= Find(lib, "RunScriptFile", g_X.RunScriptFile);
    ok &= Find(lib, "RunScriptFileInitiatedFromDesktop", g_X.RunScriptFileInitiatedFromDesktop);
    ok &= Find(lib, "OnAcquireTransferDataConnection", g_X.OnAcquireTransferDataConnection);
    ok &= Find(lib, "OnReleaseTransferDataConnection", g_X.OnReleaseTransferDataConnection);
    ok &= Find(lib, "RetrieveTransferData", g_X.RetrieveTransferData);
    ok &= Find(lib, "OnRefreshTransferData", g_X.OnRefreshTransferData);
    ok &= Find(lib, "ExportModel", g_X.ExportModel);
    ok &= Find(lib, "UpdateParameters", g_X.UpdateParameters);
    ok &= Find(lib, "ExportModelForGivenParameters", g_X.ExportModelForGivenParameters);
    ok &= Find(lib, "DumpDesktopProjectDataForTest", g_X.DumpDesktopProjectDataForTest);
    ok &= Find(lib, "IsGeomKernelUpgradeNeeded", g_X.IsGeomKernelUpgradeNeeded);
    return ok;
}

bool RunCommandExport(const std::vector<std::string>& f)
{
    const std::string& c = f[0];
    auto field = [&](size_t i) -> const std::string& {
        static const std::string empty;
        return i < f.size() ? f[i] : empty;
    };
    // "-" stands for a null text.
    std::vector<std::string> fileTexts(f.size());  // sized once: the pointers handed out stay valid
    auto text = [&](size_t i) -> const char* {
        const std::string& v = field(i);
        if (v == "-")
            return nullptr;
        if (v.rfind("@", 0) != 0)
            return v.c_str();
        std::ifstream in(v.substr(1), std::ios::binary);
        fileTexts[i].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return fileTexts[i].c_str();
    };
    auto done = [&](int r, const std::string& rest = std::string()) {
        g_Out.print(c + "=" + std::to_string(r) + rest);
        return true;
    };

    if (c == "runscriptcmd")
        return done(g_X.RunScriptCmd(text(1), text(2)));
    if (c == "runscriptcmd2")
        return done(g_X.RunScriptCmd2(text(1), text(2), text(3), Callback(field(4), PrintResult)));
    if (c == "generic")
        return done(g_X.ExecuteGenericCommand(text(1), text(2), text(3), Callback(field(4), PrintResult)));
    if (c == "runscriptfile")
        return done(g_X.RunScriptFile(text(1), text(2)));
    if (c == "runscriptfromdesktop")
        return done(g_X.RunScriptFileInitiatedFromDesktop(text(1)));
    if (c == "acquire")
        return done(g_X.OnAcquireTransferDataConnection(text(1), text(2), text(3), text(4),
                                                        Callback(field(5), PrintSetter)));
    if (c == "release")
        return done(g_X.OnReleaseTransferDataConnection(text(1), text(2), text(3), text(4),
                                                        Callback(field(5), PrintSetter)));
    if (c == "retrieve")
        return done(g_X.RetrieveTransferData(text(1), text(2), text(3), text(4), Callback(field(5), PrintSetter)));
    if (c == "refresh")
        return done(g_X.OnRefreshTransferData(text(1), text(2), text(3), text(4), text(5),
                                              Callback(field(6), PrintSetter)));
    if (c == "exportmodel") {
        GuardedBuffer units(field(5) == "nullbuffer");
        const int r = g_X.ExportModel(text(1), text(2), text(3), text(4), units.Get());
        return done(r, " units=" + units.Shown() + Guards({&units}));
    }
    if (c == "updateparams") {
        GuardedBuffer units(field(6) == "nullbuffer");
        const int r = g_X.UpdateParameters(text(1), text(2), text(3), text(4), text(5), units.Get());
        return done(r, " units=" + units.Shown() + Guards({&units}));
    }
    if (c == "exportgiven") {
        const bool null = field(5) == "nullbuffer";
        GuardedBuffer out1(null), out2(null), units(null);
        const int r = g_X.ExportModelForGivenParameters(text(1), text(2), text(3), text(4), out1.Get(), out2.Get(),
                                                        units.Get());
        return done(r, " out1=" + out1.Shown() + " out2=" + out2.Shown() + " units=" + units.Shown() +
                           Guards({&out1, &out2, &units}));
    }
    if (c == "dump")
        return done(g_X.DumpDesktopProjectDataForTest(text(1), text(2)));
    if (c == "kernelcheck")
        return done(g_X.IsGeomKernelUpgradeNeeded(text(1), text(2)));
    if (c == "touch") {
        std::ofstream(field(1)) << "";
        return true;
    }
    return false;
}

}  // namespace drhost
