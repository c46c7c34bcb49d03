/*
 * Answers the desktop object's design-exploration requests from an environment script and reports
 * the end of an analysis back to the host-side object. KeepHostObject keeps the host proxy taken
 * from a request under a mutex. AnswerAnalysis reads the script for AnalyzeVXSetup and reports the
 * end either at once or from a detached thread after the delay. The prepare and parametric methods
 * answer from a file and from environment variables. ReportEnd copies the results, builds the
 * status block and calls the host's completion method, tracing what that call returns.
 */
#include "DesktopAnalysisMode.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "DesktopState.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMObject.h"

namespace {

// Method ids of the desktop interface (object 1).
constexpr unsigned kAnalyzeVXSetup = 12, kSetQBProxyInterfaces = 7, kPrepare = 38, kAnalyzeParametric = 39;
// Method id on the host's notification object, used by Complete.
constexpr unsigned kOnVXSetupAnalysisComplete = 4;

// The end of an analysis as the desktop reports it: a raw call of the
// host's notification object, keyed as the interface table says, so that a
// malformed status can be sent too.
int Complete(IKestroCOMUnknown* host, const AString& statusText, bool asBlock)
{
    // Only a proxy can be called raw; any other object gives -100, the same value ReportEnd traces
    // when no host is kept.
    auto* proxy = dynamic_cast<KestroCOMProxyBase*>(host);
    if (!proxy)
        return -100;
    KestroCOM::ProxyCall call(proxy, kOnVXSetupAnalysisComplete);
    call.Arg(0, AString("addin"));
    // As a block, the text is unpacked so the call carries a structured argument; otherwise the
    // text itself is sent.
    if (asBlock) {
        io::CBlock status;
        status.Unpack(statusText);
        call.Arg(1, status);
    } else {
        call.Arg(1, statusText);
    }
    return call.Invoke();
}

std::mutex g_HostLock;  // guards g_Host, set on one worker thread, read on another
IKestroCOMUnknown* g_Host = nullptr;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One parsed DR_DESKTOP_ANALYSIS setting; an absent word leaves its default, so an empty variable
// means no delay, result 0, no status key and no errors.
struct Script {
    int delayMs = 0, result = 0;
    std::string status;
    bool hasStatus = false, early = false, malformed = false, die = false;
    std::vector<std::string> errors;
};

Script ReadScript()
{
    Script s;
    std::istringstream words(Env("DR_DESKTOP_ANALYSIS"));
    // Words split on whitespace, so a status or error text cannot hold spaces; unknown words are
    // ignored, a repeated word overrides and errors= appends. Example: "delay=200 status=Done
    // errors=a|b" gives delayMs 200, status "Done", errors {a, b}.
    for (std::string w; words >> w;) {
        if (w.rfind("delay=", 0) == 0)
            s.delayMs = std::atoi(w.c_str() + 6);
        else if (w.rfind("result=", 0) == 0)
            s.result = std::atoi(w.c_str() + 7);
        else if (w.rfind("status=", 0) == 0) {
            s.status = w.substr(7);
            s.hasStatus = true;
        } else if (w.rfind("errors=", 0) == 0) {
            std::istringstream parts(w.substr(7));
            // An empty value yields no element, while "a||b" yields a, an empty text and b.
            for (std::string e; std::getline(parts, e, '|');)
                s.errors.push_back(e);
        } else if (w == "early")
            s.early = true;
        else if (w == "malformed")
            s.malformed = true;
        else if (w == "die")
            s.die = true;
    }
    return s;
}

void CopyResults()
{
    const std::string source = Env("DR_DESKTOP_RESULTS_SOURCE"), target = Env("DR_DESKTOP_RESULTS_TARGET");
    // Both paths must be set, otherwise nothing is copied.
    if (source.empty() || target.empty())
        return;
    std::ifstream in(source, std::ios::binary);
    // The target is opened with trunc, so it is replaced rather than appended to.
    std::ofstream(target, std::ios::binary | std::ios::trunc) << in.rdbuf();
}

// Copies the results and reports the end as the script says.
void ReportEnd(const Script& s)
{
    // die ends the process at once with status 9, before the copy or the host call and without
    // running destructors, so the host never hears of the end.
    if (s.die)
        std::_Exit(9);
    // Results are copied before the call so they are in place when the host learns of the end.
    CopyResults();
    io::CBlock status("VXSetupAnalysisStatus");
    if (s.hasStatus)
        status.AddText("AnalysisStatus", s.status);
    if (!s.errors.empty()) {
        // A list of texts: a function with one unnamed text per element.
        io::CBlock_func& list = status.AddFunc("ErrorMsgs");
        for (const std::string& e : s.errors)
            list.AddArg(io::CValue::Text(e));
    }
    int r = -100;
    {
        // The lock is held across the host call so KeepHostObject cannot replace the host while it
        // is in use.
        std::lock_guard<std::mutex> g(g_HostLock);
        // The packed block goes with asBlock true; malformed sends text that is no block, with
        // asBlock false so it travels as plain text.
        if (g_Host)
            r = Complete(g_Host, s.malformed ? AString("no block {") : status.Pack(std::ios::scientific, 16),
                         !s.malformed);
    }
    // r stays -100 when no host has been kept.
    TraceLine("analysis\tcomplete\t" + std::to_string(r));
}

bool ReadFile(const std::string& path, std::string& text)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::stringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

}  // namespace

namespace drdesk {

void KeepHostObject(KestroCOMStubBase* stub, const AString& inText)
{
    AString unusedText;
    BinaryDataItemBlock inData, unusedData;
    KestroCOM::StubCall call(inText, inData, unusedText, unusedData);
    IKestroCOMUnknown* host = nullptr;
    // On failure any earlier host stays kept.
    if (call.GetInterface(stub, 0, &host) != 0)
        return;
    std::lock_guard<std::mutex> g(g_HostLock);
    g_Host = host;  // kept for the desktop's life
}

bool AnswerAnalysis(int object, unsigned method, const AString& inText, io::CBlock& reply, int& result)
{
    // Only object 1 is answered; false tells the caller to look elsewhere.
    if (object != 1)
        return false;
    switch (method) {
    case kAnalyzeVXSetup: {
        // The script is read per request, so the environment at that moment decides.
        const Script s = ReadScript();
        result = s.result;
        // A nonzero result is answered without ever reporting an end.
        if (s.result != 0)
            return true;
        // early reports on this thread before the reply; otherwise a detached thread with its own
        // copy of the script waits delayMs and then reports.
        if (s.early)
            ReportEnd(s);
        else
            std::thread([s] {
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
                ReportEnd(s);
            }).detach();
        return true;
    }
    case kPrepare: {
        std::string packed;
        // A missing or unreadable file answers flag "2" false and leaves out "1".
        const bool ok = ReadFile(Env("DR_DESKTOP_PREPARE_REPLY"), packed);
        if (ok)
            reply.AddText("1", packed);
        reply.AddBool("2", ok);
        result = 0;
        return true;
    }
    case kAnalyzeParametric: {
        io::CBlock request, params;
        // The request's "0" text is itself a packed block holding "Variations".
        request.Unpack(inText);
        params.Unpack(request.GetText("0"));
        TraceLine("batch\tvariations\t" + std::string(params.GetText("Variations")));
        // Any value but "false", unset included, answers true.
        reply.AddBool("1", Env("DR_DESKTOP_BATCH_FLAG") != "false");
        result = 0;
        return true;
    }
    default:
        return false;
    }
}

}  // namespace drdesk
