// The test desktop: the peer the bridge's desktop-side proxies talk to. It
// runs the object runtime in client mode (it listens) and serves three
// objects whose stubs know no method: each request is traced raw and
// answered as the behaviour file says, so that tests check the requests
// against the interface tables, not against code shared with the proxies.
//
//   dr_test_desktop -qbdatainteg <file>
//
// Serves interfaces 1 and 2 under "DesktopInterfaceForQBProxyStubFactory"
// and the geometry interface (1) under
// "GeometryInterfaceForCADPlugInProxyStubFactory", whose reference method 37
// of interface 1 hands out. Writes the "ConnectionParameters" block (its pid
// and path, both stub blocks) under a temporary name, then renames it to
// <file>. Serves until the file named by DR_DESKTOP_STOP exists.
//
// DR_DESKTOP_TRACE: file that gets one line per request:
//   <interface>\t<method>\t<request text, \r \n \\ escaped>
// DR_DESKTOP_BEHAVIOUR: lines "<interface> <method> <directive>...", with
// directives result=<n>, out=<key>:<int|bool|text|block|file|textlen>:<value>,
// noresult (no "VEZ_ADURIRA"), empty (empty reply), delay=<ms>, hang, exit
// (_exit(7) in mid-call), stophost=<ms> (stops its parent, the host, answers,
// ends 200 ms later without removing its files, and a helper process
// continues the host once the desktop has ended, <ms> after the stop at the
// latest: the host finds the desktop gone as soon as it has the answer). Interface 3 is the geometry interface.
//
// DR_DESKTOP_LOCK_GRANTS=<n>: UI lock requests after the first n are refused.
//
// A method without a behaviour line is answered by the desktop's state
// (DesktopState.h: the UI lock count, exclusivity, the project's lock,
// autosave and log files, saves, the end request) or by DesktopCommands.h
// (the dump file), else with result 0.
// After OnDoneUsingDesktopForDataIntegration it removes its files and ends.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "../BridgeTestSupport.h"
#include "DesktopAnalysisMode.h"
#include "DesktopCommands.h"
#include "DesktopState.h"
#include "HostSideCaller.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMObject.h"

namespace {

constexpr const char* kDesktopFactory = "DesktopInterfaceForQBProxyStubFactory";
constexpr const char* kGeometryFactory = "GeometryInterfaceForCADPlugInProxyStubFactory";
constexpr int kGeometry = 3;
constexpr unsigned kGetEditorInterface = 37;
constexpr unsigned kSetQBProxyInterfaces = 7;

std::mutex g_TraceLock;
std::string g_GeometryReference;  // packed, set before any call can arrive

using drtest::Escape;

void Trace(int object, unsigned method, const AString& request)
{
    TraceLine(std::to_string(object) + "\t" + std::to_string(method) + "\t" + Escape(request));
}

struct Behaviour {
    bool found = false, noResult = false, empty = false, hang = false, exit = false;
    int result = 0, delayMs = 0, stopHostMs = 0;
    std::vector<std::string> outs;  // key:kind:value
};

Behaviour Find(int object, unsigned method)
{
    Behaviour b;
    const char* path = std::getenv("DR_DESKTOP_BEHAVIOUR");
    std::ifstream in(path ? path : "");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        int o = 0;
        unsigned m = 0;
        if (!(words >> o >> m) || o != object || m != method)
            continue;
        b.found = true;
        for (std::string w; words >> w;) {
            if (w.rfind("result=", 0) == 0)
                b.result = std::atoi(w.c_str() + 7);
            else if (w.rfind("out=", 0) == 0)
                b.outs.push_back(w.substr(4));
            else if (w.rfind("delay=", 0) == 0)
                b.delayMs = std::atoi(w.c_str() + 6);
            else if (w.rfind("stophost=", 0) == 0)
                b.stopHostMs = std::atoi(w.c_str() + 9);
            else if (w == "noresult")
                b.noResult = true;
            else if (w == "empty")
                b.empty = true;
            else if (w == "hang")
                b.hang = true;
            else if (w == "exit")
                b.exit = true;
        }
    }
    return b;
}

void PutOut(io::CBlock& reply, const std::string& entry)
{
    const size_t a = entry.find(':'), b = entry.find(':', a + 1);
    if (a == std::string::npos || b == std::string::npos)
        return;
    const AString key = entry.substr(0, a), kind = entry.substr(a + 1, b - a - 1), value = entry.substr(b + 1);
    if (kind == "int")
        reply.AddInt(key, std::atoi(value.c_str()));
    else if (kind == "bool")
        reply.AddBool(key, value == "true");
    else if (kind == "textlen")
        reply.AddText(key, AString(std::strtoul(value.c_str(), nullptr, 10), 'm'));
    else if (kind == "block") {
        // A block named by the value, holding one text, travels packed.
        io::CBlock inner(value);
        inner.AddText("Value", value);
        reply.AddText(key, inner.Pack(std::ios::scientific, 16));
    } else if (kind == "file") {
        // The text of the file named by the value (a packed block may hold
        // blanks, which a behaviour line cannot).
        std::ifstream in(value);
        reply.AddText(key, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    } else
        reply.AddText(key, value);
}

// DR_DESKTOP_LOCK_GRANTS=n: UI lock requests after the first n are refused
// (a desktop that becomes busy). True when this request is one of them.
bool LockBeyondGrants(int object, unsigned method, io::CBlock& reply)
{
    static std::atomic<int> requests{0};
    const char* grants = std::getenv("DR_DESKTOP_LOCK_GRANTS");
    if (!grants || object != 2 || method != 1 || requests++ < std::atoi(grants))
        return false;
    reply.AddBool("1", false);
    reply.AddInt("VEZ_ADURIRA", 0);
    return true;
}

// The "stophost" directive: the host stays stopped until this desktop has
// answered and ended; a helper of its own continues it afterwards.
void StopHostUntilGone(int continueAfterMs)
{
    const pid_t host = getppid();
    if (host <= 1 || kill(host, SIGSTOP) != 0)
        return;
    const pid_t desktop = getpid();
    const pid_t helper = fork();
    if (helper == 0) {
        // Only async-signal-safe calls here: the desktop has other threads.
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        // The desktop has ended once this helper is no longer its child.
        constexpr int kPollMs = 10;
        const timespec poll{0, kPollMs * 1000000L};
        for (int waited = 0; getppid() == desktop && waited < continueAfterMs; waited += kPollMs)
            nanosleep(&poll, nullptr);
        kill(host, SIGCONT);
        _exit(0);
    }
    if (helper < 0) {
        kill(host, SIGCONT);
        return;
    }
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        _exit(7);
    }).detach();
}

int Answer(int object, unsigned method, AString& outText, const AString& inText)
{
    Trace(object, method, inText);
    TestDesktopHostSide::OnDesktopRequest(object, method, inText);
    const Behaviour b = Find(object, method);
    if (b.exit)
        _exit(7);
    if (b.hang)
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    if (b.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
    if (b.stopHostMs > 0)
        StopHostUntilGone(b.stopHostMs);
    if (b.empty) {
        outText.clear();
        return 0;
    }
    io::CBlock reply("KestroCOM");
    int result = b.result;
    if (!b.found && LockBeyondGrants(object, method, reply)) {
        outText = reply.Pack(std::ios::scientific, 16);
        return 0;
    }
    if (!b.found && (drdesk::AnswerAnalysis(object, method, inText, reply, result) ||
                     drdesk::AnswerFromState(object, method, inText, reply, result) ||
                     drdesk::AnswerCommand(object, method, inText, reply, result))) {
        reply.AddInt("VEZ_ADURIRA", result);
        outText = reply.Pack(std::ios::scientific, 16);
        return result;
    }
    for (const std::string& o : b.outs)
        PutOut(reply, o);
    if (object == 1 && method == kGetEditorInterface && !b.found)
        reply.AddText("2", g_GeometryReference);
    if (!b.noResult)
        reply.AddInt("VEZ_ADURIRA", b.result);
    outText = reply.Pack(std::ios::scientific, 16);
    return b.result;
}

class ITestDesktopObject : public virtual IKestroCOMUnknown {};

template <int Object>
class TestDesktopObject : public ITestDesktopObject,
                          public KestroCOMStub<KestroCOMMultiThreadModel, TestDesktopObject<Object>>,
                          public KestroCOMInstanceCreator<TestDesktopObject<Object>> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock&, AString const& inText,
                          BinaryDataItemBlock const&) override
    {
        if (Object == 1 && fn == kSetQBProxyInterfaces)
            drdesk::KeepHostObject(this, inText);
        return Answer(Object, fn, outText, inText);
    }
};

class TestDesktopFactory : public KestroCOMProxyStubFactory<TestDesktopFactory>,
                           public KestroCOMInstanceCreator<TestDesktopFactory> {};
class TestGeometryFactory : public KestroCOMProxyStubFactory<TestGeometryFactory>,
                            public KestroCOMInstanceCreator<TestGeometryFactory> {};

}  // namespace

void TraceLine(const std::string& line)
{
    const char* path = std::getenv("DR_DESKTOP_TRACE");
    if (!path)
        return;
    std::lock_guard<std::mutex> g(g_TraceLock);
    std::ofstream(path, std::ios::app) << line << "\n";
}

KESTROCOM_FACTORY(TestDesktopFactory, kDesktopFactory)
KESTROCOM_FACTORY(TestGeometryFactory, kGeometryFactory)
using DesktopMain = TestDesktopObject<1>;
using DesktopBackground = TestDesktopObject<2>;
using DesktopGeometry = TestDesktopObject<kGeometry>;
KESTROCOM_STUB(TestDesktopFactory, KestroCOMMultiThreadModel, DesktopMain, 1, kDesktopFactory)
KESTROCOM_STUB(TestDesktopFactory, KestroCOMMultiThreadModel, DesktopBackground, 2, kDesktopFactory)
KESTROCOM_STUB(TestGeometryFactory, KestroCOMMultiThreadModel, DesktopGeometry, 1, kGeometryFactory)

namespace {

template <class T>
bool Create(KestroCOMObject<T>*& object, io::CBlock& reference)
{
    if (KestroCOMObject<T>::CreateInstance(&object) != 0)
        return false;
    object->AddRef();
    object->GetCommParamsToMarshall(reference);
    return true;
}

// The stub block with its "CommDetails" port replaced by one nobody uses.
void PointAtDeadPort(io::CBlock& stub)
{
    if (io::CBlock* details = stub.FindBlock("CommDetails"))
        details->SetText("ListenPort", AString::Formatted("%d", kclaunch::FreePort()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::string(argv[1]) == "-caller")
        return TestDesktopHostSide::RunCaller(argc, argv);
    const std::string mode = drdesk::StartState(argc, argv);
    if (argc < 3 || std::string(argv[1]) != "-qbdatainteg")
        return 2;
    if (mode == "exit")
        return 3;
    kcrt::SetUpRuntimeProcess();
    const int r = KestroCOM::CoInitialize();
    if (r != 0 && r != -30)
        return 3;
    KestroCOMObject<DesktopMain>* main = nullptr;
    KestroCOMObject<DesktopBackground>* background = nullptr;
    KestroCOMObject<DesktopGeometry>* geometry = nullptr;
    io::CBlock mainRef("DesktopStubBlock"), backgroundRef("DesktopBackgroundObjStubBlock"), geometryRef("KestroCOM");
    if (!Create(geometry, geometryRef) || !Create(main, mainRef) || !Create(background, backgroundRef))
        return 4;
    g_GeometryReference = geometryRef.Pack(std::ios::scientific, 16);
    if (mode == "deadport") {
        PointAtDeadPort(mainRef);
        PointAtDeadPort(backgroundRef);
    }

    io::CBlock parameters("ConnectionParameters");
    parameters.AddInt("DesktopProcessID", mode == "wrongpid" ? 1 : static_cast<int>(getpid()));
    parameters.AddText("DesktopProcessPath", kcrt::BinDir() + "dr_test_desktop");
    parameters.AddBool("LaunchedByQB", true);
    parameters.AddBlock(mainRef);
    parameters.AddBlock(backgroundRef);
    const std::string packed = parameters.Pack(std::ios::scientific, 16);
    drdesk::SetConnectionParameters(packed);
    // The bridge quotes the file name; the core library hands it on as is.
    std::string target = argv[2];
    if (target.size() >= 2 && target.front() == '"' && target.back() == '"')
        target = target.substr(1, target.size() - 2);
    const std::string temporary = target + ".tmp";
    if (mode == "garbled")
        std::ofstream(temporary) << "no record here {\n";
    else
        std::ofstream(temporary) << packed;
    if (mode != "noparams" && std::rename(temporary.c_str(), target.c_str()) != 0)
        return 5;

    const char* stop = std::getenv("DR_DESKTOP_STOP");
    while ((!stop || access(stop, F_OK) != 0) && !drdesk::EndRequested())
        usleep(20000);
    drdesk::RemoveOwnFiles();
    // Asked to end by the bridge, which may still hold proxies: end at once,
    // as a desktop closing its window does.
    if (drdesk::EndRequested())
        std::_Exit(0);
    return KestroCOM::CoFinalize() == 0 ? 0 : 6;
}
