#include "KestroCOMBatchProcess.h"

#include <crypt.h>
#include <dlfcn.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cxcore/Application.h"
#include "cxcore/Block.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "cxcore/Process.h"
#include "Encryption.h"
#include "KestroCOMServiceLog.h"

namespace {

constexpr size_t kDefaultLookupBuffer = 2048;
constexpr size_t kLookupBufferLimit = 2097152;  // 2 MiB
constexpr int kShadowLockAttempts = 8;
constexpr unsigned kShadowLockRetrySeconds = 5;
constexpr time_t kSecondsPerDay = 86400;
const char kPasswordMarker = '\x01';

void Wipe(std::string& s)
{
    if (!s.empty())
        explicit_bzero(&s[0], s.size());
    s.clear();
}

void Wipe(std::vector<char>& v)
{
    if (!v.empty())
        explicit_bzero(v.data(), v.size());
}

// Names and addresses come from the network: keep control characters out of
// the service log so that no line can be forged.
AString Printable(AString const& text)
{
    AString out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

// What a password-database look-up found, copied out of the look-up buffer.
struct UserEntry {
    AString name;
    uid_t uid = 0;
    gid_t gid = 0;
    AString dir;
    AString shell;
    std::string passwd;  // the passwd field (a hash or a placeholder)
    ~UserEntry() { Wipe(passwd); }
};

enum class LookupResult { kFound, kNotFound, kError, kBufferLimit };

// getpwnam_r with a growing buffer: starts at `start`, doubles on ERANGE and
// gives up when the next size would pass `limit`. `err` receives the error.
// `onRetry` is called before each retry.
template <class OnRetry>
LookupResult LookUpUser(AString const& user, size_t start, size_t limit, UserEntry& entry, int& err, OnRetry onRetry)
{
    size_t size = start;
    for (;;) {
        std::vector<char> buf(size);
        struct passwd pw;
        struct passwd* res = nullptr;
        err = getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &res);
        if (err == ERANGE) {
            Wipe(buf);
            if (size > limit / 2)
                return LookupResult::kBufferLimit;
            onRetry();
            size *= 2;
            continue;
        }
        if (err != 0) {
            Wipe(buf);
            return LookupResult::kError;
        }
        if (!res) {
            Wipe(buf);
            return LookupResult::kNotFound;
        }
        entry.name = pw.pw_name ? pw.pw_name : "";
        entry.uid = pw.pw_uid;
        entry.gid = pw.pw_gid;
        entry.dir = pw.pw_dir ? pw.pw_dir : "";
        entry.shell = pw.pw_shell ? pw.pw_shell : "";
        entry.passwd = pw.pw_passwd ? pw.pw_passwd : "";
        Wipe(buf);
        return LookupResult::kFound;
    }
}

// The user's supplementary groups (its primary group included).
bool GroupsOf(UserEntry const& user, std::vector<gid_t>& groups)
{
    int n = 32;
    for (int tries = 0; tries < 10; ++tries) {
        groups.assign(size_t(n), 0);
        int got = n;
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &got) >= 0) {
            groups.resize(size_t(got));
            return true;
        }
        n = got > n ? got : n * 2;
    }
    groups.clear();
    return false;
}

// The usual login mask, added to the one the child inherits. A launch daemon
// runs with mask 0, and a user's engine inheriting it would leave results any
// local user may change; a caller's stricter mask stays.
const int kUserChildFileMask = 022;

// Starts the child; `user` null keeps our identity and our mask, otherwise
// the child runs with the user's uid, gid and groups, the user's HOME, USER,
// LOGNAME and SHELL, and our mask with kUserChildFileMask added. Only
// descriptors 0 to 2 reach the child: nothing of the daemon (its sockets, the
// password lock) may leak to another user's process.
int StartChild(AString const& exePath, AString const* args, int argCount, int& pid, AString const& workDir,
               int stdinFd, int stdoutFd, int stderrFd, int niceIncrement, bool newProcessGroup,
               UserEntry const* user, KestroCOMBatchProcess::ChildExtras* extras)
{
    KstrProcessOptions o;
    o.program = exePath;
    for (int i = 0; args && i < argCount; ++i)
        o.args.push_back(args[i]);
    o.workDir = workDir;
    o.stdinFd = stdinFd;
    o.stdoutFd = stdoutFd;
    o.stderrFd = stderrFd;
    o.niceIncrement = niceIncrement;
    o.newProcessGroup = newProcessGroup;
    o.nullStdin = false;
    o.closeOtherFds = true;
    if (user) {
        std::vector<gid_t> groups;
        if (!GroupsOf(*user, groups))
            return ENOMEM;
        o.uid = int(user->uid);
        o.gid = int(user->gid);
        o.explicitGroups = true;
        o.groups = groups;
        o.addedFileMask = kUserChildFileMask;
        o.envAdd.push_back("HOME=" + user->dir);
        o.envAdd.push_back("USER=" + user->name);
        o.envAdd.push_back("LOGNAME=" + user->name);
        if (!user->shell.empty())
            o.envAdd.push_back("SHELL=" + user->shell);
    }
    if (extras)  // after the user's own, so that the caller's values win
        o.envAdd.insert(o.envAdd.end(), extras->envAdd.begin(), extras->envAdd.end());
    int childPid = -1;
    int rc = KstrStartProcess(o, nullptr, &childPid);
    pid = rc == 0 ? childPid : -1;
    if (extras)
        extras->createError = rc;
    return rc;
}

// libcrypt is opened on the first logon rather than linked: only a launch
// daemon logs users on, and every engine would otherwise map it at start.
const char* const kCryptLibrary = "libcrypt.so.1";
typedef char* (*CryptRFn)(const char*, const char*, struct crypt_data*);

CryptRFn LoadCryptR()
{
    void* library = dlopen(kCryptLibrary, RTLD_NOW | RTLD_LOCAL);
    const char* why = nullptr;
    CryptRFn fn = nullptr;
    if (!library) {
        why = dlerror();
    } else {
        fn = reinterpret_cast<CryptRFn>(dlsym(library, "crypt_r"));
        if (!fn)
            why = dlerror();
    }
    if (!fn)
        VadUvazo(1, "*Error: KestroCOM:cannot load %s (crypt_r): %s\n", kCryptLibrary, why ? why : "");
    return fn;
}

// Opened once per process; a library that fails to load is not tried again.
CryptRFn CryptR()
{
    static const CryptRFn fn = LoadCryptR();
    return fn;
}

// crypt_r with its work area on the heap; false when crypt gives no usable
// result (null, or one of libcrypt's failure tokens that begin with '*').
bool CryptPassword(std::string const& clear, std::string const& setting, std::string& out)
{
    out.clear();
    CryptRFn cryptR = CryptR();
    if (setting.empty() || !cryptR)
        return false;
    std::unique_ptr<struct crypt_data> work(new struct crypt_data());
    const char* r = cryptR(clear.c_str(), setting.c_str(), work.get());
    bool ok = r && *r && *r != '*';
    if (ok)
        out = r;
    explicit_bzero(work.get(), sizeof(struct crypt_data));
    return ok;
}

// Constant-time comparison of two hashes (only the length may differ in
// time, and hash lengths are public).
bool SameHash(std::string const& a, std::string const& b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// "machine <address>" from the framework argument's CommDetails, or
// "unknown machine".
AString SourceOfRequest(AString const* args, int argCount)
{
    AString source = "unknown machine";
    if (!args || argCount <= 2)
        return source;
    AString framework = args[1];
    if (framework.size() > 1 && framework.front() == '"' && framework.back() == '"')
        framework = framework.substr(1, framework.size() - 2);
    io::CBlock block("KestroCOM");
    if (!block.Unpack(framework))
        return source;
    const io::CBlock* comm = block.FindBlock("CommDetails");
    if (!comm)
        return source;
    AString address = comm->GetText("IPAddress");
    if (!address.empty())
        source = "machine " + Printable(address);
    return source;
}

// The clear password of a launch password argument; false when the markers
// are missing, nothing follows them, or the block cannot be decoded.
bool DecryptLaunchPassword(AString const& password, std::string& clear)
{
    clear.clear();
    if (password.size() < 3 || password[0] != kPasswordMarker || password[1] != kPasswordMarker)
        return false;
    io::CBlock encoded;
    encoded.AddText(kCypherText, password.substr(2));
    io::CBlock decoded;
    if (!decode_block(AString(KestroCOM::key_1_1), encoded, decoded))
        return false;
    // A block that decodes but carries no password is no password.
    AString data;
    if (decoded.Get("data", data) != io::kNoError)
        return false;
    clear.assign(data.data(), data.size());
    Wipe(data);
    return true;
}

enum class ShadowOutcome { kMatch, kFailure };

struct ShadowEntry {
    bool found = false;
    bool hasField = false;
    long expire = -1;  // days since 1970-01-01; -1 never
    std::string field;
};

// The user's shadow entry, read under the shadow lock; false when the lock
// cannot be had. Every branch has released the lock before it logs.
bool ReadShadowEntry(AString const& user, ShadowEntry& entry)
{
    int attempt = 1;
    for (;; ++attempt) {
        if (lckpwdf() == 0)
            break;
        if (attempt >= kShadowLockAttempts) {
            VadUvazo(6, "*Info: lckpwdf failed; no more retries.\n");
            VadUvazo(4, "*Info: KestroCOM:Logon as user %s - cannot lock shadow pw file. \n", user.c_str());
            return false;
        }
        VadUvazo(6, "*Info: lckpwdf failed, retrying.\n");
        sleep(kShadowLockRetrySeconds);
    }
    VadUvazo(6, "*Info: lckpwdf succeeds.\n");

    // The re-entrant look-up: lckpwdf locks other processes out, not other
    // threads of the daemon.
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = sz > 0 ? size_t(sz) : kDefaultLookupBuffer;
    for (;;) {
        std::vector<char> buf(size);
        struct spwd sp;
        struct spwd* res = nullptr;
        int err = getspnam_r(user.c_str(), &sp, buf.data(), buf.size(), &res);
        if (err == ERANGE && size <= kLookupBufferLimit / 2) {
            Wipe(buf);
            size *= 2;
            continue;
        }
        if (err == 0 && res) {
            entry.found = true;
            entry.expire = sp.sp_expire;
            entry.hasField = sp.sp_pwdp != nullptr;
            if (entry.hasField)
                entry.field = sp.sp_pwdp;
        }
        Wipe(buf);
        break;
    }
    ulckpwdf();
    return true;
}

// An account disabled by date keeps its hash: the date alone refuses it,
// from the start (UTC) of the day it names.
bool HasExpired(ShadowEntry const& entry)
{
    return entry.found && entry.expire != -1 && entry.expire <= long(time(nullptr) / kSecondsPerDay);
}

// A password that matched the hash in the user database still needs an
// account that has not expired.
bool AccountUsable(AString const& user)
{
    ShadowEntry entry;
    if (!ReadShadowEntry(user, entry))
        return false;
    Wipe(entry.field);
    if (HasExpired(entry)) {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - account has expired. \n", user.c_str());
        return false;
    }
    return true;
}

// Steps of the shadow check.
ShadowOutcome CheckShadow(AString const& user, std::string const& clear)
{
    ShadowEntry entry;
    if (!ReadShadowEntry(user, entry))
        return ShadowOutcome::kFailure;
    if (!entry.found) {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - cannot find shadow pw entry. \n", user.c_str());
        return ShadowOutcome::kFailure;
    }
    VadUvazo(6, "*Info: KestroCOM:Logon as user %s - found shadow pw entry. \n", user.c_str());
    std::string& field = entry.field;
    ShadowOutcome outcome = ShadowOutcome::kFailure;
    if (HasExpired(entry)) {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - account has expired. \n", user.c_str());
    } else if (!entry.hasField || field == "!" || field == "NP") {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - account has no password. \n", user.c_str());
    } else if (field.empty()) {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - shadow pw is empty. \n", user.c_str());
    } else if (field == "*LK*" || field == "LK" || field == "*") {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - account is locked. \n", user.c_str());
    } else if (field == "!!") {
        VadUvazo(4, "*Info: KestroCOM:Logon as user %s - password has expired. \n", user.c_str());
    } else {
        std::string hash;
        if (!CryptPassword(clear, field, hash))
            VadUvazo(4, "*Info: KestroCOM:Logon as user %s - crypt() failure for shadow password. \n",
                     user.c_str());
        else if (SameHash(hash, field))
            outcome = ShadowOutcome::kMatch;
        Wipe(hash);
    }
    Wipe(field);
    return outcome;
}

int LaunchAsCurrentUser(AString const& exePath, AString const* args, int argCount, int& pid,
                        AString const& userName, AString const& workDir, int stdinFd, int stdoutFd,
                        int stderrFd, int niceIncrement, bool newProcessGroup, int verifiedPeerUid,
                        KestroCOMBatchProcess::ChildExtras* extras)
{
    VadUvazo(1, "*Info: KestroCOM:KestroCOMBatchProcess, creating process as Service user.\n");
    UserEntry entry;
    const UserEntry* runAs = nullptr;
    uid_t euid = geteuid();
    if (euid != 0) {
        VadUvazo(2, "*Info: KestroCOM:KestroCOMBatchProcess, launching process as service user (uid = %d).\n",
                 int(euid));
    } else {
        AString user = Printable(userName);
        if (userName.empty()) {
            WindowsServiceUtils::LogMessage("%sCannot launch process because userName is missing.\n",
                                            KestroCOMBatchProcess::GetTimeStamp().c_str());
            VadUvazo(1, "KestroCOM:KestroCOMBatchProcess Error: Cannot launch process because userName is missing.\n");
            return KestroCOMBatchProcess::kErrLaunchRefused;
        }
        VadUvazo(2, "*Info: KestroCOM:KestroCOMBatchProcess, checking current user (%s).\n", user.c_str());
        long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
        size_t start = sz > 0 ? size_t(sz) : kDefaultLookupBuffer;
        size_t limit = sz > 0 && size_t(sz) > kLookupBufferLimit ? size_t(sz) : kLookupBufferLimit;
        int err = 0;
        LookupResult r = LookUpUser(userName, start, limit, entry, err, [] {});
        if (r == LookupResult::kError)
            VadUvazo(1, "*Error: KestroCOM:KestroCOMBatchProcess, getpwnam_r() error: %s.\n",
                     core::GetSystemErrorString(err).c_str());
        else if (r == LookupResult::kNotFound)
            VadUvazo(1, "*Error: KestroCOM:KestroCOMBatchProcess, username %s not found.\n", user.c_str());
        if (r != LookupResult::kFound) {
            WindowsServiceUtils::LogMessage(
                "%sCannot launch process because the current user (%s) is not recognized. Specify the user and "
                "password for remote launch using the Options dialog.\n",
                KestroCOMBatchProcess::GetTimeStamp().c_str(), user.c_str());
            VadUvazo(1, "*Error: Cannot launch process because the current user (%s) is not recognized.\n",
                     user.c_str());
            return KestroCOMBatchProcess::kErrLaunchRefused;
        }
        // Only the uid the kernel vouched for counts, even when the name is
        // our own: otherwise anybody could name root and run as root.
        if (verifiedPeerUid >= 0 && uid_t(verifiedPeerUid) == entry.uid) {
            if (entry.uid != euid)
                runAs = &entry;
        } else {
            // A bare name proves nothing: without a verified peer this would
            // be a logon without a password.
            WindowsServiceUtils::LogMessage(
                "%sCannot launch process as user %s because the request is not verified to come from that "
                "user. Specify the user and password for remote launch using the Options dialog.\n",
                KestroCOMBatchProcess::GetTimeStamp().c_str(), user.c_str());
            VadUvazo(1, "*Error: KestroCOM:KestroCOMBatchProcess, cannot launch process as user %s: the request "
                        "is not verified to come from that user.\n",
                     user.c_str());
            return KestroCOMBatchProcess::kErrLaunchRefused;
        }
    }
    int rc = StartChild(exePath, args, argCount, pid, workDir, stdinFd, stdoutFd, stderrFd, niceIncrement,
                        newProcessGroup, runAs, extras);
    if (rc != 0) {
        VadUvazo(1, "*Error: KestroCOM:KestroCOMBatchProcess, Process creation failed.\n");
        return KestroCOMBatchProcess::kErrLaunchRefused;
    }
    return 0;
}

int LaunchAsUserWithPassword(AString const& exePath, AString const* args, int argCount, int& pid,
                             AString const& userName, AString const& password, AString const& workDir,
                             int stdinFd, int stdoutFd, int stderrFd, int niceIncrement, bool newProcessGroup,
                             KestroCOMBatchProcess::ChildExtras* extras)
{
    pid = -1;
    AString user = Printable(userName);
    VadUvazo(2, "*Info: KestroCOM:Starting process as user %s.\n", user.c_str());
    if (geteuid() != 0) {
        VadUvazo(1, "*Warning: KestroCOM:Service not started as root. Cannot create process as user %s.\n",
                 user.c_str());
        return KestroCOMBatchProcess::kErrLogonRefused;
    }
    if (!CryptR()) {
        AString stamp = KestroCOMBatchProcess::GetTimeStamp();
        AString source = SourceOfRequest(args, argCount);
        VadUvazo(1, "*Error: %sKestroCOM:Logon as user %s from %s failed - %s cannot be loaded.\n", stamp.c_str(),
                 user.c_str(), source.c_str(), kCryptLibrary);
        WindowsServiceUtils::LogMessage("%sLogon as user %s from %s failed - %s cannot be loaded. \n",
                                        stamp.c_str(), user.c_str(), source.c_str(), kCryptLibrary);
        return KestroCOMBatchProcess::kErrCryptUnavailable;
    }
    errno = 0;
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t start = kDefaultLookupBuffer;
    if (sz < 0)
        VadUvazo(1, "*Warning: sysconf error(), return value = %ld, error: %s.\n", long(kDefaultLookupBuffer),
                 core::GetSystemErrorString(errno).c_str());
    else if (sz > 0)
        start = size_t(sz);
    // The buffer stops growing at 2 MiB (or the suggested size when larger):
    // a look-up that wants more is broken, not worth a gigabyte.
    size_t limit = start > kLookupBufferLimit ? start : kLookupBufferLimit;

    AString source = SourceOfRequest(args, argCount);
    AString stamp = KestroCOMBatchProcess::GetTimeStamp();

    UserEntry entry;
    int err = 0;
    LookupResult r = LookUpUser(userName, start, limit, entry, err, [] {
        VadUvazo(4, "Info: KestroCOM:Logon as user: getpwnam_r() failed with result ERANGE. Retrying with "
                    "larger buffer. \n");
    });
    if (r == LookupResult::kBufferLimit)
        VadUvazo(2, "Warning: *KestroCOM:Logon as user %s failed, cannot allocate buffer. \n", user.c_str());
    else if (r == LookupResult::kError)
        VadUvazo(2, "Warning: *KestroCOM:Logon as user %s failed, getpwnam_r() error: %s. \n", user.c_str(),
                 core::GetSystemErrorString(err).c_str());
    else if (r == LookupResult::kNotFound)
        VadUvazo(2, "Warning: *KestroCOM:Logon as user %s failed, getpwnam_r() result failure. \n", user.c_str());
    if (r != LookupResult::kFound) {
        VadUvazo(1, "*Info: %sKestroCOM:Logon as user %s from %s failed - unknown user.\n", stamp.c_str(),
                 user.c_str(), source.c_str());
        WindowsServiceUtils::LogMessage("%sLogon as user %s from %s failed - unknown user. \n", stamp.c_str(),
                                        user.c_str(), source.c_str());
        return KestroCOMBatchProcess::kErrLogonRefused;
    }
    VadUvazo(4, "Info: *KestroCOM:Logon as user, getpwnam_r() succeeded. \n");

    std::string clear;
    if (!DecryptLaunchPassword(password, clear)) {
        VadUvazo(4, "Warning: *KestroCOM:Logon as user %s failed, error decrypting password string. \n",
                 user.c_str());
        WindowsServiceUtils::LogMessage("%sLogon as user %s from %s failed - error decrypting password. \n",
                                        stamp.c_str(), user.c_str(), source.c_str());
        return 1;
    }

    bool ok = false;
    std::string hash;
    if (CryptPassword(clear, entry.passwd, hash) && SameHash(hash, entry.passwd)) {
        ok = AccountUsable(userName);
        if (ok) {
            VadUvazo(1, "*Info: %sKestroCOM:Logon as user %s from %s succeeded - password OK.\n", stamp.c_str(),
                     user.c_str(), source.c_str());
            WindowsServiceUtils::LogMessage("%sLogon as user %s from %s succeeded - password OK. \n",
                                            stamp.c_str(), user.c_str(), source.c_str());
        }
    } else {
        if (hash.empty())
            VadUvazo(4, "*Info: KestroCOM:Logon as user %s - crypt() failure for password. \n", user.c_str());
        if (CheckShadow(userName, clear) == ShadowOutcome::kMatch) {
            ok = true;
            VadUvazo(1, "*Info: %sKestroCOM:Logon as user %s from %s succeeded - shadow password OK.\n",
                     stamp.c_str(), user.c_str(), source.c_str());
            WindowsServiceUtils::LogMessage("%sLogon as user %s from %s succeeded - shadow password OK. \n",
                                            stamp.c_str(), user.c_str(), source.c_str());
        }
    }
    Wipe(hash);
    Wipe(clear);
    if (!ok) {
        VadUvazo(1, "*Warning: %sKestroCOM:Logon as user %s from %s failed, Authentication failure. \n",
                 stamp.c_str(), user.c_str(), source.c_str());
        WindowsServiceUtils::LogMessage("%sLogon as user %s from %s failed, Authentication failure. \n",
                                        stamp.c_str(), user.c_str(), source.c_str());
        pid = -1;
        return KestroCOMBatchProcess::kErrLogonRefused;
    }

    int rc = StartChild(exePath, args, argCount, pid, workDir, stdinFd, stdoutFd, stderrFd, niceIncrement,
                        newProcessGroup, &entry, extras);
    if (rc != 0) {
        VadUvazo(1, "*Error: KestroCOMBatchProcess, Process creation failed.\n");
        return KestroCOMBatchProcess::kErrLaunchRefused;
    }
    return 0;
}

}  // namespace

AString KestroCOMBatchProcess::GetTimeStamp()
{
    char buf[1024];
    time_t now = time(nullptr);
    struct tm local;
    size_t n = 0;
    if (localtime_r(&now, &local))
        n = strftime(buf, sizeof buf, "%c", &local);
    AString text;
    if (n > 0) {
        VadUvazo(4, "*Info: GetTimeStamp: strftime result OK.\n");
        text.assign(buf, n);
    } else {
        VadUvazo(1, "*Warning: GetTimeStamp error in strftime.\n");
    }
    return "[" + text + "] ";
}

bool KestroCOMBatchProcess::MakeLaunchPassword(AString const& key, AString const& clearPassword, AString& out)
{
    io::CBlock clear;
    clear.AddText("data", clearPassword);
    io::CBlock encoded;
    if (!encode_block(key, clear, encoded))
        return false;
    AString cypher;
    if (encoded.Get(kCypherText, cypher) != io::kNoError || cypher.empty())
        return false;
    out.assign(2, kPasswordMarker);
    out += cypher;
    return true;
}

int KestroCOMBatchProcess::CreateBatchProcess(int launchAsType, AString const& exePath, AString const* args,
                                              int argCount, int& pid, AString const& userName,
                                              AString const& /*unusedDomain*/, AString const& password,
                                              bool /*unusedFlag*/, AString const& workDir, int stdinFd,
                                              int stdoutFd, int stderrFd, int niceIncrement,
                                              bool newProcessGroup, int verifiedPeerUid, ChildExtras* extras)
{
    pid = -1;
    try {
        switch (launchAsType) {
        case kLaunchAsCurrentUser:
            return LaunchAsCurrentUser(exePath, args, argCount, pid, userName, workDir, stdinFd, stdoutFd,
                                       stderrFd, niceIncrement, newProcessGroup, verifiedPeerUid, extras);
        case kLaunchAsUserWithPassword:
            return LaunchAsUserWithPassword(exePath, args, argCount, pid, userName, password, workDir, stdinFd,
                                            stdoutFd, stderrFd, niceIncrement, newProcessGroup, extras);
        default:
            VadUvazo(1, "*Error: KestroCOMBatchProcess, Unknown launching request type %d.\n", launchAsType);
            return 1;
        }
    } catch (...) {
        VadUvazo(1, "*Error: KestroCOMBatchProcess, Process creation failed.\n");
        pid = -1;
        return KestroCOMBatchProcess::kErrLaunchRefused;
    }
}
