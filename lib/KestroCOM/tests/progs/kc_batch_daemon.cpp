// A daemon built on KestroCOMServiceBase for the daemon tests. argv[1] is a
// directory: ServiceMain writes state.txt there (session, descriptors 0-2
// and the descriptors a socket, a pipe and a file got afterwards), counts
// SIGUSR1/SIGUSR2, and on SIGTERM writes stopped.txt and returns 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KestroCOMServiceBase.h"

namespace {

// Set by OnSigTerm and polled by the loop in ServiceMain; volatile sig_atomic_t lets the OnSig*
// overrides and the loop share these flags and counters without a lock.
volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_usr1 = 0;
volatile sig_atomic_t g_usr2 = 0;

// Reports what /proc/self/fd/N links to, or "closed" when readlink fails. One byte of the buffer
// is held back, so a target longer than 511 bytes is cut at 511.
std::string Target(int fd)
{
    char buf[512];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0)
        return "closed";
    return std::string(buf, size_t(n));
}

// Writes to path.tmp and then renames it over path, so a test polling for the file sees all of it
// or none of it.
bool WriteFile(std::string const& path, std::string const& text)
{
    std::string tmp = path + ".tmp";
    FILE* f = fopen(tmp.c_str(), "w");
    if (!f)
        return false;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return rename(tmp.c_str(), path.c_str()) == 0;
}

class TestDaemon : public KestroCOMServiceBase {
public:
    explicit TestDaemon(std::string dir) : KestroCOMServiceBase("kc_batch_daemon", "test"), m_dir(std::move(dir)) {}

    int ServiceMain() override
    {
        std::string s;
        s += "pid=" + std::to_string(getpid()) + "\n";
        s += "sid=" + std::to_string(getsid(0)) + "\n";
        s += "ppid=" + std::to_string(getppid()) + "\n";
        for (int fd = 0; fd <= 2; ++fd)
            s += "fd" + std::to_string(fd) + "=" + Target(fd) + "\n";
        // The numbers the socket, pipe and file receive show which low descriptors were still free
        // once the daemon was set up; for example, with 0-2 open the socket gets 3.
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        s += "socket=" + std::to_string(sock) + "\n";
        int pipes[2] = {-1, -1};
        if (pipe(pipes) == 0)
            s += "pipe=" + std::to_string(pipes[0]) + "," + std::to_string(pipes[1]) + "\n";
        int file = open((m_dir + "/scratch").c_str(), O_CREAT | O_WRONLY, 0644);
        s += "file=" + std::to_string(file) + "\n";
        // Output that would land in a socket on descriptor 1 or 2.
        printf("stray output\n");
        // Flushed at once so the line is written now, while descriptors 1 and 2 are the ones the
        // daemon set up, and not at exit.
        fflush(stdout);
        fprintf(stderr, "stray error\n");
        WriteFile(m_dir + "/state.txt", s);

        // Polls every 10 ms. Once either counter is nonzero, signals.txt is rewritten on every
        // pass, so it tracks the latest counts.
        while (!g_stop) {
            usleep(10000);
            if (g_usr1 || g_usr2)
                WriteFile(m_dir + "/signals.txt",
                          "usr1=" + std::to_string(g_usr1) + "\nusr2=" + std::to_string(g_usr2) + "\n");
        }
        // Reached only after OnSigTerm has set g_stop.
        WriteFile(m_dir + "/stopped.txt", "stopped\n");
        return 0;
    }
    void OnSigTerm() override { g_stop = 1; }
    void OnSigUsr1() override { g_usr1 = g_usr1 + 1; }
    void OnSigUsr2() override { g_usr2 = g_usr2 + 1; }

private:
    std::string m_dir;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    TestDaemon daemon(argv[1]);
    // StartDaemon's result becomes the exit status.
    return daemon.StartDaemon();
}
