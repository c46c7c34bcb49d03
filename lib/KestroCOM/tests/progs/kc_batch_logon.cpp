// Runs one CreateBatchProcess call for the batch-process tests, normally
// inside a private mount namespace (unshare -m) with test password, shadow
// and group files bind-mounted over the real ones.
//
// Arguments, name=value: etc=DIR (passwd, shadow, group to mount; optional)
// out=DIR (result.txt, service.log, debug.log; the child writes child.txt)
// type=N user=NAME pw=FORM peer=UID child=PATH fw=TEXT drop=UID key=HEX
// mask=OCTAL (the file-creation mask the call is made under; a launch
// daemon's is 0)
// pw: enc:CLEAR (encoded with key), one:TEXT (a single marker), markers (the
// two markers only), raw:TEXT, or absent (empty).
// result.txt: rc, pid, and whether libcrypt was loaded before and after the
// call (crypt_before, crypt_after: 0 or 1).
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "cxcore/Log.h"
#include "Encryption.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMServiceLog.h"

namespace {

bool WriteFile(std::string const& path, std::string const& text)
{
    FILE* f = fopen(path.c_str(), "w");
    if (!f)
        return false;
    fwrite(text.data(), 1, text.size(), f);
    return fclose(f) == 0;
}

bool CryptLoaded()
{
    void* h = dlopen("libcrypt.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    std::map<std::string, std::string> a;
    for (int i = 1; i < argc; ++i) {
        std::string s = argv[i];
        size_t eq = s.find('=');
        if (eq == std::string::npos) {
            fprintf(stderr, "bad argument %s\n", argv[i]);
            return 2;
        }
        a[s.substr(0, eq)] = s.substr(eq + 1);
    }
    std::string out = a["out"];
    if (out.empty())
        return 2;

    if (!a["etc"].empty()) {
        // Our mounts must not reach the parent namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            perror("make-private");
            return 10;
        }
        for (const char* name : {"passwd", "shadow", "group"}) {
            std::string src = a["etc"] + "/" + name;
            std::string dst = std::string("/etc/") + name;
            if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
                perror(dst.c_str());
                return 11;
            }
        }
    }

    static std::mutex logLock;
    static std::string debugLog;
    // Lines go to the sink below; keep them off the test's output.
    setenv("VUZURO_DEZED_EVO_LINUX", "/dev/null", 1);
    KesResetDebug();
    my_kes_debug_data.SetLevel(7);
    kes_debug_data::SetSink([](int level, const char*, const std::string& line) {
        std::lock_guard<std::mutex> g(logLock);
        debugLog += std::to_string(level) + "|" + line;
        if (debugLog.empty() || debugLog.back() != '\n')
            debugLog += "\n";
    });
    WindowsServiceUtils::SetLogFile(out + "/service.log");

    if (!a["key"].empty() && !KestroCOM::SetLaunchPasswordKey(a["key"]))
        return 12;
    AString password;
    std::string pw = a["pw"];
    if (pw.compare(0, 4, "enc:") == 0) {
        if (!KestroCOMBatchProcess::MakeLaunchPassword(AString(KestroCOM::key_1_1), pw.substr(4), password))
            return 13;
    } else if (pw.compare(0, 4, "one:") == 0) {
        password = "\x01" + pw.substr(4);
    } else if (pw == "markers") {
        password = "\x01\x01";
    } else if (pw.compare(0, 4, "raw:") == 0) {
        password = pw.substr(4);
    }
    // Other tests look for this text in the logs: it must never appear.
    WriteFile(out + "/password_arg.txt", password);

    if (!a["drop"].empty()) {
        long id = atol(a["drop"].c_str());
        if (syscall(SYS_setgroups, 0, nullptr) != 0 || syscall(SYS_setresgid, id, id, id) != 0 ||
            syscall(SYS_setresuid, id, id, id) != 0) {
            perror("drop");
            return 14;
        }
    }

    if (!a["mask"].empty())
        umask(mode_t(strtol(a["mask"].c_str(), nullptr, 8)));

    setenv("KC_BATCH_CHILD_OUT", (out + "/child.txt").c_str(), 1);
    AString child = a["child"];
    AString args[3] = {child, a.count("fw") ? AString(a["fw"]) : AString("\"\""), AString("user args")};
    int argCount = a.count("fw") ? 3 : 2;
    int type = atoi(a["type"].c_str());
    int peer = a["peer"].empty() ? KestroCOMBatchProcess::kNoVerifiedPeer : atoi(a["peer"].c_str());
    int pid = 12345;
    const bool cryptBefore = CryptLoaded();
    int rc = KestroCOMBatchProcess::CreateBatchProcess(type, child, args, argCount, pid, AString(a["user"]),
                                                       AString(), password, false, AString(), -1, -1, -1, 0,
                                                       true, peer);
    {
        std::lock_guard<std::mutex> g(logLock);
        WriteFile(out + "/debug.log", debugLog);
    }
    WriteFile(out + "/result.txt", "rc=" + std::to_string(rc) + "\npid=" + std::to_string(pid) +
                                       "\ncrypt_before=" + std::to_string(cryptBefore) +
                                       "\ncrypt_after=" + std::to_string(CryptLoaded()) + "\n");
    // Let the child finish before the namespace goes away with us.
    if (rc == 0) {
        for (int i = 0; i < 1000 && access((out + "/child.txt").c_str(), F_OK) != 0; ++i)
            usleep(10000);
    }
    return 0;
}
