// Client side of file-transfer tests that need a process of their own:
//   limit             prints the chunk-size limit of this process and what
//                     ValidateChunkSize makes of requests around it;
//   fulldisk DIR SRC  mounts a small tmpfs on DIR in a new mount namespace
//                     (shared with the engine it starts), then moves SRC
//                     into it both ways and reports results and leftovers.
#include <dirent.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../FileXferTestService.inc"
#include "../RuntimeTestSupport.h"

namespace {

// Joins the entry names with a trailing comma each, for example "put.bin,get.bin,", in readdir
// order. Returns "-" when the directory is empty or cannot be opened.
std::string List(const std::string& dir)
{
    std::string all;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                all += n + ",";
        }
        closedir(d);
    }
    return all.empty() ? "-" : all;
}

// Returns -1 when the file does not exist, so an output that was left out or removed shows as -1.
long long SizeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

int FullDisk(const std::string& dir, const std::string& src)
{
    // The new mount namespace is made private first so the tmpfs cannot reach the parent's
    // namespace; the engine started later inherits it. If any step fails, NOMOUNT is printed and
    // the status is 0.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("kcxfer", dir.c_str(), "tmpfs", 0, "size=512k") != 0) {
        printf("NOMOUNT\n");
        return 0;
    }
    kcrt::SetUpRuntimeProcess();
    const int started = KestroCOM::CoInitialize();
    // -30 is CoInitialize's other "started" result.
    if (started != 0 && started != -30)
        return 10;
    auto* launcher = new kcrt::TestEngineLauncher();
    KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(launcher);
    IKestroCOMUnknown* unk = nullptr;
    if (KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kFileXferTestInterfaceID, KC_FILEXFER_TEST_FACTORY_NAME,
                                    "", "kc_filexfer_engine", "1", "", 100, "") != 0)
        return 11;
    // All three targets lie on the 512k tmpfs, so a large SRC fills it.
    const std::string put = dir + "/put.bin", get = dir + "/get.bin", app = dir + "/app.bin";
    int r = KestroCOM::PutFile(unk, nullptr, src, put, kKestroCOMAccessMode_WRITE, true, false);
    printf("PUT %d %lld %s\n", r, SizeOf(put), List(dir).c_str());
    r = KestroCOM::GetFile(unk, nullptr, src, get, kKestroCOMAccessMode_WRITE, true, false);
    printf("GET %d %lld %s\n", r, SizeOf(get), List(dir).c_str());
    // app.bin starts as the 3 bytes "old"; a size above 3 shows that data was appended.
    FILE* f = fopen(app.c_str(), "wb");
    fputs("old", f);
    fclose(f);
    r = KestroCOM::PutFile(unk, nullptr, src, app, kKestroCOMAccessMode_APPEND, true, false);
    printf("PUTAPPEND %d %lld\n", r, SizeOf(app));
    r = KestroCOM::GetFile(unk, nullptr, src, app, kKestroCOMAccessMode_APPEND, true, false);
    // Reuses app.bin as PUTAPPEND left it.
    printf("GETAPPEND %d %lld %s\n", r, SizeOf(app), List(dir).c_str());
    fflush(stdout);
    KestroCOM::ReleaseInstance(unk);
    KestroCOM::CoFinalize();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Line buffering sends each result line to the parent as soon as it is printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "limit") {
        const int limit = KestroCOM::GetFileXferChunkSizeLimit();
        // Probes limit-1, limit and limit+1, then 0 and -7. When the limit is INT32_MAX, limit
        // itself is passed again so that adding 1 cannot overflow.
        printf("LIMIT %d %d %d %d %d %d\n", limit, KestroCOM::ValidateChunkSize(limit - 1),
               KestroCOM::ValidateChunkSize(limit), KestroCOM::ValidateChunkSize(limit == INT32_MAX ? limit : limit + 1),
               KestroCOM::ValidateChunkSize(0), KestroCOM::ValidateChunkSize(-7));
        return 0;
    }
    if (what == "fulldisk" && argc == 4)
        return FullDisk(argv[2], argv[3]);
    // An unknown mode, or fulldisk without exactly DIR and SRC, exits with 2.
    return 2;
}
