#pragma once
// A case of the scheduler-environment tests: a scratch folder holding a copy
// of the probe client with its own "schedulers" folder (and an installation
// folder with another), the test libraries a case names, and a run of the
// probe with its answers as key=value pairs.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "../../tests/LaunchTestSupport.h"

#ifndef KC_SCHED_TEST_LIB_DIR
#error KC_SCHED_TEST_LIB_DIR names the folder of the test scheduler libraries
#endif

namespace kcsched {

struct SchedCase {
    kclaunch::ScratchDir scratch;
    AString installDir;
    std::vector<AString> env;
    std::map<std::string, std::string> answers;
    std::vector<std::string> output;
    int exitCode = -1;

    SchedCase()
    {
        installDir = scratch.File("install");
        mkdir(scratch.File("schedulers").c_str(), 0700);
        mkdir(installDir.c_str(), 0700);
        mkdir((installDir + "/schedulers").c_str(), 0700);
        Copy(kcrt::BinDir() + "kc_sched_probe", scratch.File("kc_sched_probe"));
        env = {"KC_SCHED_LOG=" + LogPath(), "KC_SCHED_INSTALL_DIR=" + installDir,
               "KC_SCHED_ENGINE_DIR=" + kcrt::BinDir(), "KC_SCHED_ENGINE_LOG=" + scratch.File("engine.log"),
               "KC_SCHED_PID_LOG=" + scratch.File("pids.log"), "KESTRO_DEBUG_MODE=4",
               "VUZURO_DEZED_EVO_LINUX=" + DebugLogPath(), "VUZURO_DEZED_EVO_SEPARATE",
               // The answers come only from what a case sets.
               "KC_SCHED_ACTIVE", "KC_SCHED_PLUGIN", "KC_SCHED_DISPLAY_NAME", "KC_SCHED_JOB_ID", "KC_SCHED_TEMP_DIR",
               "KC_SCHED_MACHINES", "KC_SCHED_HOST_MEMORY", "KC_SCHED_USE_TQV", "KC_SCHED_SEND_ENV",
               "KC_SCHED_UNTERMINATED", "KC_SCHED_LAUNCH_RESULT", "OVERRIDE_INSTALL_DIR", "HKC_NODES", "HKC_JOBID"};
    }
    static bool Copy(AString const& from, AString const& to)
    {
        return std::system(("cp '" + from + "' '" + to + "'").c_str()) == 0;
    }
    // A test library by file name ("libalpha_scheduler.so") into the
    // executable's "schedulers" folder, or the installation's.
    bool AddLibrary(const char* name, bool inInstallDir = false)
    {
        const AString dir = inInstallDir ? installDir + "/schedulers" : scratch.File("schedulers");
        return Copy(AString(KC_SCHED_TEST_LIB_DIR) + "/" + name, dir + "/" + name);
    }
    bool AddPlugin() { return Copy(AString(KC_SCHED_TEST_LIB_DIR) + "/libKestroCOMSchedulerPluginDll.so",
                                   scratch.File("libKestroCOMSchedulerPluginDll.so")); }
    AString LogPath() const { return scratch.File("sched.log"); }
    AString DebugLogPath() const { return scratch.File("debug.log"); }
    std::vector<std::string> LibraryCalls() const { return kclaunch::ReadLines(LogPath()); }
    std::vector<std::string> DebugLines() const { return kclaunch::ReadLines(DebugLogPath()); }

    void Run(std::vector<AString> const& steps, std::vector<AString> const& extraEnv = {})
    {
        std::vector<AString> all = env;
        all.insert(all.end(), extraEnv.begin(), extraEnv.end());
        output = kcrt::RunProgram(scratch.File("kc_sched_probe"), steps, all, exitCode);
        for (auto const& line : output) {
            const size_t eq = line.find('=');
            if (eq != std::string::npos)
                answers[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    std::string operator[](const char* key) const
    {
        auto it = answers.find(key);
        return it == answers.end() ? std::string("<missing>") : it->second;
    }
    // Every answer to `key` in output order.
    std::vector<std::string> All(const char* key) const
    {
        std::vector<std::string> values;
        const std::string prefix = std::string(key) + "=";
        for (auto const& line : output)
            if (line.rfind(prefix, 0) == 0)
                values.push_back(line.substr(prefix.size()));
        return values;
    }
};

}  // namespace kcsched
