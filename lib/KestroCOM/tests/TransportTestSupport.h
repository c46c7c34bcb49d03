/*
 * Helpers for the transport tests. LoopbackConfigManager hands out a comm block naming port "0"
 * and stores the block the listener later publishes, which is where LoopbackRouter reads the real
 * port. Digest hashes records in order, and MakeStreamRecord builds a repeatable record stream to
 * feed it. RecordingUser takes ownership of each delivered message, logs a copy and wakes waiters.
 * Child starts a helper program with a pipe on its stdout, and Raw, RawConnect and RawSend put
 * hand-made bytes on a loopback socket.
 */
#pragma once
// Shared by the transport and router tests and their helper programs: a
// configuration manager that listens on 127.0.0.1 and keeps what the
// listener publishes, a recording connection user, a record digest and
// child-process helpers.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

// Child copies the parent's environment through this.
extern char** environ;
#include <unistd.h>

#include "CommMessage.h"
#include "IConnectionUser.h"
#include "InterProcessCommunicationManager.h"
#include "SocketConnectionManager.h"
#include "KestroCOMConfigurationManager.h"
#include "KestroCOMGlobals.h"
#include "cxcore/Block.h"

namespace kctest {

class LoopbackConfigManager : public KestroCOMConfigurationManager {
public:
    // The defaults name port "0"; LoopbackRouter::Ok counts the listener as up only once a
    // published block has replaced it.
    LoopbackConfigManager() : KestroCOMConfigurationManager(nullptr)
    {
        m_Block.AddInt("TransportType", 1);
        m_Block.AddText("IPAddress", "127.0.0.1");
        m_Block.AddText("ListenPort", "0");
    }
    // The name argument is ignored: every caller gets a copy of the current block, renamed
    // "CommDetails".
    int GetCommunicationBlock(io::CBlock& block, const AString&) const override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        block = m_Block;
        block.SetName("CommDetails");
        return 0;
    }
    // The listener publishes its block here, which replaces whatever SetBlock or the constructor
    // stored.
    int SetDefaultCommBlock(const io::CBlock& block) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Block = block;
        ++m_Published;
        return 0;
    }
    // Empty until SetLocalAddresses is called; the other arguments are ignored.
    int GetIPAddressVecOfLocalMachine(std::vector<AString>& list, AString&, bool) const override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        list = m_LocalAddresses;
        return 0;
    }
    void GetSubnetsOfLocalMachine(std::vector<SubnetSpec>& subnets) const override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        subnets = m_Subnets;
    }
    bool UseLoopbackAddressForConnectionToDesktop() const override { return m_UseLoopback; }

    void SetBlock(const io::CBlock& b)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Block = b;
    }
    io::CBlock Block() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Block;
    }
    void SetLocalAddresses(std::vector<AString> v)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_LocalAddresses = std::move(v);
    }
    void SetSubnets(std::vector<SubnetSpec> v)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        m_Subnets = std::move(v);
    }
    std::atomic<bool> m_UseLoopback{true};

private:
    mutable std::mutex m_Lock;
    io::CBlock m_Block{"CommDetails"};
    std::vector<AString> m_LocalAddresses;
    std::vector<SubnetSpec> m_Subnets;
    int m_Published = 0;
};

// Registers one LoopbackConfigManager for the process (the globals accept
// only one); null when another manager was registered first.
inline LoopbackConfigManager* TestConfig()
{
    // A static initialised by a lambda runs once per process, even with several threads racing.
    // The object is not deleted here.
    static LoopbackConfigManager* mine = [] {
        auto* g = KestroCOM::GetKestroCOMGlobalsInitializer();
        // If some other manager was registered first, this and every later call return null.
        if (g->GetCOMConfigurationManager())
            return static_cast<LoopbackConfigManager*>(nullptr);
        auto* m = new LoopbackConfigManager();
        g->SetCOMConfigurationManager(m);
        return m;
    }();
    return mine;
}

// FNV-1a over the header fields and the payload of each record, in order.
class Digest {
public:
    void Add(const CommMessage& m)
    {
        // Hashing the encoded header covers the header fields as they go on the wire.
        unsigned char h[KestroCOM::kCommMessageHeaderSize];
        KestroCOM::EncodeCommMessageHeader(m, h);
        Bytes(h, sizeof(h));
        // A zero-length record adds only its header bytes.
        if (m.length)
            Bytes(reinterpret_cast<const unsigned char*>(m.payload), m.length);
        ++m_Count;
    }
    uint64_t Value() const { return m_Hash; }
    uint64_t Count() const { return m_Count; }

private:
    void Bytes(const unsigned char* p, size_t n)
    {
        for (size_t i = 0; i < n; ++i) {
            m_Hash ^= p[i];
            m_Hash *= 1099511628211ull;
        }
    }
    uint64_t m_Hash = 14695981039346656037ull;
    uint64_t m_Count = 0;
};

// The i-th record of a deterministic stream: zero-length records, small
// ones, and one 64 MiB payload of NUL bytes at index `bigAt`.
inline CommMessage MakeStreamRecord(uint32_t i, int sender, int target, uint32_t seed, uint32_t bigAt)
{
    // Example: i = 9 gives messageID 10, functionID 22 (20 + 9 % 7) and kind 2 (2 + 9 % 3).
    CommMessage m;
    m.messageID = i + 1;
    m.senderInstanceID = sender;
    m.targetInstanceID = target;
    m.functionID = 20 + (i % 7);
    m.kind = 2 + (i % 3);
    uint32_t len = 0;
    // The big record wins over the every-fifth zero-length rule; other lengths fall in 0..69,999,
    // so they can also be 0.
    if (i == bigAt)
        len = 64u * 1024u * 1024u;
    else if (i % 5 == 0)
        len = 0;
    else
        len = (i * 2654435761u ^ seed) % 70000u;  // crosses the 65,536-byte write pieces
    m.length = len;
    if (len) {
        // Allocated with new[]; the caller owns the buffer.
        m.payload = new char[len];
        if (i == bigAt) {
            std::memset(m.payload, 0, len);
        } else {
            uint32_t x = seed ^ (i * 40503u);
            for (uint32_t k = 0; k < len; ++k) {
                x = x * 1664525u + 1013904223u;
                // Bytes at k = 0, 13, 26… are NUL and the rest come from the top byte of a
                // generator seeded by `seed` and `i`, so equal arguments give equal bytes.
                m.payload[k] = static_cast<char>((k % 13 == 0) ? 0 : (x >> 24));
            }
        }
    }
    return m;
}

// Records every call; waits for counts.
class RecordingUser : public IConnectionUser {
public:
    struct Call {
        bool hasMessage;
        int connID;
        int error;
        // Only the header is kept; the payload pointer is nulled and its bytes go into `payload`
        // instead.
        CommMessage header;  // payload not kept
        std::string payload;
    };
    // Runs before the message is freed, so it must not keep the pointer.
    std::function<int(CommMessage*, int)> onMessage;  // optional; result returned
    // Takes ownership of `message`: the payload and the message are freed after the copy is made.
    // A null message is still logged, with hasMessage false.
    int EventHandler(CommMessage* message, int connID, int error) override
    {
        Call c{message != nullptr, connID, error, CommMessage(), std::string()};
        int r = 0;
        if (message) {
            c.header = *message;
            c.header.payload = nullptr;
            if (message->length)
                c.payload.assign(message->payload, message->length);
            if (onMessage)
                r = onMessage(message, connID);
            message->FreePayload();
            delete message;
        }
        {
            std::lock_guard<std::mutex> g(m_Lock);
            m_Calls.push_back(std::move(c));
        }
        // Notified after the lock is released; waiters recheck their predicate under the lock.
        m_Cv.notify_all();
        return r;
    }
    std::vector<Call> Calls() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        return m_Calls;
    }
    // Waits until `pred` holds over the calls, at most `ms`.
    bool WaitFor(const std::function<bool(const std::vector<Call>&)>& pred, int ms)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        // `pred` runs with m_Lock held, so it must not call Calls or MessageCount, which lock the
        // same mutex.
        return m_Cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return pred(m_Calls); });
    }
    size_t MessageCount() const
    {
        std::lock_guard<std::mutex> g(m_Lock);
        size_t n = 0;
        for (auto const& c : m_Calls)
            n += c.hasMessage;
        return n;
    }

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Cv;
    std::vector<Call> m_Calls;
};

// A helper program next to the running executable.
inline std::string ProgramPath(const std::string& name)
{
    char buf[4096];
    // readlink adds no NUL, so n bounds the copy. On failure `self` is empty, rfind gives npos and
    // npos + 1 is 0, so the bare name comes back; otherwise "/a/tests/run" with "helper" gives
    // "/a/tests/helper".
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + name;
}

// A child process with its stdout readable line by line.
class Child {
public:
    // args[0] must be a path, since execve does not search PATH. Each env entry "NAME=value"
    // replaces the inherited variable of that name.
    explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
        : m_Args(args), m_Env(env)
    {
        // Everything the child needs is built before fork: allocating in the
        // child of a threaded process can deadlock.
        std::vector<char*> argv;
        // The pointers point into the member copies, so they stay valid across the fork.
        for (auto& a : m_Args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : m_Env)
            envp.push_back(&e[0]);
        for (char** e = environ; *e; ++e) {
            bool overridden = false;
            for (auto const& mine : m_Env) {
                size_t eq = mine.find('=');
                // The comparison includes the '=', so "AB=1" does not hide "ABC=2". An entry with
                // no '=' gives eq + 1 == 0 and therefore matches, dropping every inherited
                // variable.
                if (std::strncmp(*e, mine.c_str(), eq + 1) == 0)
                    overridden = true;
            }
            if (!overridden)
                envp.push_back(*e);
        }
        envp.push_back(nullptr);
        int fds[2];
        // On failure no child starts: m_Pid and m_Out stay -1.
        if (pipe(fds) != 0)
            return;
        m_Pid = fork();
        if (m_Pid == 0) {
            // Only stdout goes to the pipe; stderr is inherited.
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            execve(argv[0], argv.data(), envp.data());
            // If execve fails the child ends at once with 127, which Wait reports as 127.
            _exit(127);
        }
        // The parent closes the write end so that a read sees EOF once the child's copies are
        // closed.
        close(fds[1]);
        m_Out = fds[0];
    }
    ~Child()
    {
        // A child that Wait never reaped is killed and reaped here.
        if (m_Pid > 0 && !m_Reaped) {
            kill(m_Pid, SIGKILL);
            waitpid(m_Pid, nullptr, 0);
        }
        if (m_Out >= 0)
            close(m_Out);
    }
    pid_t Pid() const { return m_Pid; }
    // Next line from stdout (without the line feed); false at EOF or after `ms`.
    bool ReadLine(std::string& line, int ms)
    {
        // Lines already buffered are returned before polling. A partial last line stays in
        // m_Buffer and is not returned at EOF.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto nl = m_Buffer.find('\n');
            if (nl != std::string::npos) {
                line = m_Buffer.substr(0, nl);
                m_Buffer.erase(0, nl + 1);
                return true;
            }
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                return false;
            struct pollfd p{m_Out, POLLIN, 0};
            // A poll timeout or error ends the read with false.
            if (poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            ssize_t n = read(m_Out, buf, sizeof(buf));
            if (n <= 0)
                return false;
            m_Buffer.append(buf, static_cast<size_t>(n));
        }
    }
    // Reads lines until one starts with `prefix`; returns the rest of it.
    bool WaitForLine(const std::string& prefix, std::string& rest, int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::string line;
        for (;;) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now()).count());
            // The time left is recomputed each pass, so all the reads together stay within `ms`.
            if (left <= 0 || !ReadLine(line, left))
                return false;
            if (line.compare(0, prefix.size(), prefix) == 0) {
                rest = line.substr(prefix.size());
                return true;
            }
        }
    }
    // Exit status (or 128 + signal); -1 when it did not end within `ms`.
    int Wait(int ms)
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(m_Pid, &status, WNOHANG);
            if (r == m_Pid) {
                // Marks the child as reaped so that the destructor sends no kill.
                m_Reaped = true;
                if (WIFEXITED(status))
                    return WEXITSTATUS(status);
                if (WIFSIGNALED(status))
                    return 128 + WTERMSIG(status);
                return -2;
            }
            if (std::chrono::steady_clock::now() >= until)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    void Kill(int sig)
    {
        if (m_Pid > 0)
            kill(m_Pid, sig);
    }

private:
    std::vector<std::string> m_Args;
    std::vector<std::string> m_Env;
    pid_t m_Pid = -1;
    int m_Out = -1;
    bool m_Reaped = false;
    std::string m_Buffer;
};

// The process's router, listening on 127.0.0.1 through the test
// configuration; destroyed with this object.
struct LoopbackRouter {
    // Members initialise in declaration order. The test config is registered before Intialize
    // runs, and the port is read after it, when it holds what the listener published.
    LoopbackConfigManager* cfg = TestConfig();
    InterProcessCommunicationManager* router = InterProcessCommunicationManager::GetCommunicationManager();
    // A listener on a loopback address only: -30, which counts as started.
    int startResult = router ? router->Intialize(kStartModeClient) : -1;
    AString port = cfg ? cfg->Block().GetText("ListenPort") : AString();

    // Destroys the manager got from GetCommunicationManager when this object goes.
    ~LoopbackRouter() { InterProcessCommunicationManager::DestroyCommunicationManager(); }
    bool Ok() const { return cfg && router && startResult == -30 && port != "0"; }
    SocketConnectionManager* Manager() const
    {
        // Index 1 is the same number as the TransportType these blocks set.
        return static_cast<SocketConnectionManager*>(router->GetConnectionManager(1));
    }
};

// Connection parameters naming a listener.
inline io::CBlock ParamsFor(const AString& address, const AString& port)
{
    // Wraps a "CommDetails" block inside a "KestroCOM" block.
    io::CBlock params("KestroCOM");
    io::CBlock details("CommDetails");
    details.AddInt("TransportType", 1);
    details.AddText("IPAddress", address);
    details.AddText("ListenPort", port);
    params.AddBlock(details);
    return params;
}

// A record whose payload is `text` (not owned).
inline CommMessage Record(int from, int to, uint32_t fn, const char* text)
{
    CommMessage m;
    m.senderInstanceID = from;
    m.targetInstanceID = to;
    m.functionID = fn;
    m.kind = 2;
    m.length = static_cast<uint32_t>(std::strlen(text));
    // Borrowed, not copied: `text` must outlive the record, and the record's payload must not be
    // freed.
    m.payload = const_cast<char*>(text);
    return m;
}

inline int RawConnect(const AString& port)
{
    // The connect result is not checked: the descriptor comes back either way, and std::stoi
    // throws for a port that is not a number.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    return fd;
}

inline void RawSend(int fd, const CommMessage& m)
{
    unsigned char h[24];
    KestroCOM::EncodeCommMessageHeader(m, h);
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE.
    send(fd, h, 24, MSG_NOSIGNAL);
    if (m.length)
        send(fd, m.payload, m.length, MSG_NOSIGNAL);
}

// True when the peer closed `fd` within `ms`.
inline bool ClosedWithin(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // Readable plus a zero-byte recv means an orderly close. If data arrives instead, the answer
    // is false and one byte is consumed.
    if (poll(&p, 1, ms) <= 0)
        return false;
    char c;
    return recv(fd, &c, 1, 0) == 0;
}

// A raw TCP client on 127.0.0.1 that writes hand-made records.
class Raw {
public:
    explicit Raw(int port)
    {
        m_Fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connection's success is kept for Ok().
        m_Ok = connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    }
    ~Raw() { Close(); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    bool Ok() const { return m_Ok; }
    // Can be called more than once; the destructor calls it again.
    void Close()
    {
        if (m_Fd >= 0)
            close(m_Fd);
        m_Fd = -1;
    }
    // A record's header and `body` as they go on the wire.
    static std::string RecordBytes(uint32_t fn, uint32_t kind, uint32_t announced, const std::string& body,
                                   int target = 100, uint32_t messageID = 7)
    {
        CommMessage m;
        m.messageID = messageID;
        m.senderInstanceID = 555;
        m.targetInstanceID = target;
        m.functionID = fn;
        m.kind = kind;
        m.length = announced;
        unsigned char h[24];
        KestroCOM::EncodeCommMessageHeader(m, h);
        return std::string(reinterpret_cast<char*>(h), 24) + body;
    }
    bool SendRecord(uint32_t fn, uint32_t kind, uint32_t announced, const std::string& body, int target = 100,
                    uint32_t messageID = 7)
    {
        const std::string bytes = RecordBytes(fn, kind, announced, body, target, messageID);
        return SendBytes(bytes.data(), bytes.size());
    }
    // Loops over partial sends, and fails when send returns 0 or an error.
    bool SendBytes(const char* data, size_t size)
    {
        size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(m_Fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }
    // Small writes leave at once, each in a segment of its own.
    void SetNoDelay()
    {
        int one = 1;
        setsockopt(m_Fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Everything that arrives within `ms` (stops early once `want` bytes are in).
    std::string Receive(int ms, size_t want = SIZE_MAX)
    {
        std::string got;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < want) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            until - std::chrono::steady_clock::now()).count());
            if (left <= 0)
                break;
            pollfd p{m_Fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0)
                break;
            char buf[4096];
            ssize_t n = recv(m_Fd, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

private:
    int m_Fd = -1;
    bool m_Ok = false;
};

} // namespace kctest
