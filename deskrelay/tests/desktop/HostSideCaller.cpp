/*
 * Calls the host-side objects through the bridge's proxies, either from a one-shot caller process
 * or from a script command the desktop receives. Both paths end in CallObject, which unmarshals a
 * packed reference and dispatches by method name through two static tables of typed wrappers, or
 * sends a numeric id raw. It gathers out-values as escaped "outN=" lines after a result line.
 * Params turns text arguments, or file contents for "@" arguments, into the types each method
 * takes. OnDesktopRequest keeps the references from SetQBProxyInterfaces under a mutex, and a
 * later callback command looks one up by object number.
 */
#include "HostSideCaller.h"

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../BridgeTestSupport.h"
#include "KestroCOMInterfaceSupport.h"
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

namespace {

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;

using drtest::Escape;

// An argument starting with '@' is replaced by the named file's bytes, an unreadable file giving
// an empty text; "@/tmp/b" yields the content of /tmp/b, while "x" stays "x".
std::string Value(const std::string& arg)
{
    if (arg.empty() || arg[0] != '@')
        return arg;
    std::ifstream in(arg.substr(1), std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Typed views of the arguments; missing ones are empty.
struct Params {
    const Args& args;
    // An index past the end gives an empty text, so a missing bool is false and a missing int 0.
    AString Text(size_t i) const { return i < args.size() ? AString(Value(args[i])) : AString(); }
    // Only the exact text "true" is true.
    bool Bool(size_t i) const { return Text(i) == "true"; }
    int Int(size_t i) const { return std::atoi(Text(i).c_str()); }
    io::CBlock Block(size_t i) const
    {
        io::CBlock b;
        // A text that does not unpack still yields a block, so the call is made anyway.
        b.Unpack(Text(i));
        return b;
    }
};

struct Outs {
    Lines lines;
    // Each out-value becomes one line "out<position>=<escaped text>"; bools print as "true" or
    // "false", blocks as their packed text.
    void Put(int position, const AString& v) { lines.push_back("out" + std::to_string(position) + "=" + Escape(v)); }
    void Put(int position, bool v) { Put(position, AString(v ? "true" : "false")); }
    void Put(int position, const io::CBlock& v) { Put(position, v.Pack(std::ios::scientific, 16)); }
};

using Desktop3Call = std::function<int(IQBProxyForDesktop3&, const Params&, Outs&)>;
using GUICall = std::function<int(IQBProxyGUIOperationsForDesktop&, const Params&, Outs&)>;

// A method that takes (ctx, text) and nothing else.
Desktop3Call CtxText(int (IQBProxyForDesktop3::*m)(const AString&, const AString&))
{
    // Argument 0 is the ctx text and argument 1 the second text; there are no out-values.
    return [m](IQBProxyForDesktop3& o, const Params& p, Outs&) { return (o.*m)(p.Text(0), p.Text(1)); };
}
Desktop3Call CtxBlock(int (IQBProxyForDesktop3::*m)(const AString&, const io::CBlock&))
{
    return [m](IQBProxyForDesktop3& o, const Params& p, Outs&) { return (o.*m)(p.Text(0), p.Block(1)); };
}
Desktop3Call CtxTextBlock(int (IQBProxyForDesktop3::*m)(const AString&, const AString&, const io::CBlock&))
{
    return [m](IQBProxyForDesktop3& o, const Params& p, Outs&) { return (o.*m)(p.Text(0), p.Text(1), p.Block(2)); };
}

const std::map<std::string, Desktop3Call>& Desktop3Calls()
{
    using I = IQBProxyForDesktop3;
    // Built once on first use; a name not found here makes CallObject report an unknown method.
    // Out positions continue the argument numbering: OnNewDesktopDesignCreated takes three inputs,
    // so its outs are 3 and 4.
    static const std::map<std::string, Desktop3Call> calls = {
        {"SetQBCellStateInfo", CtxTextBlock(&I::SetQBCellStateInfo)},
        {"OnNewDesktopDesignCreated",
         [](I& o, const Params& p, Outs& out) {
             bool accepted = false;
             io::CBlock result;
             const int r = o.OnNewDesktopDesignCreated(p.Text(0), p.Block(1), p.Text(2), accepted, result);
             out.Put(3, accepted);
             out.Put(4, result);
             return r;
         }},
        {"OnVXSetupsEdited", CtxTextBlock(&I::OnVXSetupsEdited)},
        {"OnVXSetupAnalysisComplete", CtxBlock(&I::OnVXSetupAnalysisComplete)},
        {"AddKestroMessages", CtxBlock(&I::AddKestroMessages)},
        {"MoveFileToBackup", CtxText(&I::MoveFileToBackup)},
        {"MoveDirToBackup", CtxText(&I::MoveDirToBackup)},
        {"CopyFileToBackup", CtxText(&I::CopyFileToBackup)},
        {"CopyDirToBackup", CtxText(&I::CopyDirToBackup)},
        {"AddProgressMessage", CtxBlock(&I::AddProgressMessage)},
        {"SignalQBProjectSaveNeeded", CtxText(&I::SignalQBProjectSaveNeeded)},
        {"RecordDesktopScriptCmd",
         [](I& o, const Params& p, Outs&) { return o.RecordDesktopScriptCmd(p.Text(0), p.Text(1), p.Text(2), p.Text(3)); }},
        {"SetSourceQBSystemInfo", CtxTextBlock(&I::SetSourceQBSystemInfo)},
        {"GetProxyInterfaceVersionNumber",
         [](I& o, const Params& p, Outs& out) {
             AString version;
             const int r = o.GetProxyInterfaceVersionNumber(p.Text(0), version);
             out.Put(1, version);
             return r;
         }},
        {"RunSingleQuery",
         [](I& o, const Params& p, Outs& out) {
             AString answer;
             const int r = o.RunSingleQuery(p.Text(0), p.Text(1), p.Text(2), answer);
             out.Put(3, answer);
             return r;
         }},
        {"PostGenericCommand",
         [](I& o, const Params& p, Outs&) { return o.PostGenericCommand(p.Text(0), p.Text(1), p.Text(2)); }},
        {"VerifyMode",
         [](I& o, const Params& p, Outs& out) {
             AString answer;
             const int r = o.VerifyMode(p.Int(0), p.Text(1), answer);
             out.Put(2, answer);
             return r;
         }},
    };
    return calls;
}

const std::map<std::string, GUICall>& GUICalls()
{
    using I = IQBProxyGUIOperationsForDesktop;
    // The same scheme for the GUI-operations object, used for every object number other than 1.
    static const std::map<std::string, GUICall> calls = {
        {"SaveQBProject", [](I& o, const Params&, Outs&) { return o.SaveQBProject(); }},
        {"CloseDesktop", [](I& o, const Params& p, Outs&) { return o.CloseDesktop(p.Text(0)); }},
        {"GetAvailableKestroSystems",
         [](I& o, const Params& p, Outs& out) {
             io::CBlock systems;
             const int r = o.GetAvailableKestroSystems(p.Text(0), p.Text(1), systems);
             out.Put(2, systems);
             return r;
         }},
        {"CoCreateKestroSystemCOMInterfaces",
         [](I& o, const Params& p, Outs& out) {
             // Two inputs come first, so the five outs are positions 2 to 6.
             AString a, b, c, d;
             bool flag = false;
             const int r = o.CoCreateKestroSystemCOMInterfaces(p.Text(0), p.Bool(1), a, b, c, d, flag);
             out.Put(2, a);
             out.Put(3, b);
             out.Put(4, c);
             out.Put(5, d);
             out.Put(6, flag);
             return r;
         }},
        {"ReleaseKestroQBSystem", [](I& o, const Params& p, Outs&) { return o.ReleaseKestroQBSystem(p.Text(0)); }},
        {"RefreshQBSystemComponent",
         [](I& o, const Params& p, Outs&) {
             return o.RefreshQBSystemComponent(p.Text(0), p.Text(1), p.Text(2), p.Bool(3));
         }},
    };
    return calls;
}

// A number: sent as it stands, the arguments as texts, the reply printed
// key by key.
int RawCall(IKestroCOMUnknown* object, unsigned id, const Params& p, Outs& out)
{
    auto* proxy = dynamic_cast<KestroCOMProxyBase*>(object);
    // A non-proxy gives kErrNotProxy and no call is made.
    if (!proxy)
        return KestroCOM::kErrNotProxy;
    KestroCOM::ProxyCall call(proxy, id);
    // Every argument is sent as a text at its own index: "0", "1" and so on.
    for (size_t i = 0; i < p.args.size(); ++i)
        call.Arg(static_cast<int>(i), p.Text(i));
    const int r = call.Invoke();
    // Out-values are probed only at positions 0 to 7, and each one present is printed.
    for (int position = 0; position < 8; ++position) {
        AString v;
        if (call.Out(position, v))
            out.Put(position, v);
    }
    return r;
}

// One call on the object of `reference`; the journal's lines.
Lines CallObject(const io::CBlock& reference, int object, const std::string& method, const Args& args)
{
    IKestroCOMUnknown* unknown = nullptr;
    const int u = KestroCOM::UnMarshallBlockToInterface(&unknown, reference);
    // A failed unmarshal returns only "unmarshal=<code>", with code 0 when it succeeded but gave
    // no object.
    if (u != 0 || !unknown)
        return {"unmarshal=" + std::to_string(u)};
    const Params p{args};
    Outs out;
    int r = 0;
    bool known = true;
    // A method starting with a digit is a raw id; stoul reads the leading digits, so "12x" sends
    // 12.
    if (!method.empty() && std::isdigit(static_cast<unsigned char>(method[0]))) {
        r = RawCall(unknown, static_cast<unsigned>(std::stoul(method)), p, out);
    } else if (object == 1) {
        IQBProxyForDesktop3* o = nullptr;
        auto it = Desktop3Calls().find(method);
        // The method is known only when the table has it and the object yields the typed
        // interface.
        known = it != Desktop3Calls().end() && unknown->GetInterfaceForEdit(&o);
        if (known)
            r = it->second(*o, p, out);
    } else {
        IQBProxyGUIOperationsForDesktop* o = nullptr;
        auto it = GUICalls().find(method);
        known = it != GUICalls().end() && unknown->GetInterfaceForEdit(&o);
        if (known)
            r = it->second(*o, p, out);
    }
    // A fence: the object serves one connection's calls in order, so when an
    // unknown id is answered a one-way call before it has been served (and
    // this process, its sender, was still there to be verified). Not so for
    // a one-way method that itself calls out: a temporary thread answers the
    // fence while it waits.
    Outs ignored;
    // The fence runs even when the method was unknown, before the instance is released.
    RawCall(unknown, 0, Params{Args()}, ignored);
    KestroCOM::ReleaseInstance(unknown);
    // An unknown method yields a single line with no result, which RunCaller turns into exit
    // status 5.
    if (!known)
        return {"unknown method " + method};
    Lines lines = {"result=" + std::to_string(r)};
    lines.insert(lines.end(), out.lines.begin(), out.lines.end());
    return lines;
}

// The references SetQBProxyInterfaces handed over, by object.
std::mutex g_RefLock;
// Keyed by object number 1 or 2, from positions 0 and 1 of SetQBProxyInterfaces; a later request
// replaces the entries it carries.
std::map<int, io::CBlock> g_References;

void TraceCallback(const Lines& lines)
{
    // Without DR_DESKTOP_TRACE the lines are dropped; each call opens the file for appending.
    const char* path = std::getenv("DR_DESKTOP_TRACE");
    if (!path)
        return;
    std::ofstream trace(path, std::ios::app);
    for (const std::string& l : lines)
        trace << "callback\t" << l << "\n";
}

Args SplitTabs(const std::string& line)
{
    Args fields;
    std::string field;
    std::istringstream in(line);
    // Empty fields between tabs are kept, but a trailing tab adds no field.
    while (std::getline(in, field, '\t'))
        fields.push_back(field);
    return fields;
}

}  // namespace

int TestDesktopHostSide::RunCaller(int argc, char** argv)
{
    // Needs the mode word, reference file, object and method; argv[1] itself is not read here.
    if (argc < 5)
        return 2;
    kcrt::SetUpRuntimeProcess();
    const int started = KestroCOM::CoInitialize();
    // -30 is accepted along with 0; any other code ends with status 3.
    if (started != 0 && started != -30)
        return 3;
    io::CBlock reference;
    // The reference file is read through Value by prefixing "@"; text that does not unpack gives
    // status 4.
    if (!reference.Unpack(AString(Value(std::string("@") + argv[2]))))
        return 4;
    // Arguments from argv[5] on belong to the method.
    const Lines lines = CallObject(reference, std::atoi(argv[3]), argv[4], Args(argv + 5, argv + argc));
    for (const std::string& l : lines)
        std::printf("%s\n", l.c_str());
    std::fflush(stdout);
    KestroCOM::CoFinalize();
    // Status 0 whenever the call was made, whatever its result; 5 for an unmarshal failure or an
    // unknown method.
    return lines.size() && lines[0].rfind("result=", 0) == 0 ? 0 : 5;
}

void TestDesktopHostSide::OnDesktopRequest(int object, unsigned method, const AString& request)
{
    constexpr unsigned kSetQBProxyInterfaces = 7, kRunDesktopScriptCmd = 16;
    // Only SetQBProxyInterfaces and RunDesktopScriptCmd on object 1 matter here; every other
    // request passes untouched.
    if (object != 1 || (method != kSetQBProxyInterfaces && method != kRunDesktopScriptCmd))
        return;
    io::CBlock in;
    in.Unpack(request);
    if (method == kSetQBProxyInterfaces) {
        std::lock_guard<std::mutex> g(g_RefLock);
        // The reference at request position 0 becomes object 1 and position 1 object 2; a missing
        // one keeps its earlier entry.
        for (int position : {0, 1})
            if (const io::CBlock* ref = in.FindBlock(AString::Formatted("%d", position)))
                g_References[position + 1] = *ref;
        return;
    }
    AString command;
    in.Get("0", command);
    const Args fields = SplitTabs(command);
    // Needs at least "callback", an object and a method; other script commands are ignored here.
    if (fields.size() < 3 || fields[0] != "callback")
        return;
    io::CBlock reference;
    {
        std::lock_guard<std::mutex> g(g_RefLock);
        auto it = g_References.find(std::atoi(fields[1].c_str()));
        if (it == g_References.end()) {
            TraceCallback({"no reference"});
            return;
        }
        reference = it->second;
    }
    // The object number also picks the table: 1 the desktop proxy, any other the GUI-operations
    // one.
    TraceCallback(CallObject(reference, std::atoi(fields[1].c_str()), fields[2], Args(fields.begin() + 3, fields.end())));
}
