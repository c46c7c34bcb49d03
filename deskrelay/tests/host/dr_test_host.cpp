// The test host: a program that reaches the bridge only through dlopen and
// dlsym, as a host application does.
//
//   dr_test_host [--own-runtime] [--dir D] [--answer TEXT] <library> <scenario>
//
// It looks up every export (a missing one ends it with status 3), runs the
// scenario (one command a line, fields separated by tabs), then calls
// UninitializeDeskrelayDLL unless the scenario did, and prints
// "uninit=<code>". Every callback prints one line:
//   CB slot=<n> table=<0|1> thread=<name> args=<a>|<b>|...
// with carriage returns and line feeds of texts shown as \r and \n.
// "waitfile <path>" makes "<path>.waiting" and waits until <path> exists.
// "setenvs <prefix> <count>" calls SetEnv with <count> names <prefix>0, ...
// "oncallback <slot> uninit|exit": that slot's callback, after its line,
// shuts the bridge down from inside the call-back (printing "uninit=<code>"),
// or has another thread end the process with exit(0) and returns only once
// the bridge's static objects are gone.
// "timed <command> <fields...>" runs the command and then prints
// "took <thread> <command>=<milliseconds>".
// "holdenv" takes the lock under which the environment is changed and
// copied for a child, "releaseenv" lets it go; "waitblocked <thread>" waits
// until that spawned thread has ended ("waitblocked <thread>=ended") or sits
// in a lock wait that lasts ("=blocked").
// --own-runtime: the host runs the object runtime itself (its own
// configuration manager reading "host.cfg" in the working directory), and
// finalises it after the bridge.
// The commands of the script, command, transfer, geometry, dump and kernel
// check exports are in HostCommandExports.cpp.
#include <dlfcn.h>
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <iterator>
#include <tuple>
#include <vector>

#include "../../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "DeskrelayAPI.h"
#include "HostSideRefs.h"
#include "HostAnalysisExports.h"
#include "HostCommandExports.h"
#include "IMessageManager.h"
#include "cxcore/Block.h"
#include "cxcore/Process.h"

namespace {

// What callbacks read is never destroyed: a callback may still run while
// the process ends with exit().
std::mutex& g_PrintLock = *new std::mutex;
std::string& g_Answer = *new std::string;
thread_local std::string t_ThreadName = "worker";

void Print(const std::string& line)
{
    std::lock_guard<std::mutex> g(g_PrintLock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Escape(const char* text)
{
    if (!text)
        return "(null)";
    std::string out;
    for (const char* p = text; *p; ++p) {
        if (*p == '\r')
            out += "\\r";
        else if (*p == '\n')
            out += "\\n";
        else if (*p == '\\')
            out += "\\\\";
        else
            out += *p;
    }
    return out;
}

// The exports, looked up by name.
struct Exports {
    int (*Initialize)(void);
    int (*IsInitialized)(void);
    int (*Uninitialize)(void);
    void (*SetStringByPointer)(unsigned long, const char*);
    void (*SetEnv)(const char*, const char*);
    int (*LoadDll)(bool, const char*);
    void (*ResetLogging)(bool, bool);
    void (*LogAddin1)(const char*);
    void (*LogAddin2)(int, const char*);
    void (*LogAddin3)(const char*, int, const char*);
    const char* (*GetProductInstallationDir)(void);
} g_X;

// Answers by key ("answer <key> <text>"), else g_Answer. The key is the
// text argument just before the answer handle.
std::map<std::string, std::string>& g_Answers = *new std::map<std::string, std::string>;
thread_local std::string t_LastText;
std::string Arg(const char* a)
{
    t_LastText = a ? a : "";
    return Escape(a);
}
std::string Arg(bool b) { return b ? "true" : "false"; }
// An answer handle: the host answers through it at once.
std::string Arg(unsigned long handle)
{
    const auto keyed = g_Answers.find(t_LastText);
    g_X.SetStringByPointer(handle, (keyed != g_Answers.end() ? keyed->second : g_Answer).c_str());
    return "answered";
}

// ---- Scripted callbacks of the host-side object tests --------------------
// "slotanswer <slot> <text|@file>": that slot's answer handle gets the text
// (in place of --answer); "returns <slot> <0|1>": the callback's boolean answer;
// "designfile <block|commented|garbage>": what OnNewDesktopDesignCreated
// writes into the file it is given (packed block text, multi-line block text
// between comment lines, or text that is no block; nothing otherwise).
std::mutex& g_ScriptLock = *new std::mutex;
std::map<int, std::string>& g_SlotActions = *new std::map<int, std::string>;
std::map<int, std::string>& g_SlotAnswers = *new std::map<int, std::string>;
std::map<int, bool>& g_SlotReturns = *new std::map<int, bool>;
std::string& g_DesignFile = *new std::string;

bool FindSlotAnswer(int slot, std::string& answer)
{
    std::lock_guard<std::mutex> g(g_ScriptLock);
    auto it = g_SlotAnswers.find(slot);
    if (it == g_SlotAnswers.end())
        return false;
    answer = it->second;
    return true;
}

template <class T>
void AnswerAgain(T, const std::string&)
{
}
void AnswerAgain(unsigned long handle, const std::string& answer)
{
    g_X.SetStringByPointer(handle, answer.c_str());
}

std::atomic<bool> g_Uninitialized{false};

// Set by the host's own exit handler, registered before the bridge is loaded
// and so run after the bridge's static objects are destroyed. Never freed:
// the callback thread still waits on it while the process ends.
struct ExitState {
    std::mutex lock;
    std::condition_variable cv;
    bool staticsGone = false;
};
ExitState& Exiting()
{
    static ExitState* state = new ExitState;
    return *state;
}

void AtProcessExit()
{
    {
        std::lock_guard<std::mutex> g(Exiting().lock);
        Exiting().staticsGone = true;
    }
    Exiting().cv.notify_all();
    // The callback thread now goes on inside the bridge while the process
    // ends.
    usleep(300000);
}

void RunSlotAction(int slot)
{
    std::string action;
    {
        std::lock_guard<std::mutex> g(g_ScriptLock);
        auto it = g_SlotActions.find(slot);
        if (it == g_SlotActions.end())
            return;
        action = it->second;
    }
    if (action == "uninit") {
        g_Uninitialized = true;
        Print("uninit=" + std::to_string(g_X.Uninitialize()));
    } else if (action == "exit") {
        std::thread([] { std::exit(0); }).detach();
        std::unique_lock<std::mutex> g(Exiting().lock);
        Exiting().cv.wait_for(g, std::chrono::seconds(20), [] { return Exiting().staticsGone; });
    }
}

bool SlotReturn(int slot)
{
    std::lock_guard<std::mutex> g(g_ScriptLock);
    auto it = g_SlotReturns.find(slot);
    return it == g_SlotReturns.end() || it->second;
}

void WriteDesignFile(const char* path)
{
    std::string what;
    {
        std::lock_guard<std::mutex> g(g_ScriptLock);
        what = g_DesignFile;
    }
    if (!path || what.empty())
        return;
    std::ofstream f(path);
    io::CBlock design("HostDesign");
    design.AddText("Name", "host design");
    if (what == "block")
        f << design.Pack(std::ios::scientific, 16);
    else if (what == "commented")
        f << "# the host's answer\n" << design.ToText() << "# end\n";
    else
        f << "not a block {{ ]";
}

// The script's part of a callback, after it printed its line.
template <int Slot, class... A>
bool ScriptedAnswer(A... a)
{
    std::string answer;
    if (FindSlotAnswer(Slot, answer))
        (AnswerAgain(a, answer), ...);
    if constexpr (Slot == 12)
        WriteDesignFile(std::get<sizeof...(A) - 1>(std::make_tuple(a...)));
    RunSlotAction(Slot);
    return SlotReturn(Slot);
}

bool RunScriptCommand(const std::vector<std::string>& f)
{
    const std::string& c = f[0];
    auto field = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
    std::lock_guard<std::mutex> g(g_ScriptLock);
    if (c == "slotanswer" && field(2).rfind("@", 0) == 0) {
        std::ifstream in(field(2).substr(1), std::ios::binary);
        g_SlotAnswers[std::atoi(field(1).c_str())].assign(std::istreambuf_iterator<char>(in),
                                                          std::istreambuf_iterator<char>());
    } else if (c == "slotanswer")
        g_SlotAnswers[std::atoi(field(1).c_str())] = field(2);
    else if (c == "returns")
        g_SlotReturns[std::atoi(field(1).c_str())] = field(2) == "1";
    else if (c == "designfile")
        g_DesignFile = field(1);
    else if (c == "oncallback")
        g_SlotActions[std::atoi(field(1).c_str())] = field(2);
    else
        return false;
    return true;
}

template <int Slot, int Table, class F>
struct Recorder;
template <int Slot, int Table, class R, class... A>
struct Recorder<Slot, Table, R (*)(A...)> {
    static R Call(A... a)
    {
        std::string args;
        const std::string parts[] = {std::string(), Arg(a)...};
        for (size_t i = 1; i < sizeof...(A) + 1; ++i)
            args += (i > 1 ? "|" : "") + parts[i];
        Print("CB slot=" + std::to_string(Slot) + " table=" + std::to_string(Table) + " thread=" + t_ThreadName +
              " args=" + args);
        return R(ScriptedAnswer<Slot>(a...));
    }
};
template <int Slot, int Table, class... A>
struct Recorder<Slot, Table, void (*)(A...)> {
    static void Call(A... a) { Recorder<Slot, Table, bool (*)(A...)>::Call(a...); }
};

// The 21 registration exports with their slot and callback type.
struct Slot {
    const char* name;
    void* recorder[2];
    int (*reg)(const char*, void*);
};
#define HOST_SLOT(n, Export, Type)                                                                    \
    {                                                                                                 \
        #Export, {reinterpret_cast<void*>(&Recorder<n, 0, Type>::Call),                               \
                  reinterpret_cast<void*>(&Recorder<n, 1, Type>::Call)}, nullptr                      \
    }
Slot g_Slots[] = {
    HOST_SLOT(0, RegisterOnVXSetupsEditedCB, DR_VXSetupsEditedCB),
    HOST_SLOT(1, RegisterAddKestroMessagesCB, DR_AddKestroMessagesCB),
    HOST_SLOT(2, RegisterAddKestroBlockMessagesCB, DR_AddKestroBlockMessagesCB),
    HOST_SLOT(3, RegisterSaveQBProjectCB, DR_SaveQBProjectCB),
    HOST_SLOT(4, RegisterRefreshQBComponentCB, DR_RefreshQBComponentCB),
    HOST_SLOT(5, RegisterGetPropertyCB, DR_GetPropertyCB),
    HOST_SLOT(6, RegisterRunScriptFileCB, DR_RunScriptFileCB),
    HOST_SLOT(7, RegisterSetQBCellStateInfoCB, DR_SetQBCellStateInfoCB),
    HOST_SLOT(8, RegisterMoveFileToBackupCB, DR_MoveFileToBackupCB),
    HOST_SLOT(9, RegisterMoveDirToBackupCB, DR_MoveDirToBackupCB),
    HOST_SLOT(10, RegisterCopyFileToBackupCB, DR_CopyFileToBackupCB),
    HOST_SLOT(11, RegisterCopyDirToBackupCB, DR_CopyDirToBackupCB),
    HOST_SLOT(12, RegisterOnNewDesktopDesignCreatedCB, DR_NewDesktopDesignCreatedCB),
    HOST_SLOT(13, RegisterSetAnalysisProgressCB, DR_SetAnalysisProgressCB),
    HOST_SLOT(14, RegisterSignalQBProjectSaveNeededCB, DR_SignalQBProjectSaveNeededCB),
    HOST_SLOT(15, RegisterCloseDesktopProjectCB, DR_CloseDesktopProjectCB),
    HOST_SLOT(16, RegisterRecordDesktopScriptCmdCB, DR_RecordDesktopScriptCmdCB),
    HOST_SLOT(17, RegisterGetAvailableKestroSystemsCB, DR_GetAvailableKestroSystemsCB),
    HOST_SLOT(18, RegisterSetSourceQBSystemInfoCB, DR_SetSourceQBSystemInfoCB),
    HOST_SLOT(19, RegisterExecuteQueryCB, DR_ExecuteQueryCB),
    HOST_SLOT(20, RegisterPostGenericCommandCB, DR_PostGenericCommandCB),
};

template <class F>
bool Find(void* lib, const char* name, F& out)
{
    out = reinterpret_cast<F>(dlsym(lib, name));
    if (!out)
        Print(std::string("MISSING ") + name);
    return out != nullptr;
}

bool FindProjectExports(void* lib);
bool RunProjectExport(const std::vector<std::string>& f);

bool FindAll(void* lib)
{
    bool ok = Find(lib, "InitializeDeskrelayDLL", g_X.Initialize);
    ok &= Find(lib, "IsDeskrelayDLLInitialized", g_X.IsInitialized);
    ok &= Find(lib, "UninitializeDeskrelayDLL", g_X.Uninitialize);
    ok &= Find(lib, "SetStringByPointer", g_X.SetStringByPointer);
    ok &= Find(lib, "SetEnv", g_X.SetEnv);
    ok &= Find(lib, "LoadDll", g_X.LoadDll);
    ok &= Find(lib, "ResetLogging", g_X.ResetLogging);
    ok &= Find(lib, "LogAddin1", g_X.LogAddin1);
    ok &= Find(lib, "LogAddin2", g_X.LogAddin2);
    ok &= Find(lib, "LogAddin3", g_X.LogAddin3);
    ok &= Find(lib, "GetProductInstallationDir", g_X.GetProductInstallationDir);
    for (Slot& s : g_Slots)
        ok &= Find(lib, s.name, s.reg);
    return ok && FindProjectExports(lib);
}

// The C++ side a test needs to queue messages on the calling thread.
IMessageManager* (*g_GetMessageManager)() = nullptr;

std::set<int> ThreadIDs()
{
    std::set<int> ids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ids.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return ids;
}

// Threads of the process at each "mark".
std::vector<std::set<int>> g_Marks;

std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> f;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            return f;
        at = tab + 1;
    }
}

// "-" stands for a null text.
const char* Text(const std::string& field)
{
    return field == "-" ? nullptr : field.c_str();
}

void* g_Library = nullptr;

struct Barrier {
    std::mutex lock;
    std::condition_variable cv;
    int waiting = 0;
    int generation = 0;
    void Wait(int parties)
    {
        std::unique_lock<std::mutex> g(lock);
        const int gen = generation;
        if (++waiting == parties) {
            waiting = 0;
            ++generation;
            cv.notify_all();
            return;
        }
        cv.wait(g, [&] { return generation != gen; });
    }
} g_Barrier;

// Never destroyed: a process that ends with exit() while a scenario thread
// runs must not destroy a thread that can still be joined.
std::vector<std::thread>& g_Threads = *new std::vector<std::thread>;

// What "waitblocked" looks at of a spawned thread.
struct SpawnedThread {
    std::atomic<int> tid{0};
    std::atomic<bool> ended{false};
};
std::mutex g_SpawnedLock;  // guards the map only; its entries are atomic
std::map<std::string, std::shared_ptr<SpawnedThread>>& g_Spawned =
    *new std::map<std::string, std::shared_ptr<SpawnedThread>>;

std::unique_ptr<KstrEnvironmentHold> g_EnvironmentHold;

// Whether the kernel thread sits in a futex wait, as a thread blocked on a
// lock does.
bool InFutexWait(int tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_futex;
}

// "ended" once the thread's scenario is done, "blocked" once it has waited
// on a lock for a while without a break: a wait that short locks cause ends
// at once.
std::string WaitBlockedOrEnded(const std::string& name)
{
    std::shared_ptr<SpawnedThread> t;
    constexpr int kPollMs = 10, kSteadyPolls = 30, kGiveUpPolls = 2000;
    int steady = 0;
    for (int poll = 0; poll < kGiveUpPolls; ++poll) {
        if (!t) {
            std::lock_guard<std::mutex> g(g_SpawnedLock);
            auto it = g_Spawned.find(name);
            if (it != g_Spawned.end())
                t = it->second;
        }
        if (t && t->ended)
            return "ended";
        steady = t && t->tid && InFutexWait(t->tid) ? steady + 1 : 0;
        if (steady == kSteadyPolls)
            return "blocked";
        usleep(kPollMs * 1000);
    }
    return "neither";
}

void RunScenario(const std::string& path);

void Run(const std::vector<std::string>& f)
{
    const std::string& c = f[0];
    auto field = [&](size_t i) -> const std::string& {
        static const std::string empty;
        return i < f.size() ? f[i] : empty;
    };
    if (c == "init") {
        Print("init=" + std::to_string(g_X.Initialize()));
    } else if (c == "isinit") {
        Print("isinit=" + std::to_string(g_X.IsInitialized()));
    } else if (c == "uninit") {
        g_Uninitialized = true;
        Print("uninit=" + std::to_string(g_X.Uninitialize()));
    } else if (c == "register") {
        // register <context> <slot|all>
        for (int i = 0; i < 21; ++i) {
            if (field(2) != "all" && std::atoi(field(2).c_str()) != i)
                continue;
            const int table = field(1) == "opv" ? 1 : 0;
            Print(std::string(g_Slots[i].name) + "=" +
                  std::to_string(g_Slots[i].reg(Text(field(1)), g_Slots[i].recorder[table])));
        }
    } else if (c == "register-null") {
        Print(std::string(g_Slots[std::atoi(field(1).c_str())].name) +
              "=" + std::to_string(g_Slots[std::atoi(field(1).c_str())].reg("addin", nullptr)));
    } else if (c == "queue") {
        IMessageManager* m = g_GetMessageManager();
        if (!m) {
            Print("queue=no-manager");
            return;
        }
        Print("queue=" + std::to_string(m->AddKestroMessage(
                             KestroMessage(field(2), static_cast<MessageSeverity>(std::atoi(field(1).c_str()))))));
    } else if (c == "nummsgs") {
        IMessageManager* m = g_GetMessageManager();
        IMessageHandlerBase* queue = m ? m->GetIMessageHandlerBase() : nullptr;
        Print("nummsgs=" + std::to_string(queue ? queue->GetNumMessages() : -1));
    } else if (c == "loaddll") {
        Print("loaddll=" + std::to_string(g_X.LoadDll(field(1) == "1", Text(field(2)))));
    } else if (c == "setenv") {
        g_X.SetEnv(Text(field(1)), Text(field(2)));
    } else if (c == "setenvs") {
        const int count = std::atoi(field(2).c_str());
        for (int i = 0; i < count; ++i)
            g_X.SetEnv((field(1) + std::to_string(i)).c_str(), "set by the host");
        Print("setenvs=" + std::to_string(count));
    } else if (c == "getenv") {
        const char* v = std::getenv(field(1).c_str());
        Print("getenv " + field(1) + "=" + (v ? v : "(unset)"));
    } else if (c == "child-env") {
        // What a child of the host finds in its environment.
        const pid_t pid = fork();
        if (pid == 0) {
            const char* v = std::getenv(field(1).c_str());
            Print("child " + field(1) + "=" + (v ? v : "(unset)"));
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    } else if (c == "logaddin1") {
        g_X.LogAddin1(Text(field(1)));
    } else if (c == "logaddin2") {
        g_X.LogAddin2(std::atoi(field(1).c_str()), Text(field(2)));
    } else if (c == "logaddin3") {
        g_X.LogAddin3(Text(field(1)), std::atoi(field(2).c_str()), Text(field(3)));
    } else if (c == "resetlogging") {
        g_X.ResetLogging(field(1) == "1", field(2) == "1");
    } else if (c == "getdir") {
        Print(std::string("getdir=") + (g_X.GetProductInstallationDir() ? "set" : "null"));
    } else if (c == "setstring-null") {
        g_X.SetStringByPointer(0, "x");
        Print("setstring-null=done");
    } else if (c == "mark") {
        g_Marks.push_back(ThreadIDs());
    } else if (c == "survivors") {
        // survivors <a> <b>: threads of mark b not in mark a that still run.
        // A joined thread may stay listed for a moment after the join.
        const size_t a = std::strtoul(field(1).c_str(), nullptr, 10), b = std::strtoul(field(2).c_str(), nullptr, 10);
        int n = 0;
        for (int attempt = 0; attempt < 50 && a < g_Marks.size() && b < g_Marks.size(); ++attempt) {
            const std::set<int> now = ThreadIDs();
            n = 0;
            for (int id : g_Marks[b])
                n += !g_Marks[a].count(id) && now.count(id);
            if (n == 0)
                break;
            usleep(10000);
        }
        Print("survivors " + field(1) + " " + field(2) + "=" + std::to_string(n));
    } else if (c == "threads") {
        Print("threads=" + std::to_string(ThreadIDs().size()));
    } else if (c == "waitfile") {
        // The test looks at the process from outside, then makes the file.
        Print("waiting " + field(1));
        std::ofstream(field(1) + ".waiting") << "";
        while (access(field(1).c_str(), F_OK) != 0)
            usleep(10000);
    } else if (c == "timed") {
        // timed <command> <fields...>: runs the command, then prints
        // "took <thread> <command>=<ms>".
        const auto t0 = std::chrono::steady_clock::now();
        Run(std::vector<std::string>(f.begin() + 1, f.end()));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        Print("took " + t_ThreadName + " " + field(1) + "=" + std::to_string(ms));
    } else if (c == "spawn") {
        const std::string name = field(1), file = field(2);
        auto spawned = std::make_shared<SpawnedThread>();
        {
            std::lock_guard<std::mutex> g(g_SpawnedLock);
            g_Spawned[name] = spawned;
        }
        g_Threads.emplace_back([name, file, spawned] {
            t_ThreadName = name;
            spawned->tid = static_cast<int>(syscall(SYS_gettid));
            RunScenario(file);
            spawned->ended = true;
        });
    } else if (c == "holdenv") {
        g_EnvironmentHold.reset(new KstrEnvironmentHold);
    } else if (c == "releaseenv") {
        g_EnvironmentHold.reset();
    } else if (c == "waitblocked") {
        Print("waitblocked " + field(1) + "=" + WaitBlockedOrEnded(field(1)));
    } else if (c == "join") {
        for (auto& t : g_Threads)
            t.join();
        g_Threads.clear();
    } else if (RunScriptCommand(f)) {
    } else if (c == "hostrefs") {
        // hostrefs <file of object 1> <file of object 2>
        Print("hostrefs=" + std::to_string(WriteHostSideReferences(g_Library, field(1), field(2))));
    } else if (c == "barrier") {
        g_Barrier.Wait(std::atoi(field(1).c_str()));
    } else if (c == "answer") {
        g_Answers[field(1)] = field(2);
    } else if (!RunProjectExport(f) && !drhost::RunCommandExport(f) && !drhost::RunAnalysisExport(f)) {
        Print("unknown command " + c);
    }
}

// ---- The project life-cycle exports ------------------------------------
// A record field "@<path>" stands for the file's content (packed records
// may hold any character); "-" for a null text. Each command prints
// "<Export>=<result>" and its out-value, e.g.
//   issystemlaunched <rec>        IsSystemLaunched=1 launched=true
struct ProjectExports {
    int (*LaunchDesktop)(const char*);
    int (*LaunchSystemInDesktop)(const char*);
    int (*OpenProjectInDesktop)(const char*, bool);
    int (*IsSystemLaunched)(const char*, bool*);
    int (*LocalSaveDesktopProject)(const char*);
    int (*SaveDesktopProject)(const char*);
    int (*SaveAsDesktopProject)(const char*, const char*, bool);
    int (*IsOKToSaveDesktopProject)(const char*, bool*);
    int (*SaveDesktopProjectError)(const char*);
    int (*CloseDesktopProject)(const char*, bool*);
    int (*DoesDesktopProjectContainsUnsavedChanges)(const char*, bool*);
    int (*InterruptSimulation)(const char*);
    int (*AbortSimulation)(const char*);
    int (*GetQBSystemList)(const char*, const char*);
    int (*SynchronizeDesktopToQuobel)(const char*, const char*);
    int (*SetupDesktopProjectInQBEnv)(const char*);
} g_P;

bool FindProjectExports(void* lib)
{
    // Every name is looked up, so that each missing one is reported.
    bool ok = true;
#define HOST_FIND(name) ok = Find(lib, #name, g_P.name) && ok
    HOST_FIND(LaunchDesktop);
    HOST_FIND(LaunchSystemInDesktop);
    HOST_FIND(OpenProjectInDesktop);
    HOST_FIND(IsSystemLaunched);
    HOST_FIND(LocalSaveDesktopProject);
    HOST_FIND(SaveDesktopProject);
    HOST_FIND(SaveAsDesktopProject);
    HOST_FIND(IsOKToSaveDesktopProject);
    HOST_FIND(SaveDesktopProjectError);
    HOST_FIND(CloseDesktopProject);
    HOST_FIND(DoesDesktopProjectContainsUnsavedChanges);
    HOST_FIND(InterruptSimulation);
    HOST_FIND(AbortSimulation);
    HOST_FIND(GetQBSystemList);
    HOST_FIND(SynchronizeDesktopToQuobel);
    HOST_FIND(SetupDesktopProjectInQBEnv);
#undef HOST_FIND
    return ok;
}

bool RunProjectExport(const std::vector<std::string>& f)
{
    std::vector<std::string> v(f);
    v.resize(std::max<size_t>(v.size(), 4));
    for (std::string& field : v)
        if (field.size() > 1 && field[0] == '@') {
            std::ifstream in(field.substr(1));
            field.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    auto text = [&](size_t i) { return v[i] == "-" ? nullptr : v[i].c_str(); };
    auto result = [](const char* name, int r) { Print(std::string(name) + "=" + std::to_string(r)); };
    // The out-value is read after the call: `call` runs first.
    bool flag = false;
    auto withFlag = [&flag](const char* name, const std::function<int()>& call, const char* flagName) {
        const int r = call();
        Print(std::string(name) + "=" + std::to_string(r) + " " + flagName + "=" + (flag ? "true" : "false"));
    };
    const std::string& c = v[0];
    if (c == "launchdesktop")
        result("LaunchDesktop", g_P.LaunchDesktop(text(1)));
    else if (c == "launchsystem")
        result("LaunchSystemInDesktop", g_P.LaunchSystemInDesktop(text(1)));
    else if (c == "openproject")
        result("OpenProjectInDesktop", g_P.OpenProjectInDesktop(text(1), v[2] == "1"));
    else if (c == "issystemlaunched")
        withFlag("IsSystemLaunched", [&] { return g_P.IsSystemLaunched(text(1), &flag); }, "launched");
    else if (c == "localsave")
        result("LocalSaveDesktopProject", g_P.LocalSaveDesktopProject(text(1)));
    else if (c == "save")
        result("SaveDesktopProject", g_P.SaveDesktopProject(text(1)));
    else if (c == "saveas")
        result("SaveAsDesktopProject", g_P.SaveAsDesktopProject(text(1), text(2), v[3] == "1"));
    else if (c == "isoktosave")
        withFlag("IsOKToSaveDesktopProject", [&] { return g_P.IsOKToSaveDesktopProject(text(1), &flag); }, "ok");
    else if (c == "saveerror")
        result("SaveDesktopProjectError", g_P.SaveDesktopProjectError(text(1)));
    else if (c == "close")
        withFlag("CloseDesktopProject", [&] { return g_P.CloseDesktopProject(text(1), &flag); }, "status");
    else if (c == "unsaved")
        withFlag("DoesDesktopProjectContainsUnsavedChanges",
                 [&] { return g_P.DoesDesktopProjectContainsUnsavedChanges(text(1), &flag); }, "unsaved");
    else if (c == "interrupt")
        result("InterruptSimulation", g_P.InterruptSimulation(text(1)));
    else if (c == "abort")
        result("AbortSimulation", g_P.AbortSimulation(text(1)));
    else if (c == "systemlist")
        result("GetQBSystemList", g_P.GetQBSystemList(text(1), text(2)));
    else if (c == "sync")
        result("SynchronizeDesktopToQuobel", g_P.SynchronizeDesktopToQuobel(text(1), text(2)));
    else if (c == "setup")
        result("SetupDesktopProjectInQBEnv", g_P.SetupDesktopProjectInQBEnv(text(1)));
    else
        return false;
    return true;
}

void RunScenario(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            Run(Split(line));
}

// The host's own runtime: a configuration manager of its own (loopback
// only) reading "host.cfg" in the working directory.
void StartOwnRuntime()
{
    auto* app = new kcrt::TestApplication();
    InitCxcoreDLL(app);
    char cwd[4096];
    auto* config = new kcrt::LoopbackConfigManager(app);
    config->Initialize(AString(getcwd(cwd, sizeof cwd) ? cwd : ".") + "/host");
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMConfigurationManager(config);
    // -30: started already by an earlier call, also a success.
    const int r = KestroCOM::CoInitialize();
    Print("own CoInitialize=" + (r == 0 || r == -30 ? std::string("started") : std::to_string(r)));
}

}  // namespace

int main(int argc, char** argv)
{
    bool ownRuntime = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--own-runtime")
            ownRuntime = true;
        else if (a == "--dir" && i + 1 < argc)
            (void)!chdir(argv[++i]);
        else if (a == "--answer" && i + 1 < argc)
            g_Answer = argv[++i];
        else
            return 2;
    }
    if (argc - i != 2)
        return 2;
    t_ThreadName = "main";
    std::atexit(AtProcessExit);
    if (ownRuntime)
        StartOwnRuntime();
    void* lib = dlopen(argv[i], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        Print(std::string("dlopen failed ") + dlerror());
        return 3;
    }
    if (!FindAll(lib) || !drhost::FindCommandExports(lib, {Print, Escape}) ||
        !drhost::FindAnalysisExports(lib, {Print, Escape}))
        return 3;
    g_Library = lib;
    Find(lib, "_Z17GetMessageManagerv", g_GetMessageManager);
    RunScenario(argv[i + 1]);
    for (auto& t : g_Threads)
        t.join();
    if (!g_Uninitialized)
        Print("uninit=" + std::to_string(g_X.Uninitialize()));
    if (ownRuntime)
        Print("own CoFinalize=" + std::to_string(KestroCOM::CoFinalize()));
    return 0;
}
