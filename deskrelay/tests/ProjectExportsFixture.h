#pragma once
// A host process (dr_test_host, which dlopen()s the bridge) driving the
// project exports, with the test desktop that the bridge starts. The
// scenario stops at named wait points while the test looks at processes and
// files; at its end the test desktop is told to stop, so that no desktop
// outlives a test.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../lib/KestroCOM/tests/FileXferTestSupport.h"
#include "../../lib/KestroCOM/tests/LaunchTestSupport.h"
#include "../../lib/KestroCOM/tests/RuntimeTestSupport.h"
#include "BridgeTestSupport.h"
#include "KestroMessagesForQB.h"
#include "QBCommandDefinitions.h"
#include "cxcore/Block.h"

namespace drtest {

using Lines = std::vector<std::string>;
// A wait point of the scenario and what the test does while the host waits.
using WaitPoint = std::pair<std::string, std::function<void()>>;

class ProjectExportsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        project = dir / "a.tvex";
        std::ofstream(project) << "original\n";
        std::ofstream(dir / "foreign.txt") << "not the bridge's\n";
    }
    void TearDown() override
    {
        std::ofstream(dir / "stop") << "";
        // A desktop still there after its stop request is ended here.
        for (int pid : desktopPids)
            if (!kclaunch::WaitGone(pid, 5000))
                kill(pid, SIGKILL);
    }

    // The desktop a launch started: its pid, recorded by the desktop.
    int DesktopPid() const
    {
        std::ifstream in(dir / "argv.pid");
        int pid = -1;
        in >> pid;
        return pid;
    }
    Lines DesktopArgv() const { return kclaunch::ReadLines(dir / "argv"); }
    Lines Trace() const { return kclaunch::ReadLines(dir / "trace"); }
    // Requests of method `method` of the desktop's interface `object`.
    Lines Requests(int object, unsigned method) const
    {
        const std::string prefix = std::to_string(object) + "\t" + std::to_string(method) + "\t";
        Lines out;
        for (const std::string& l : Trace())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(Unescape(l.substr(prefix.size())));
        return out;
    }
    // The desktop's UI lock count after its last change, -1 before any.
    int LockCount() const
    {
        int count = -1;
        for (const std::string& l : Trace())
            if (l.rfind("state\tlocks\t", 0) == 0)
                count = std::atoi(l.c_str() + 12);
        return count;
    }
    static bool Alive(int pid) { return pid > 0 && !kclaunch::WaitGone(pid, 0); }
    bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }
    std::string Read(const std::string& path) const
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // A record written into a file; the host reads it for "@<file>".
    std::string Record(const std::string& name, const io::CStreamio_block_object& record) const
    {
        std::ofstream(dir / name) << record.Pack(std::ios::scientific, 16);
        return "@" + dir / name;
    }
    LaunchSystemInDesktopCmdDef LaunchDef(const std::string& path) const
    {
        LaunchSystemInDesktopCmdDef def(kcrt::BinDir() + "dr_test_desktop", path, false, false);
        def.GetQBSystemLocInfo().SetQBSystemID("Sys1");
        return def;
    }
    std::string Launch(const std::string& path) const { return Record("launch-" + Base(path), LaunchDef(path)); }
    std::string Loc(const std::string& path, bool opv = false) const
    {
        QBSystemLocInfo loc(kcrt::BinDir() + "dr_test_desktop", path, "Sys1");
        loc.SetIsInOPV(opv);
        return Record("loc-" + Base(path) + (opv ? "-opv" : ""), loc);
    }
    static std::string Base(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

    // Runs the host on `scenario` (after `start`: init and the registration
    // of every callback in both tables); each wait point's action runs while
    // the host waits there, and one last wait point "end" follows the
    // scenario.
    Lines Run(Lines scenario, const std::vector<AString>& env = {}, std::vector<WaitPoint> waits = {},
              bool ownRuntime = true)
    {
        Lines full = start;
        full.insert(full.end(), scenario.begin(), scenario.end());
        waits.emplace_back("end", atEnd);
        unlink((dir / "stop").c_str());
        for (const auto& w : waits) {
            unlink((dir / w.first).c_str());
            unlink((dir / (w.first + ".waiting")).c_str());
        }
        full.push_back("waitfile\t" + dir / "end");
        WriteLines(dir / "scenario", full);

        std::vector<AString> args;
        if (ownRuntime)
            args.push_back("--own-runtime");
        args.push_back("--dir");
        args.push_back(dir.Path());
        args.push_back(DR_BRIDGE_LIBRARY);
        args.push_back(dir / "scenario");
        std::vector<AString> allEnv = {"KESTRO_DEBUG_MODE=3",
                                       "VUZURO_DEZED_EVO_LINUX=" + dir / "host.log",
                                       "TESTBENCH_RUN=1",
                                       "DR_DESKTOP_TRACE=" + dir / "trace",
                                       "DR_DESKTOP_ARGV_FILE=" + dir / "argv",
                                       "DR_DESKTOP_STOP=" + dir / "stop",
                                       "DR_DESKTOP_BEHAVIOUR=" + dir / "behaviour",
                                       "DESKRELAY_EXIT_WAIT_SECONDS=5",
                                       "DESKRELAY_PARAMS_WAIT_SECONDS=20"};
        allEnv.insert(allEnv.end(), env.begin(), env.end());
        Lines out;
        std::thread host([&] { out = kcrt::RunProgram("dr_test_host", args, allEnv, exitCode); });
        for (auto& w : waits) {
            const std::string point = dir / w.first;
            const bool reached =
                kcrt::WaitFor([&] { return Exists(point + ".waiting"); }, 90000);
            EXPECT_TRUE(reached) << "the host never reached " << w.first;
            if (reached) {
                if (DesktopPid() > 0)
                    desktopPids.push_back(DesktopPid());
                if (w.second)
                    w.second();
            }
            if (w.first == "end")
                std::ofstream(dir / "stop") << "";
            std::ofstream(point) << "";
        }
        host.join();
        log = kclaunch::ReadLines(dir / "host.log");
        if (std::getenv("DR_TEST_SHOW_HOST")) {
            for (const std::string& l : out)
                std::fprintf(stderr, "host: %s\n", l.c_str());
            for (const std::string& l : log)
                std::fprintf(stderr, "log: %s\n", l.c_str());
            for (const std::string& l : Trace())
                std::fprintf(stderr, "trace: %s\n", l.substr(0, 200).c_str());
        }
        return out;
    }
    static void WriteLines(const std::string& path, const Lines& lines)
    {
        std::ofstream f(path);
        for (const auto& l : lines)
            f << l << "\n";
    }

    // The texts of the messages handed to the block-message callback of
    // `table` on host thread `thread`, in order.
    static Lines Messages(const Lines& out, int table, const std::string& thread = "main")
    {
        const std::string prefix = "CB slot=2 table=" + std::to_string(table) + " thread=" + thread + " args=";
        Lines texts;
        for (const std::string& l : out) {
            if (l.rfind(prefix, 0) != 0)
                continue;
            KestroMessagesForQB messages;
            EXPECT_TRUE(messages.Unpack(Unescape(l.substr(prefix.size())))) << l;
            for (unsigned long i = 0; i < messages.GetNumMessages(); ++i)
                texts.push_back(messages.GetMessageText(i));
        }
        return texts;
    }
    static bool Has(const Lines& lines, const std::string& line)
    {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    size_t LogCount(const std::string& needle) const { return kclaunch::CountLines(log, needle); }

    kcxfer::TempDir dir;
    std::string project;
    Lines start = {"init", "register\taddin\tall", "register\topv\tall"};
    int exitCode = -1;
    Lines log;
    std::vector<int> desktopPids;
    std::function<void()> atEnd;
};

}  // namespace drtest
