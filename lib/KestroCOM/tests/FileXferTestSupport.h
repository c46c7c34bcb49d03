/*
 * Provides throwaway files for transfer tests. TempDir makes a unique folder and removes it
 * recursively when destroyed. Free functions write pseudo-random or text content, read text back,
 * report size and existence, and compare two files in 1 MiB chunks. They can also read a process's
 * peak resident memory from /proc. Failures come back as false, -1 or a marker string.
 */
#pragma once
// Files for transfer tests: a temporary folder, random content and a
// byte-for-byte comparison that never loads a whole file.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace kcxfer {

class TempDir {
public:
    TempDir()
    {
        const char* base = getenv("TMPDIR");
        // TMPDIR is used only when set and non-empty. mkdtemp rewrites the six X's in place, so
        // the template is copied into a writable, NUL-terminated buffer.
        std::string t = std::string(base && *base ? base : "/tmp") + "/kcxfer-XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        // When mkdtemp fails, m_Path stays empty, operator/ then gives paths starting with "/",
        // and the destructor removes nothing.
        if (mkdtemp(buf.data()))
            m_Path = buf.data();
    }
    ~TempDir()
    {
        if (!m_Path.empty())
            Remove(m_Path);
    }
    const std::string& Path() const { return m_Path; }
    std::string operator/(const std::string& name) const { return m_Path + "/" + name; }

    // Names in the folder (sorted by readdir order), "." and ".." left out.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> out;
        if (DIR* d = opendir(m_Path.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..")
                    out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

private:
    static void Remove(const std::string& path)
    {
        struct stat st;
        // lstat, so a symbolic link is unlinked itself and its target directory is never walked
        // into.
        if (lstat(path.c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode)) {
            if (DIR* d = opendir(path.c_str())) {
                while (dirent* e = readdir(d)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..")
                        Remove(path + "/" + n);
                }
                closedir(d);
            }
            // Entries are removed first because rmdir only removes an empty directory.
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
    }
    std::string m_Path;
};

// `size` pseudo-random bytes from `seed` (xorshift; fast enough for GBs).
inline bool WriteRandomFile(const std::string& path, uint64_t size, uint64_t seed)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    // Mixing the seed means seed 0 starts at 1 instead of 0, a state xorshift would never leave.
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    // 1 << 17 words of 8 bytes is 1 MiB, refilled with new values every round.
    std::vector<uint64_t> block(1 << 17);
    uint64_t left = size;
    while (left > 0) {
        for (auto& v : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        // The last round writes only what is left: 1.5 MiB goes out as 1048576 bytes, then 524288.
        // A size of 0 skips the loop and leaves an empty file.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size() * sizeof(uint64_t)));
        if (fwrite(block.data(), 1, n, f) != n) {
            fclose(f);
            return false;
        }
        left -= n;
    }
    return fclose(f) == 0;
}

inline bool WriteText(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

inline std::string ReadText(const std::string& path)
{
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    // The marker lets a missing file be told apart from an empty one.
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

inline long long FileSize(const std::string& path)
{
    struct stat st;
    // stat follows links, so a dangling link gives -1 here while Exists reports it as present.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// True when both files exist and hold the same bytes.
inline bool SameBytes(const std::string& a, const std::string& b)
{
    FILE* fa = fopen(a.c_str(), "rb");
    FILE* fb = fopen(b.c_str(), "rb");
    // If either file fails to open, the loop is skipped and the result is false.
    bool same = fa && fb;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        const size_t na = fread(ba.data(), 1, ba.size(), fa);
        const size_t nb = fread(bb.data(), 1, bb.size(), fb);
        // Both files at their end give 0 and 0, which compare equal, so two identical files,
        // including two empty ones, finish true; a shorter file makes the counts differ.
        if (na != nb || memcmp(ba.data(), bb.data(), na) != 0)
            same = false;
        if (na == 0)
            break;
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

// Peak resident memory of a process in KiB (VmHWM), -1 when unreadable.
inline long PeakRssKiB(int pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[256];
    long kib = -1;
    // The first VmHWM line ends the search; with none found the result stays -1.
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    fclose(f);
    return kib;
}

} // namespace kcxfer
