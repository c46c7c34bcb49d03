#pragma once
// Helpers of the batch-process, daemon and local-start tests: helper
// programs next to the test binary, scratch directories, files, key=value
// records.
#include <crypt.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace batchtest {

// The crypt(3) hash of `password` with `salt` ("$6$..." for SHA-512), as a
// password or shadow entry holds it; empty when crypt fails.
inline std::string Hash(std::string const& password, std::string const& salt)
{
    std::unique_ptr<crypt_data> work(new crypt_data());
    const char* r = crypt_r(password.c_str(), salt.c_str(), work.get());
    return r ? r : "";
}

inline std::string BinDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/'));
}

inline std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool WriteFile(std::string const& path, std::string const& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

inline bool Exists(std::string const& path)
{
    return access(path.c_str(), F_OK) == 0;
}

inline bool WaitForFile(std::string const& path, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 10) {
        if (Exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Exists(path);
}

// A scratch directory removed with its content at the end.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/kc_batch_XXXXXX";
        const char* d = mkdtemp(tmpl);
        m_path = d ? d : "";
        chmod(m_path.c_str(), 0755);
    }
    ~TempDir()
    {
        if (!m_path.empty())
            (void)!system(("rm -rf '" + m_path + "'").c_str());
    }
    const std::string& Path() const { return m_path; }
    // A sub-directory anyone may write (children run as test users).
    std::string Sub(std::string const& name, mode_t mode = 0777) const
    {
        std::string p = m_path + "/" + name;
        mkdir(p.c_str(), mode);
        chmod(p.c_str(), mode);
        return p;
    }

private:
    std::string m_path;
};

// Runs a program with an argument vector (no shell) and returns its exit
// status, or -1 when it did not exit normally.
inline int RunProgram(std::vector<std::string> const& argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> v;
        for (auto const& a : argv)
            v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execvp(v[0], v.data());
        _exit(127);
    }
    if (pid < 0)
        return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "key=value" lines; a repeated key keeps every value in order.
inline std::multimap<std::string, std::string> ParseRecord(std::string const& text)
{
    std::multimap<std::string, std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            out.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return out;
}

inline std::string Value(std::multimap<std::string, std::string> const& r, std::string const& key)
{
    auto it = r.find(key);
    return it == r.end() ? std::string() : it->second;
}

// The argv entries the child recorded ("argv=<length>:<text>" lines; the
// text may hold anything but must not run past the recorded length).
inline std::vector<std::string> ChildArgv(std::string const& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find("argv=", pos)) != std::string::npos) {
        if (pos != 0 && text[pos - 1] != '\n') {
            pos += 5;
            continue;
        }
        size_t colon = text.find(':', pos);
        size_t len = std::stoul(text.substr(pos + 5, colon - pos - 5));
        out.push_back(text.substr(colon + 1, len));
        pos = colon + 1 + len;
    }
    return out;
}

}  // namespace batchtest
