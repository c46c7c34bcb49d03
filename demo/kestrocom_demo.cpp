// Demonstration of the remote-object runtime: creates an object in an engine
// process started by the default process launcher, calls it synchronously
// and one-way, moves a file to the engine's side and back and compares
// digests, releases the object and waits for the engine to end. Prints each
// step with its timing; exits 0 only when every check passed.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <cryptopp/hex.h>
#include <cryptopp/sha.h>

#include "cxcore/Application.h"
#include "cxcore/Files.h"
#include "cxcore/Process.h"
#include "DemoService.inc"
#include "IKestroProcessLauncher.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"

namespace {

// Minimal host for InitCxcoreDLL: no message manager and no global managers.
class DemoApplication : public IKestroApplication {
public:
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
};

// The demonstration stays on this machine: its listener and the engine's
// connection use the loopback address only.
class LoopbackConfigManager : public KestroCOMConfigurationManager {
public:
    using KestroCOMConfigurationManager::KestroCOMConfigurationManager;
    int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString&, bool) const override
    {
        list.assign(1, AString("127.0.0.1"));
        return 0;
    }
};

// Used only when the default launcher cannot start the engine: starts it
// from this program's folder.
class DirectLauncher : public IKestroProcessLauncher {
public:
    // Runs exeDir + exeName with the framework and user arguments; the handle and pid are not
    // kept, and any start failure is returned as -17.
    int LaunchProcess(KestroAuthInfo const&, AString const&, std::vector<AString> const&, AString const& exeName,
                      AString const&, AString frameworkArg, AString const& userArgs, int, AString const& exeDir) override
    {
        KstrProcessOptions o;
        o.program = exeDir + exeName;
        o.args = {o.program, frameworkArg, userArgs};
        KstrHandle h = INVALID_HANDLE;
        int pid = -1;
        return KstrStartProcess(o, &h, &pid) == 0 ? 0 : -17;
    }
    int CloseLaunchers() override { return 0; }
    int RegisterServer(AString const&, AString const&, AString const&) override { return 0; }
    int UnRegisterServer(AString const&, AString const&) override { return 0; }
};

// Counted by Step; main returns 0 only while this stays 0.
int g_Failures = 0;
// Set during static initialisation, so every Step line shows the time since program start.
auto g_Start = std::chrono::steady_clock::now();

double Ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

void Step(const char* what, bool ok, double ms, const std::string& detail = std::string())
{
    // Each line gives the time since start, the step name padded to 44 columns, ok or FAIL, the
    // step's own duration and any detail.
    printf("[%8.1f ms] %-44s %s  (%.2f ms)%s%s\n", Ms(g_Start), what, ok ? "ok  " : "FAIL", ms,
           detail.empty() ? "" : "  ", detail.c_str());
    fflush(stdout);
    if (!ok)
        ++g_Failures;
}

std::string Sha256(const std::string& path)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f)
        return "<unreadable>";
    CryptoPP::SHA256 hash;
    // Hashes in 1 MiB chunks, so the 32 MB files are never held in memory whole.
    std::vector<unsigned char> buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
        hash.Update(buf.data(), n);
    fclose(f);
    unsigned char digest[CryptoPP::SHA256::DIGESTSIZE];
    hash.Final(digest);
    std::string hex;
    // false selects lowercase hex; the encoder takes ownership of the StringSink.
    CryptoPP::HexEncoder enc(new CryptoPP::StringSink(hex), false);
    enc.Put(digest, sizeof digest);
    enc.MessageEnd();
    return hex;
}

bool WriteRandom(const std::string& path, size_t size)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // XORed with the pid, so each run writes different content.
    uint64_t x = 0x2545F4914F6CDD1Dull ^ static_cast<uint64_t>(getpid());
    std::vector<uint64_t> block(1 << 16);
    while (size > 0) {
        // Each pass fills 65536 words (512 KiB) with xorshift steps; the final pass writes only
        // the bytes still needed, 12345 here after 64 full passes.
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const size_t n = std::min(size, block.size() * sizeof(uint64_t));
        if (fwrite(block.data(), 1, n, f) != n) {
            fclose(f);
            return false;
        }
        size -= n;
    }
    return fclose(f) == 0;
}

// True once `pid` has ended (gone, or a zombie waiting for its parent).
bool Ended(int pid)
{
    // Signal 0 only tests whether the pid can be signalled; any failure is taken as ended.
    if (kill(pid, 0) != 0)
        return true;
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f)
        return true;
    char state = '?';
    // Skips the pid and the command name; the third field is the one-letter process state.
    if (fscanf(f, "%*d %*s %c", &state) != 1)
        state = '?';
    fclose(f);
    // A zombie counts as ended, since its parent may not have collected it yet.
    return state == 'Z' || state == 'X';
}

// Counts progress callbacks, which the report shows as chunks.
struct Progress : IKestroCOMFileXferCallback {
    int calls = 0;
    int OnProgress(double, double) override
    {
        ++calls;
        return 0;
    }
};

} // namespace

int main()
{
    // Line buffering makes each Step line appear as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    auto t = std::chrono::steady_clock::now();
    auto* app = new DemoApplication();
    InitCxcoreDLL(app);
    const AString exeDir = core::GetExeDirPath();
    auto* config = new LoopbackConfigManager(app);
    config->Initialize(exeDir + "kestrocom_demo");
    KestroCOMGlobalsInitializer* globals = KestroCOM::GetKestroCOMGlobalsInitializer();
    globals->SetCOMConfigurationManager(config);
    // Both 0 and -30 count as a running runtime here; any other result ends the demo.
    const int started = KestroCOM::CoInitialize();
    Step("start the runtime (client mode)", started == 0 || started == -30, Ms(t));
    if (started != 0 && started != -30)
        return 1;

    // Create the object in a new engine.
    const bool haveDefault = globals->GetCOMProcessLauncher() != nullptr;
    IKestroCOMUnknown* unk = nullptr;
    t = std::chrono::steady_clock::now();
    int r = haveDefault ? KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kDemoInterfaceID, KC_DEMO_FACTORY_NAME,
                                                      "", "kestrocom_demo_engine", "1", "demo", 100, exeDir)
                        : -7;
    std::string how = "default launcher";
    if (r != 0) {
        printf("             default launcher could not start the engine (%d); starting it directly\n", r);
        // Installs the direct launcher for the retry, which passes the same arguments as the first
        // attempt.
        globals->SetCOMProcessLauncher(new DirectLauncher());
        how = "direct start";
        r = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kDemoInterfaceID, KC_DEMO_FACTORY_NAME, "",
                                        "kestrocom_demo_engine", "1", "demo", 100, exeDir);
    }
    IDemoService* service = nullptr;
    // GetInterfaceForEdit fills `service` with the created object's IDemoService view.
    const bool created = r == 0 && unk && unk->GetInterfaceForEdit(&service);
    Step("create the object in a new engine", created, Ms(t), how + ", result " + std::to_string(r));
    if (!created) {
        KestroCOM::CoFinalize();
        return 1;
    }

    // Synchronous calls.
    int enginePid = 0;
    t = std::chrono::steady_clock::now();
    r = service->GetPid(enginePid);
    // The pid must differ from this program's, which shows the object runs in another process; it
    // is kept for the exit check.
    Step("synchronous call GetPid", r == 0 && enginePid > 0 && enginePid != getpid(), Ms(t),
         "engine pid " + std::to_string(enginePid));
    AString greeting;
    t = std::chrono::steady_clock::now();
    r = service->Hello("demo", greeting);
    Step("synchronous call Hello", r == 0 && greeting.find("hello, demo") == 0, Ms(t), "\"" + greeting + "\"");
    int sum = 0;
    t = std::chrono::steady_clock::now();
    const int calls = 1000;
    bool sums = true;
    // Once one Add fails, sums is false and && skips every later call; for example, i = 3 must
    // give 9.
    for (int i = 0; i < calls; ++i)
        sums = sums && service->Add(i, 2 * i, sum) == 0 && sum == 3 * i;
    const double addMs = Ms(t);
    Step("1000 synchronous calls Add", sums, addMs,
         std::to_string(static_cast<int>(addMs * 1000 / calls)) + " us per call");

    // One-way calls, then a synchronous call that is served after them.
    t = std::chrono::steady_clock::now();
    bool sent = true;
    for (int i = 0; i < 100; ++i)
        sent = service->Note("note " + std::to_string(i)) == 0 && sent;
    int notes = 0;
    r = service->NoteCount(notes);
    // Exactly 100 notes are required, so every one-way call must be served before NoteCount's
    // reply.
    Step("100 one-way calls Note, then NoteCount", sent && r == 0 && notes == 100, Ms(t),
         std::to_string(notes) + " notes arrived");

    // Files both ways, checked by digest.
    char tmpl[] = "/tmp/kestrocom-demo-XXXXXX";
    // Falls back to /tmp when no private folder can be made.
    const std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    const std::string src = dir + "/source.bin", remote = dir + "/at-engine.bin", back = dir + "/back.bin";
    // The extra 12345 bytes make WriteRandom's last write a partial block.
    const size_t size = 32u * 1024 * 1024 + 12345;
    const bool written = WriteRandom(src, size);
    const std::string digest = Sha256(src);
    Step("make a 32 MB random file", written, 0, "sha256 " + digest.substr(0, 16) + "...");
    Progress up, down;
    t = std::chrono::steady_clock::now();
    r = KestroCOM::PutFile(unk, &up, src, remote, kKestroCOMAccessMode_WRITE, true, false);
    double ms = Ms(t);
    // Speed is bytes / 1e3 / ms, in decimal MB/s: 33566777 bytes in 100 ms shows 335.
    Step("PutFile to the engine's side", r == 0 && Sha256(remote) == digest, ms,
         std::to_string(static_cast<int>(size / 1e3 / ms)) + " MB/s, " + std::to_string(up.calls) +
             " chunks, digest matches: " + (Sha256(remote) == digest ? "yes" : "no"));
    t = std::chrono::steady_clock::now();
    r = KestroCOM::GetFile(unk, &down, remote, back, kKestroCOMAccessMode_WRITE, true, false);
    ms = Ms(t);
    Step("GetFile back from the engine's side", r == 0 && Sha256(back) == digest, ms,
         std::to_string(static_cast<int>(size / 1e3 / ms)) + " MB/s, " + std::to_string(down.calls) +
             " chunks, digest matches: " + (Sha256(back) == digest ? "yes" : "no"));
    t = std::chrono::steady_clock::now();
    // A missing remote file must give kErrRemoteFile and leave no local file behind.
    r = KestroCOM::GetFile(unk, nullptr, dir + "/no-such-file", dir + "/never.bin", kKestroCOMAccessMode_WRITE, true,
                           false);
    struct stat st;
    Step("GetFile of a missing file fails cleanly", r == KestroCOM::kErrRemoteFile &&
                                                        stat((dir + "/never.bin").c_str(), &st) != 0,
         Ms(t), "result " + std::to_string(r));
    unlink(src.c_str());
    unlink(remote.c_str());
    unlink(back.c_str());
    rmdir(dir.c_str());

    // Release: the engine ends on its own.
    t = std::chrono::steady_clock::now();
    // After release the engine should exit by itself; it is polled every 10 ms for up to 15 s.
    r = KestroCOM::ReleaseInstance(unk);
    bool ended = false;
    while (!ended && Ms(t) < 15000) {
        ended = Ended(enginePid);
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Step("release the object; the engine exits", r == 0 && ended, Ms(t));
    t = std::chrono::steady_clock::now();
    r = KestroCOM::CoFinalize();
    Step("stop the runtime", r == 0, Ms(t));

    // The summary line's singular and plural depend on the failure count.
    printf("%s: %d check%s failed\n", g_Failures == 0 ? "PASSED" : "FAILED", g_Failures, g_Failures == 1 ? "" : "s");
    return g_Failures == 0 ? 0 : 1;
}
