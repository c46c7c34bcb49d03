/*
 * Keeps the test desktop's project and lock state and answers requests to the desktop (object 1)
 * and background (object 2) objects from it. AnswerFromState routes by object; opening, saving and
 * saving-as change the current project and the lock and autosave files beside it, all under one
 * mutex, with the file writes done while it is held. SetConnectionParameters has to run before a
 * project opens for its lock file to hold the parameters. RemoveOwnFiles deletes only the files
 * this process wrote, and the end request is an atomic flag read without the mutex.
 */
#include "DesktopState.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace drdesk {
namespace {

// Method ids of the interface tables this state serves.
enum DesktopMethod : unsigned {
    kOnDoneUsingDesktopForDataIntegration = 8,
    kSaveDesktopProject = 9,
    kIsOKtoRunQBCmd = 10,
    kProcessDataIntegrationCommandLine = 14,
    kDoesDesktopProjectContainsUnsavedChanges = 18,
    kLocalSaveDesktopProject = 22,
    kIsDesktopVersionCompatible = 24,
    kSaveAsDesktopProject = 31,
};
// Method ids of the background object (object 2).
enum BackgroundMethod : unsigned { kLock = 1, kUnlock = 2, kGetExclusivityMode = 3 };

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// Guards every field below; held only while the state changes, never
// while a call sleeps.
std::mutex g_Lock;
// Granted locks less releases; Unlock never takes it below 0.
int g_LockHolds = 0;
// Every lock request so far, granted or not; its running index is compared with
// DR_DESKTOP_LOCK_REFUSE.
int g_LockRequests = 0;
std::string g_Project;
std::string g_Parameters;
// Whether this process wrote the lock file and created the autosave file; RemoveOwnFiles deletes
// only those, so an autosave that was already there survives.
bool g_WroteLock = false, g_WroteAutoSave = false;
// Atomic so EndRequested can read it without g_Lock.
std::atomic<bool> g_End{false};

bool Write(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::trunc);
    out << text;
    return static_cast<bool>(out.flush());
}

std::string Arg(const AString& inText, const char* key)
{
    // Each call unpacks the whole request again.
    io::CBlock request;
    request.Unpack(inText);
    return request.GetText(key);
}

// Whether `command` is one of DR_DESKTOP_NOT_OK's.
bool Refused(const std::string& command)
{
    // Exact match against each comma-separated item with no trimming, so in "a, b" the second item
    // is " b".
    std::stringstream list(Env("DR_DESKTOP_NOT_OK"));
    for (std::string item; std::getline(list, item, ',');)
        if (item == command)
            return true;
    return false;
}

int Lock(io::CBlock& reply)
{
    const std::string delay = Env("DR_DESKTOP_LOCK_DELAY_MS");
    // The delay comes before the mutex is taken, so other requests are not held up while it
    // sleeps.
    if (!delay.empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay.c_str())));
    const std::string refuse = Env("DR_DESKTOP_LOCK_REFUSE");
    std::lock_guard<std::mutex> g(g_Lock);
    const int request = g_LockRequests++;
    // Request n, counted from 0, is granted when n is at least the refuse number; unset or
    // non-numeric gives 0, granting every request. Example: "2" refuses requests 0 and 1 and
    // grants from the third on.
    const bool granted = refuse != "always" && request >= std::atoi(refuse.c_str());
    if (granted)
        ++g_LockHolds;
    reply.AddBool("1", granted);
    TraceLine("state\tlocks\t" + std::to_string(g_LockHolds));
    return 0;
}

int Unlock()
{
    std::lock_guard<std::mutex> g(g_Lock);
    // A release without a hold is traced as an error and the count stays at 0.
    if (g_LockHolds == 0)
        TraceLine("error\tunlock at 0");
    else
        --g_LockHolds;
    TraceLine("state\tlocks\t" + std::to_string(g_LockHolds));
    return 0;
}

int ExclusivityMode(io::CBlock& reply)
{
    const std::string mode = Env("DR_DESKTOP_EXCLUSIVITY");
    if (mode == "fail")
        return 1;
    // An unset or non-numeric mode answers 0.
    reply.AddInt("0", std::atoi(mode.c_str()));
    return 0;
}

// Opens the project of a launch definition: its lock file, autosave and log.
int OpenProject(const AString& inText)
{
    io::CBlock definition;
    // The launch definition arrives as packed text at key "0" of the request.
    if (!definition.Unpack(Arg(inText, "0")))
        return 1;
    const std::string project = definition.GetText("DesktopProjectFullPath");
    if (project.empty())
        return 1;
    std::lock_guard<std::mutex> g(g_Lock);
    g_Project = project;
    // The lock file holds the connection parameters set so far, empty when none were set.
    g_WroteLock = Write(project + ".lock", g_Parameters);
    // An autosave file that already exists is left untouched and not marked as written here.
    const bool hadAutoSave = access((project + ".auto").c_str(), F_OK) == 0;
    g_WroteAutoSave = !hadAutoSave && Write(project + ".auto", "autosave\n");
    // The extension is dropped only when the last dot follows the last slash: "/p/a.prj" logs to
    // "/p/a.log", while "/p.d/a" keeps its full name and logs to "/p.d/a.log".
    const size_t slash = project.find_last_of('/'), dot = project.find_last_of('.');
    const std::string stem = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                                 ? project
                                 : project.substr(0, dot);
    std::ofstream(stem + ".log", std::ios::app) << "opened " << project << "\n";
    TraceLine("state\tproject\t" + project);
    // The result follows only the lock write; a failed autosave or log write does not fail the
    // open.
    return g_WroteLock ? 0 : 1;
}

int Save(const std::string& path)
{
    // The failure switch is checked before anything is written.
    if (Env("DR_DESKTOP_SAVE_FAIL") == "1")
        return 1;
    std::lock_guard<std::mutex> g(g_Lock);
    // An empty path saves over the current project; with no project open the save fails.
    const std::string target = path.empty() ? g_Project : path;
    if (target.empty() || !Write(target, "project saved\n"))
        return 1;
    TraceLine("state\tsaved\t" + target);
    return 0;
}

// The project under a new name: the new file and its lock, the old lock gone.
int SaveAs(const AString& inText)
{
    const std::string to = Arg(inText, "1");
    // A failed save leaves the old project and its lock in place.
    if (Save(to) != 0)
        return 1;
    std::lock_guard<std::mutex> g(g_Lock);
    // Only a lock this process wrote is removed.
    if (g_WroteLock)
        unlink((g_Project + ".lock").c_str());
    g_Project = to;
    g_WroteLock = Write(to + ".lock", g_Parameters);
    TraceLine("state\tproject\t" + to);
    return g_WroteLock ? 0 : 1;
}

bool AnswerDesktop(unsigned method, const AString& inText, io::CBlock& reply, int& result)
{
    switch (method) {
    case kOnDoneUsingDesktopForDataIntegration:
        TraceLine("state\tend");
        // With DR_DESKTOP_IGNORE_END=1 the request is traced and answered but EndRequested stays
        // false.
        if (Env("DR_DESKTOP_IGNORE_END") != "1")
            g_End = true;
        result = 0;
        return true;
    case kSaveDesktopProject:
    case kLocalSaveDesktopProject:
        result = Save(Arg(inText, "0"));
        return true;
    case kIsOKtoRunQBCmd:
        reply.AddBool("3", !Refused(Arg(inText, "0")));
        result = 0;
        return true;
    case kProcessDataIntegrationCommandLine:
        result = OpenProject(inText);
        return true;
    case kDoesDesktopProjectContainsUnsavedChanges:
        reply.AddBool("1", Env("DR_DESKTOP_UNSAVED") == "1");
        result = 0;
        return true;
    case kIsDesktopVersionCompatible:
        // Only the version text "18" counts as compatible.
        reply.AddBool("1", Arg(inText, "0") == "18");
        result = 0;
        return true;
    case kSaveAsDesktopProject:
        result = SaveAs(inText);
        return true;
    default:
        return false;
    }
}

}  // namespace

std::string StartState(int argc, char** argv)
{
    const std::string argvFile = Env("DR_DESKTOP_ARGV_FILE");
    // The argv file is rewritten on each start, and the pid goes to a sibling ".pid" file.
    if (!argvFile.empty()) {
        std::ofstream out(argvFile, std::ios::trunc);
        for (int i = 0; i < argc; ++i)
            out << argv[i] << "\n";
        std::ofstream(argvFile + ".pid", std::ios::trunc) << getpid() << "\n";
    }
    return Env("DR_DESKTOP_MODE");
}

void SetConnectionParameters(const std::string& packed)
{
    std::lock_guard<std::mutex> g(g_Lock);
    g_Parameters = packed;
}

bool AnswerFromState(int object, unsigned method, const AString& inText, io::CBlock& reply, int& result)
{
    // Object 1 goes to the desktop methods, 2 to the lock methods; any other object is not
    // answered.
    if (object == 1)
        return AnswerDesktop(method, inText, reply, result);
    if (object != 2)
        return false;
    switch (method) {
    case kLock:
        result = Lock(reply);
        return true;
    case kUnlock:
        result = Unlock();
        return true;
    case kGetExclusivityMode:
        result = ExclusivityMode(reply);
        return true;
    default:
        return false;
    }
}

bool EndRequested()
{
    return g_End.load();
}

void RemoveOwnFiles()
{
    std::lock_guard<std::mutex> g(g_Lock);
    // With no project opened nothing was written, so there is nothing to remove.
    if (g_Project.empty())
        return;
    if (g_WroteLock)
        unlink((g_Project + ".lock").c_str());
    if (g_WroteAutoSave)
        unlink((g_Project + ".auto").c_str());
}

}  // namespace drdesk
