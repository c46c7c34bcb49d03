/*
 * Moves a whole file between a proxy and a stub over the inter-process channel in fixed-size
 * chunks, and both ends write through KestroCOMXferFile so that an incomplete result is never left
 * in place. The proxy's PutFile opens the local file, asks the stub to open the remote one and
 * pushes chunks that a KestroCOMChunkReader reads ahead, checking with IsOKSendNextPacket every
 * kFlowWindowBytes. The proxy's GetFile keeps several FileRead requests in flight and writes their
 * replies in the order they were issued. The stub answers each request in MarshallProxyCall: reads
 * are served from its own chunk reader, and write failures are gathered in m_bError until
 * FileClose reports them. Calls must come in the order FileOpen, then reads or writes, then
 * FileClose; a failed or abandoned transfer drops what was written, and a new FileOpen drops
 * whatever file was left open.
 */
#include "KestroCOMFileXfer.h"
#include "KestroCOMChunkReader.h"
#include "KestroCOMThreadModel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "cxcore/Assert.h"
#include "cxcore/Block.h"
#include "cxcore/Interface.h"
#include "cxcore/Log.h"
#include "BinaryDataItem.h"
#include "IInterProcessCommunicationManager.h"
#include "KestroCOMHelper.h"
#include "KestroCOMProxyBase.h"
#include "MsgPayload.h"

// ---------------------------------------------------------------- settings

namespace KestroCOM {

// Turns the environment text into the chunk size limit. It falls back to
// kDefaultMaxFileXferChunkSize for null or empty text, any non-digit character, overflow, zero, or
// a value above INT32_MAX. For example "65536" gives 65536, while "-5", " 5" and "0" all give the
// default.
int FileXferChunkSizeLimitFromText(const char* text)
{
    if (!text || !*text)
        return kDefaultMaxFileXferChunkSize;
    // Checking for digits first rejects the leading whitespace and sign that strtoll would
    // otherwise accept.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return kDefaultMaxFileXferChunkSize;
    // errno is cleared because strtoll sets it only on failure, so an old value would look like an
    // overflow.
    errno = 0;
    char* end = nullptr;
    const long long v = strtoll(text, &end, 10);
    // errno catches a value that strtoll clamped as out of range (ERANGE); the v bounds keep the
    // cast to int exact.
    if (errno != 0 || !end || *end != '\0' || v < 1 || v > INT32_MAX)
        return kDefaultMaxFileXferChunkSize;
    return static_cast<int>(v);
}

int GetFileXferChunkSizeLimit()
{
    // Read once, on the first call, as a function-local static; changes to the variable after that
    // are not seen.
    static const int limit = FileXferChunkSizeLimitFromText(getenv("RADARIRO_MAX_FILE_XFER_CHUNK_SIZE"));
    return limit;
}

int ValidateChunkSize(int requested)
{
    // Zero and negative requests pass through unchanged. Both callers reject size < 1 before they
    // get here: the proxy refuses it, and the stub calls only when size > 0.
    if (requested < 1)
        return requested;
    const int limit = GetFileXferChunkSizeLimit();
    VadUvazo(3, "KestroCOM::ValidateChunkSize(): limiting chunk size to %d bytes.\n", limit);
    // With a limit of 65536, a request of 100000 gives 65536 and a request of 4096 stays 4096.
    return requested < limit ? requested : limit;
}

// Text mode differs from binary mode only by the missing "b". Binary append also allows reading
// ("ab+"), which OpenForAppend uses to pick O_RDWR. An unknown mode, such as the -1 that
// AbortRemoteFile sends, gives empty text, and OpenStream treats that as EINVAL.
AString FileXferModeText(int mode, bool binary)
{
    switch (mode) {
    case kKestroCOMAccessMode_READ_ONLY:
        return binary ? "rb" : "r";
    case kKestroCOMAccessMode_WRITE:
        return binary ? "wb" : "w";
    case kKestroCOMAccessMode_APPEND:
        return binary ? "ab+" : "a";
    default:
        return AString();
    }
}

// ---------------------------------------------------------------- one end's file

class KestroCOMXferFile {
public:
    // Only Settle after Close keeps a written file: it clears the temporary path, created path and
    // truncate flag that Abort would act on. Destroying the object in any other state drops what
    // was written.
    ~KestroCOMXferFile() { Abort(); }

    // False (errno set) when the file cannot be opened with `mode`.
    bool Open(const AString& path, int mode, bool binary)
    {
        if (!OpenStream(path, mode, binary))
            return false;
        // Whole chunks go straight between the file and the transfer's
        // buffers: a stream buffer would only split each into two system
        // calls and copy its tail once more.
        setvbuf(m_File, nullptr, _IONBF, 0);
        return true;
    }

    // Reading opens the path directly. Appending and writing go through helpers that record how to
    // undo the write: a temporary name, a created file, or the original length.
    bool OpenStream(const AString& path, int mode, bool binary)
    {
        const AString modeText = FileXferModeText(mode, binary);
        // Fails before any file is touched, with errno EINVAL. m_Path is set only after this
        // check, so Discard has a path to truncate by.
        if (modeText.empty() || path.empty()) {
            errno = EINVAL;
            return false;
        }
        m_Path = path;
        if (mode == kKestroCOMAccessMode_READ_ONLY) {
            m_File = fopen(path.c_str(), modeText.c_str());
            return m_File != nullptr;
        }
        if (mode == kKestroCOMAccessMode_APPEND)
            return OpenForAppend(path, modeText);
        return OpenForWrite(path, modeText);
    }

    bool IsOpen() const { return m_File != nullptr; }
    bool HasError() const { return m_bError; }

    // Size of the open file (0 when it has none, as pipes and /proc files).
    double Size() const
    {
        struct stat st;
        // No stream, or a failed fstat, counts as size 0. The stub turns size 0 into an immediate
        // close, and the proxy sends no chunks for it.
        if (!m_File || fstat(fileno(m_File), &st) != 0)
            return 0;
        // A directory is no empty file: reading it fails, and so does the
        // transfer.
        if (S_ISDIR(st.st_mode) && st.st_size < 1)
            return 1;
        // A double carries sizes beyond the int range through the double-typed protocol fields
        // "p4" and "r1".
        return static_cast<double>(st.st_size);
    }

    // Bytes read; a read error (not the end) sets the error.
    size_t Read(char* buffer, size_t size)
    {
        // Once an error is recorded, every later read returns 0, so the caller's loop ends.
        // HasError then tells that ending apart from a real end of file.
        if (!m_File || m_bError)
            return 0;
        const size_t n = fread(buffer, 1, size, m_File);
        // A short count alone means end of file; only ferror marks a failure, so a file that ends
        // partway through a chunk is not an error.
        if (n < size && ferror(m_File))
            m_bError = true;
        return n;
    }

    size_t Write(const char* data, size_t size)
    {
        // After a short fwrite, every later write is refused, and Settle discards the file instead
        // of putting it in place.
        if (!m_File || m_bError)
            return 0;
        const size_t n = fwrite(data, 1, size, m_File);
        if (n != size)
            m_bError = true;
        return n;
    }

    // 0 or the errno of a failed flush / close.
    int Flush()
    {
        // A file that is not open counts as flushed.
        if (!m_File || fflush(m_File) == 0)
            return 0;
        m_bError = true;
        // EIO is returned when errno is 0, so a failed flush never reads as success.
        return errno ? errno : EIO;
    }
    int Close()
    {
        if (!m_File)
            return 0;
        // m_File is cleared whatever fclose returned, because the stream is gone in either case;
        // Abort must not close it a second time.
        const int r = fclose(m_File);
        m_File = nullptr;
        if (r == 0)
            return 0;
        m_bError = true;
        return errno ? errno : EIO;
    }

    // After Close: puts a written file in place when nothing failed, else
    // drops what was written. True when the target is complete.
    bool Settle()
    {
        // Any recorded error (a short write, a failed flush or a failed close) turns settling into
        // discarding.
        if (m_bError) {
            Discard();
            return false;
        }
        if (!m_TempPath.empty()) {
            // One rename moves the temporary over the target, so the target holds either the old
            // content or all of the new content. If the rename fails, the temporary is removed,
            // the error is recorded and the old target is left untouched.
            if (rename(m_TempPath.c_str(), m_Target.c_str()) != 0) {
                unlink(m_TempPath.c_str());
                m_TempPath.clear();
                m_bError = true;
                return false;
            }
            m_TempPath.clear();
        }
        // With these cleared, a later Abort or the destructor leaves the completed file alone.
        m_bCanTruncate = false;
        m_CreatedPath.clear();
        return true;
    }

    // Closes (if open) and drops what was written.
    void Abort()
    {
        // For an appended file, the descriptor is duplicated before fclose so that the length can
        // be restored through the same open file, even if the path now names something else.
        if (m_File) {
            int fd = m_bCanTruncate ? dup(fileno(m_File)) : -1;
            fclose(m_File);
            m_File = nullptr;
            // When dup failed, m_bCanTruncate is still set, and Discard restores the length by
            // path instead.
            if (fd >= 0) {
                if (ftruncate(fd, m_OriginalSize) != 0)
                    VadUvazo(1, "*Warning: KestroCOM file transfer could not restore the length of %s.\n", m_Path.c_str());
                close(fd);
                m_bCanTruncate = false;
            }
        }
        Discard();
    }

private:
    // Undoes each kind of write from what was recorded: an unfinished temporary is unlinked, a
    // file this transfer created is removed, and an appended file is cut back to its original
    // length.
    void Discard()
    {
        if (!m_TempPath.empty()) {
            unlink(m_TempPath.c_str());
            m_TempPath.clear();
        }
        if (!m_CreatedPath.empty()) {
            // There was nothing here before: an empty or partial file would
            // pass for a result. Whatever replaced ours meanwhile stays.
            struct stat st;
            // Device and inode must match the file this transfer created, so a file that now
            // stands under that name is not touched. If unlinking fails the file is emptied, and a
            // warning is logged only when both steps fail.
            if (lstat(m_CreatedPath.c_str(), &st) == 0 && st.st_dev == m_CreatedDev && st.st_ino == m_CreatedIno &&
                unlink(m_CreatedPath.c_str()) != 0 && truncate(m_CreatedPath.c_str(), 0) != 0)
                VadUvazo(1, "*Warning: KestroCOM file transfer could not remove %s.\n", m_CreatedPath.c_str());
            m_CreatedPath.clear();
        }
        // Reached when Abort could not duplicate the descriptor, or when Settle found an error
        // after Close; in both cases the length is restored by path.
        if (m_bCanTruncate) {
            if (truncate(m_Path.c_str(), m_OriginalSize) != 0)
                VadUvazo(1, "*Warning: KestroCOM file transfer could not restore the length of %s.\n", m_Path.c_str());
            m_bCanTruncate = false;
        }
    }

    // Closes `fd` and removes the file this transfer made at `path`,
    // keeping the errno of the failure that led here.
    static void DiscardMade(int fd, const std::string& path)
    {
        // close and unlink may overwrite errno, so the caller's cause is saved and restored.
        const int e = errno;
        close(fd);
        unlink(path.c_str());
        errno = e;
    }

    // `fd`, of a file this transfer made at `path`, as a stream; on failure
    // the file is gone again.
    static FILE* AdoptOrDiscard(int fd, const std::string& path, const AString& modeText)
    {
        // fdopen takes ownership of the descriptor only when it succeeds; on failure the
        // descriptor is still this function's to close, together with the file it names.
        FILE* f = fdopen(fd, modeText.c_str());
        if (!f)
            DiscardMade(fd, path);
        return f;
    }

    // The name that opening `path` for writing would create: links to
    // nowhere are followed, link by link, to the missing name at their end.
    // False (errno set) when they loop or cannot be read.
    static bool MissingTarget(const std::string& path, std::string& out)
    {
        std::string p = path;
        // At most 41 names are examined; a longer chain is reported as a loop (ELOOP).
        for (int hops = 0; hops <= 40; ++hops) {
            struct stat st;
            // ENOENT is the answer: the name at the end of the chain does not exist, and it is
            // what open with O_CREAT would make.
            if (lstat(p.c_str(), &st) != 0) {
                if (errno != ENOENT)
                    return false;
                out = p;
                return true;
            }
            if (!S_ISLNK(st.st_mode)) {
                out = p;  // made meanwhile: the caller opens it as it is
                return true;
            }
            char link[PATH_MAX];
            // readlink does not terminate its text, so the string is built from n. A result that
            // fills the whole buffer may have been cut short, so it is refused.
            const ssize_t n = readlink(p.c_str(), link, sizeof link);
            if (n < 0)
                return false;
            if (n == 0 || static_cast<size_t>(n) >= sizeof link) {
                errno = n == 0 ? ENOENT : ENAMETOOLONG;
                return false;
            }
            std::string next(link, static_cast<size_t>(n));
            // A relative link is read from the folder that holds it.
            const size_t slash = p.find_last_of('/');
            // For example, "/data/out/f" linking to "../tmp/f" continues from
            // "/data/out/../tmp/f".
            if (next[0] != '/' && slash != std::string::npos)
                next = p.substr(0, slash + 1) + next;
            p = next;
        }
        errno = ELOOP;
        return false;
    }

    bool OpenForAppend(const AString& path, const AString& modeText)
    {
        struct stat st;
        // Only a missing path (ENOENT) takes the create branch. Any other stat failure falls
        // through to fopen, which reports its own error.
        if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
            // Nothing to append to yet: made here, exclusively, so that a
            // failed transfer knows the file is its own to remove.
            std::string target;
            if (!MissingTarget(path, target))
                return false;
            // The descriptor's access must cover the mode that fdopen is given: "ab+" needs read
            // and write, while "a" needs write only.
            const int rw = strchr(modeText.c_str(), '+') ? O_RDWR : O_WRONLY;
            // O_EXCL makes the create fail if the name appeared after the stat, so a file someone
            // else made is never recorded as this transfer's own and removed on failure.
            const int fd = open(target.c_str(), rw | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                struct stat made;
                // The device and inode recorded from this fstat are what let Discard later remove
                // this file and no other.
                if (fstat(fd, &made) != 0) {
                    DiscardMade(fd, target);
                    return false;
                }
                m_File = AdoptOrDiscard(fd, target, modeText);
                if (!m_File)
                    return false;
                m_CreatedPath = target;
                m_CreatedDev = made.st_dev;
                m_CreatedIno = made.st_ino;
                return true;
            }
            // EEXIST means another process created the file between the checks. It is then opened
            // below like any existing file, with cut-back on failure.
            if (errno != EEXIST)
                return false;
            // Someone else made it meanwhile: appended to as any other.
        }
        m_File = fopen(path.c_str(), modeText.c_str());
        if (!m_File)
            return false;
        // Only regular files are cut back to their old length on failure; devices and pipes get no
        // undo.
        if (fstat(fileno(m_File), &st) == 0 && S_ISREG(st.st_mode)) {
            m_bCanTruncate = true;
            m_OriginalSize = st.st_size;
        }
        return true;
    }

    // A regular file is written under a unique temporary name in the target's own directory.
    // Settle's rename then replaces the target in one step, and a failed transfer removes only the
    // temporary.
    bool OpenForWrite(const AString& path, const AString& modeText)
    {
        struct stat st;
        // stat follows links, so `exists` describes the final file. A link to nowhere counts as
        // not existing and is caught by the lstat below.
        const bool exists = stat(path.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        struct stat lst;
        const bool dangling = !exists && lstat(path.c_str(), &lst) == 0;
        if (exists && !S_ISREG(st.st_mode)) {
            // Devices and pipes are written in place: a rename would
            // replace them rather than write to them.
            m_File = fopen(path.c_str(), modeText.c_str());
            return m_File != nullptr;
        }
        // The temporary is a new file and writable in any case, so the existing file's write
        // permission is checked here; otherwise the rename would replace a file the caller cannot
        // write.
        if (exists && access(path.c_str(), W_OK) != 0)
            return false;
        std::string target = path;
        if (exists) {
            // The resolved path becomes the target, so the rename replaces the file a symlink
            // points to, not the link itself. If realpath fails, the path as given is used.
            if (char* real = realpath(path.c_str(), nullptr)) {
                target = real;
                free(real);
            }
        } else if (dangling) {
            // A link to nowhere (its scratch space purged) gets its file
            // where it points, under a temporary name until complete as any
            // new file: a stopped transfer or a killed engine leaves nothing
            // there that passes for a result.
            if (!MissingTarget(path, target))
                return false;
        }
        // For example, "/data/out/report.bin" gives dir "/data/out/" and base "report.bin". A
        // target with no slash uses no directory prefix, so the temporary is made in the current
        // directory.
        const size_t slash = target.find_last_of('/');
        const std::string dir = slash == std::string::npos ? std::string(".") : target.substr(0, slash + 1);
        std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
        // Cutting the base to 120 characters bounds the length that the dot prefix and the suffix
        // add to.
        if (base.size() > 120)
            base.resize(120);
        // The process id, a process-wide counter and a random value make a name clash unlikely.
        // O_EXCL still refuses any existing name, and up to 64 names are tried before giving up.
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        int fd = -1;
        std::string temp;
        for (int attempt = 0; attempt < 64 && fd < 0; ++attempt) {
            char suffix[64];
            snprintf(suffix, sizeof suffix, ".kcxfer-%d-%u-%08x", static_cast<int>(getpid()), counter++,
                     static_cast<unsigned>(rd()));
            // For example ".report.bin.kcxfer-4321-7-1a2b3c4d" in "/data/out/": a hidden name next
            // to the target.
            temp = (slash == std::string::npos ? std::string() : dir) + "." + base + suffix;
            fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            // Any failure other than an existing name, such as a missing directory or no
            // permission, ends the attempts at once with its own errno.
            if (fd < 0 && errno != EEXIST)
                return false;
        }
        if (fd < 0)
            return false;
        // The new file takes the permission bits of the file it replaces.
        if (exists && fchmod(fd, st.st_mode & 07777) != 0) {
            // Keeps the umask's mode; the content is what matters.
        }
        // When this fails, AdoptOrDiscard has already removed the temporary, so no path is
        // recorded.
        m_File = AdoptOrDiscard(fd, temp, modeText);
        if (!m_File)
            return false;
        // The paths are recorded only once the stream exists, so Discard never unlinks a name this
        // call did not make.
        m_TempPath = temp;
        m_Target = target;
        return true;
    }

    FILE* m_File = nullptr;
    AString m_Path;
    std::string m_TempPath;  // written under this name until Settle
    // Where Settle renames the temporary: the resolved real path, or the missing name at the end
    // of a dangling link.
    std::string m_Target;
    bool m_bCanTruncate = false;  // appended: cut back to m_OriginalSize on failure
    off_t m_OriginalSize = 0;
    std::string m_CreatedPath;  // appended to a file made here: removed on failure
    // Identity of the created file, compared before removing it so that a replacement is left
    // alone.
    dev_t m_CreatedDev = 0;
    ino_t m_CreatedIno = 0;
    bool m_bError = false;
};

// Reads `file` ahead of its sender, on the reader's thread.
std::unique_ptr<KestroCOMChunkReader> StartChunkReader(KestroCOMXferFile& file, int chunkSize)
{
    // The read function refers to `file`, so the file must outlive the reader. Both callers
    // destroy the reader before the file is closed or dropped. The depth follows DepthFor: a
    // 262144-byte chunk gives 4 slots, a 65536-byte chunk 8, and a 1 MiB chunk 2.
    return std::unique_ptr<KestroCOMChunkReader>(new KestroCOMChunkReader(
        [&file](char* buffer, size_t size, bool& error) {
            const size_t n = file.Read(buffer, size);
            // The error comes from the file's lasting flag, so a read that returned some bytes
            // before failing still reports failure. The reader then hands out length 0 with error
            // set.
            error = file.HasError();
            return n;
        },
        chunkSize, KestroCOMChunkReader::DepthFor(chunkSize)));
}

} // namespace KestroCOM

using KestroCOM::KestroCOMXferFile;

namespace {

// Null when no helper exists, in which case the stub's read reply is not sent.
IInterProcessCommunicationManager* Router()
{
    KestroCOMHelper* helper = KestroCOMHelper::PeekCOMHelper();
    return helper ? helper->GetCommunicationManager() : nullptr;
}

// A "Marshall" reply block as a message payload (text and a NUL).
void SetReply(CommMessage* message, io::CBlock const& reply)
{
    // The message is reused for the answer, so its old payload is freed before the reply text goes
    // in.
    message->FreePayload();
    BinaryDataItemBlock none;
    KestroCOM::InsertMsgPayload(message, AString(reply.Pack().Serialize(i18n::kByteText)), none);
}

void SetResultReply(CommMessage* message, int result)
{
    io::CBlock reply("Marshall");
    reply.AddInt(KestroCOM::kResultKey, result);
    SetReply(message, reply);
}

// The payload is freed whether or not it unpacks. MarshallProxyCall ignores the result and relies
// on the Get defaults (for example mode -1) for any absent field.
bool UnpackRequest(CommMessage* message, io::CBlock& block)
{
    AString text;
    BinaryDataItemBlock data;
    KestroCOM::ExtractMsgPayload(text, data, message);
    message->FreePayload();
    return !text.empty() && block.Unpack(text);
}

// Read, close and flow-check requests carry no data. Any payload found is reported and freed so
// that it does not end up inside the reply.
void CheckNoPayload(CommMessage* message)
{
    if (message->payload || message->length) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Warning: KestroCOMFileXferStub MarshallProxyCall: message data not empty.\n");
        KES_ASSERT_IMPL("message->m_DataPtr == 0");
        message->FreePayload();
    }
}

struct Elapsed {
    int minutes, seconds, microseconds;
};

// For example, 125,000,250 microseconds gives 2 minutes, 5 seconds and 250 microseconds.
Elapsed Since(std::chrono::steady_clock::time_point start)
{
    const long long us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    return Elapsed{static_cast<int>(us / 60000000), static_cast<int>((us / 1000000) % 60),
                   static_cast<int>(us % 1000000)};
}

// A plain dynamic_cast finds T when it is a reachable base. Otherwise the search goes by type
// name, starting from the most derived object. Null in gives null out.
template <class T>
T* FindPart(IInterfaceQueriable* object)
{
    if (!object)
        return nullptr;
    if (T* p = dynamic_cast<T*>(object))
        return p;
    return static_cast<T*>(core::FindBaseByTypeName(dynamic_cast<void*>(object), typeid(*object), typeid(T)));
}

// Keeps the proxy from being destroyed by a Release while a transfer runs.
class InUseScope {
public:
    // Pairs InUse with NotInUse on every return path of PutFile and GetFile once the scope is
    // entered.
    explicit InUseScope(KestroCOMProxyBase* base) : m_Base(base) { m_Base->InUse(); }
    ~InUseScope() { m_Base->NotInUse(); }

private:
    KestroCOMProxyBase* m_Base;
};

} // namespace

// ---------------------------------------------------------------- proxy

KestroCOMFileXferProxy::KestroCOMFileXferProxy() = default;

// A local file still open when the proxy is destroyed is dropped rather than left partial.
KestroCOMFileXferProxy::~KestroCOMFileXferProxy()
{
    if (m_LocalFile)
        m_LocalFile->Abort();
}

// The first base found is cached. A null result is not cached, so the search runs again on every
// call until it succeeds.
KestroCOMProxyBase* KestroCOMFileXferProxy::FindProxyBase()
{
    if (m_pProxyBase)
        return m_pProxyBase;
    KestroCOMProxyBase* base = dynamic_cast<KestroCOMProxyBase*>(this);
    if (!base)
        base = static_cast<KestroCOMProxyBase*>(
            core::FindBaseByTypeName(dynamic_cast<void*>(this), typeid(*this), typeid(KestroCOMProxyBase)));
    m_pProxyBase = base;
    return base;
}

namespace {
// A synchronous framework call with a "Marshall" request; its result is
// "VEZ_ADURIRA" of the reply, the call's own code when the call failed, or
// 1 when the reply has no result.
int FrameworkCall(KestroCOMProxyBase* base, unsigned fn, io::CBlock const* request, io::CBlock* replyOut)
{
    // Without a request block, the call carries empty text.
    AString out;
    const int r = base->GetData(fn, out, request ? AString(request->Pack().Serialize(i18n::kByteText)) : AString(),
                                static_cast<int>(KestroCOM::kKindFramework));
    if (r != 0)
        return r;
    io::CBlock reply("Marshall");
    // A reply with no text, or one that does not unpack, counts as having no result.
    if (out.empty() || !reply.Unpack(out))
        return KestroCOM::kErrNoResult;
    bool found = false;
    const int result = reply.GetInt(KestroCOM::kResultKey, 0, &found);
    // replyOut receives the reply even when the result key is missing, so FileOpen can still read
    // "r1" from it.
    if (replyOut)
        *replyOut = reply;
    return found ? result : KestroCOM::kErrNoResult;
}
}

// Fields p1 to p4 must match what MarshallProxyCall reads on the stub. For a write, size goes out
// as the local file's size, which the stub keeps as the announced size. For a read, size comes
// back as the remote file's size, and it is changed only when the reply carries "r1".
int KestroCOMFileXferProxy::FileOpen(AString const& path, int mode, bool binary, double& size)
{
    KestroCOMProxyBase* base = FindProxyBase();
    if (!base)
        return KestroCOM::kErrBadArgument;
    io::CBlock request("Marshall");
    request.AddText("p1", path);
    request.AddBool("p2", binary);
    request.AddInt("p3", mode);
    request.AddDouble("p4", size);
    io::CBlock reply("Marshall");
    const int r = FrameworkCall(base, KestroCOM::kFnFileOpen, &request, &reply);
    bool found = false;
    const double remoteSize = reply.GetDouble("r1", 0, &found);
    if (found)
        size = remoteSize;
    return r;
}

int KestroCOMFileXferProxy::FileClose()
{
    KestroCOMProxyBase* base = FindProxyBase();
    return base ? FrameworkCall(base, KestroCOM::kFnFileClose, nullptr, nullptr) : KestroCOM::kErrBadArgument;
}

int KestroCOMFileXferProxy::IsOKSendNextPacket()
{
    KestroCOMProxyBase* base = FindProxyBase();
    return base ? FrameworkCall(base, KestroCOM::kFnIsOKSendNextPacket, nullptr, nullptr) : KestroCOM::kErrBadArgument;
}

// A result of 0 with length 0 means end of file. On any result, data stays null unless the reply
// carried bytes.
int KestroCOMFileXferProxy::FileRead(char*& data, int& length)
{
    data = nullptr;
    length = 0;
    KestroCOMProxyBase* base = FindProxyBase();
    if (!base)
        return KestroCOM::kErrBadArgument;
    CommMessage* reply = nullptr;
    const int r = base->GetBinaryData(KestroCOM::kFnFileRead, nullptr, 0, reply,
                                      static_cast<int>(KestroCOM::kKindFramework));
    if (reply) {
        if (reply->payload && reply->length > 0) {
            data = reply->payload;
            length = static_cast<int>(reply->length);
            // The payload pointers are cleared before FreePayload, so only the message object is
            // freed and the caller keeps the bytes.
            reply->payload = nullptr;
            reply->length = 0;
            KestroCOM::DetachPayload(data);  // the caller frees it with delete[]
        }
        reply->FreePayload();
        delete reply;
    }
    return r;
}

int KestroCOMFileXferProxy::FileWrite(char* data, int length)
{
    KestroCOMProxyBase* base = FindProxyBase();
    if (!base)
        return KestroCOM::kErrBadArgument;
    // The stub sets no reply for a write. Its failures reach the sender through IsOKSendNextPacket
    // and FileClose.
    return base->SendBinaryData(KestroCOM::kFnFileWrite, data, length, static_cast<int>(KestroCOM::kKindFramework), 0);
}

int KestroCOMFileXferProxy::SetFileXferChunkSize(int size)
{
    VadUvazo(3, "KestroCOMFileXferProxy::SetFileXferChunkSize(): requested chunk size = %d bytes.\n", size);
    // Sizes below 1 are refused, and so is any change while a local file is open, because the
    // chunk size must not change partway through a transfer.
    if (size < 1 || (m_LocalFile && m_LocalFile->IsOpen()))
        return 1;
    KestroCOMProxyBase* base = FindProxyBase();
    if (!base)
        return KestroCOM::kErrBadArgument;
    const int limited = KestroCOM::ValidateChunkSize(size);
    VadUvazo(3, "KestroCOMFileXferProxy::SetFileXferChunkSize(): new chunk size = %d bytes.\n", limited);
    io::CBlock request("Marshall");
    request.AddInt("p1", limited);
    const int r = FrameworkCall(base, KestroCOM::kFnSetFileXferChunkSize, &request, nullptr);
    // The proxy's own size changes only after the stub accepted the same limited value, so both
    // ends agree on it.
    if (r == 0)
        m_ChunkSize = limited;
    return r;
}

int KestroCOMFileXferProxy::LocalFileOpen(AString const& path, int mode, bool binary)
{
    // Any previous local file is dropped first. On failure m_LocalFile is null and the result is
    // 1.
    if (m_LocalFile)
        m_LocalFile->Abort();
    m_LocalFile.reset(new KestroCOMXferFile());
    if (!m_LocalFile->Open(path, mode, binary)) {
        m_LocalFile.reset();
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Info: KestroCOMFileXferProxy - unable to open local file %s.\n", path.c_str());
        return 1;
    }
    VadUvazo(4, "*Info: KestroCOMFileXferProxy - opened local file %s.\n", path.c_str());
    return 0;
}

int KestroCOMFileXferProxy::LocalFileRead(char* buffer, int size, int& bytesRead)
{
    bytesRead = 0;
    if (!m_LocalFile || !m_LocalFile->IsOpen()) {
        VadUvazo(1, "*Error: KestroCOMFileXferProxy LocalFileRead error: No file pointer.\n");
        KES_ASSERT_IMPL("m_FilePtr");
        return 1;
    }
    // A negative size reads nothing.
    bytesRead = static_cast<int>(m_LocalFile->Read(buffer, static_cast<size_t>(size > 0 ? size : 0)));
    VadUvazo(4, "*Info: KestroCOMFileXferProxy LocalFileRead reading %d bytes; %d bytes read.\n", size, bytesRead);
    // The error flag decides the result, not the byte count: a short read at the end of the file
    // succeeds with fewer bytes.
    if (m_LocalFile->HasError()) {
        VadUvazo(1, "*Warning: KestroCOMFileXferProxy LocalFileRead: read error (%s).\n", strerror(errno));
        return 1;
    }
    return 0;
}

int KestroCOMFileXferProxy::LocalFileWrite(char* data, int length)
{
    if (!m_LocalFile || !m_LocalFile->IsOpen()) {
        VadUvazo(1, "*Error: KestroCOMFileXferProxy LocalFileWrite error: No file pointer.\n");
        KES_ASSERT_IMPL("m_FilePtr");
        return 1;
    }
    // Nothing to write counts as success, and the file is not touched.
    if (!data || length < 1)
        return 0;
    const int sent = static_cast<int>(m_LocalFile->Write(data, static_cast<size_t>(length)));
    if (sent == length) {
        VadUvazo(4, "*Info: KestroCOMFileXferProxy LocalFileWrite: wrote %d bytes.\n", sent);
        return 0;
    }
    VadUvazo(1, "*Warning: KestroCOMFileXferProxy LocalFileWrite: writing %d bytes; %d bytes sent.\n", length, sent);
    KES_ASSERT_IMPL("bytesSent == buffersize");
    return 1;
}

// Flush, close and settle all run. Any failure gives 1, and a flush or close failure makes Settle
// discard the file instead of putting it in place.
int KestroCOMFileXferProxy::LocalFileClose()
{
    if (!m_LocalFile)
        return 0;
    int r = 0;
    if (const int e = m_LocalFile->Flush()) {
        VadUvazo(1, "*Info: KestroCOMFileXferProxy - error %d flushing local file.\n", e);
        r = 1;
    }
    if (const int e = m_LocalFile->Close()) {
        VadUvazo(1, "*Info: KestroCOMFileXferProxy - error %d closing local file.\n", e);
        r = 1;
    }
    // After a failed Settle the written file is already dropped, so only the object is released.
    if (!m_LocalFile->Settle())
        r = 1;
    m_LocalFile.reset();
    return r;
}

void KestroCOMFileXferProxy::LocalFileAbort()
{
    if (m_LocalFile)
        m_LocalFile->Abort();
    m_LocalFile.reset();
}

// An abandoned upload must not be put in place: a new open (of nothing)
// makes the stub drop the file it holds.
int KestroCOMFileXferProxy::AbortRemoteFile(bool binary)
{
    double none = 0;
    // Mode -1 has no mode text, so the stub's Open fails with EINVAL after its DropFile has
    // already aborted the file it held. That failure result is expected here.
    return FileOpen(AString(), -1, binary, none);
}

int KestroCOMFileXferProxy::PutFile(IKestroCOMFileXferCallback* callback, AString const& localPath,
                                    AString const& remotePath, int mode, bool binary, bool)
{
    const auto start = std::chrono::steady_clock::now();
    KestroCOMProxyBase* base = FindProxyBase();
    if (!base)
        return KestroCOM::kErrBadArgument;
    // A read-only mode for the target is refused before anything is opened.
    if (mode == kKestroCOMAccessMode_READ_ONLY) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Warning: KestroCOMFileXferProxy PutFile: Read only target file.\n");
        KES_ASSERT_IMPL("mode!= kKestroCOMAccessMode_READ_ONLY");
        return 1;
    }
    InUseScope inUse(base);
    if (LocalFileOpen(localPath, kKestroCOMAccessMode_READ_ONLY, binary) != 0) {
        VadUvazo(1, "*Warning: File xfer Proxy PutFile couldn't open local file %s.\n", localPath.c_str());
        return KestroCOM::kErrLocalFile;
    }
    // The stub keeps this size as the announced size, and its FileClose drops the file when the
    // bytes written differ. localSize keeps the local value because FileOpen may overwrite size
    // from "r1".
    double size = m_LocalFile->Size();
    const double localSize = size;
    const int opened = FileOpen(remotePath, mode, binary, size);
    if (opened != 0) {
        LocalFileAbort();
        VadUvazo(1, "*Warning: File xfer Proxy PutFile couldn't open remote file %s.\n", remotePath.c_str());
        // Whatever the open's own result (a lost engine included): callers
        // tell a failed remote open by this one code.
        return KestroCOM::kErrRemoteFile;
    }
    int result = 0;
    // For an empty local file, no chunk and no close are sent. The stub closes and settles an
    // announced size of 0 already inside FileOpen.
    if (localSize > 0) {
        // The next chunks are read while this one is on the wire; each is
        // sent from the reader's buffer.
        std::unique_ptr<KestroCOM::KestroCOMChunkReader> reader = KestroCOM::StartChunkReader(*m_LocalFile, m_ChunkSize);
        double sent = 0;
        int64_t sinceCheck = 0;
        for (;;) {
            // Next blocks until a chunk is read. Its bytes stay valid until the next call, which
            // comes only after FileWrite has sent them.
            const KestroCOM::KestroCOMChunkReader::Chunk chunk = reader->Next();
            const int n = chunk.length;
            VadUvazo(4, "*Info: KestroCOMFileXferProxy LocalFileRead reading %d bytes; %d bytes read.\n", m_ChunkSize, n);
            if (chunk.error) {
                VadUvazo(1, "*Warning: KestroCOMFileXferProxy LocalFileRead: read error.\n");
                result = KestroCOM::kErrLocalFile;
                break;
            }
            if (n == 0) {
                // For example, a file opened at 10,000 bytes that shrank to 8,000 ends with sent
                // at 8,000 and fails; the stub would also drop it for the wrong count.
                if (sent != localSize) {
                    // The file changed size while it was sent: what arrived
                    // is not the file, and is not padded to look like it.
                    VadUvazo(1, "*Warning: File xfer Proxy PutFile: %.0f of %.0f bytes of %s were read.\n", sent,
                             localSize, localPath.c_str());
                    result = KestroCOM::kErrLocalFile;
                }
                break;
            }
            const int w = FileWrite(const_cast<char*>(chunk.data), n);
            if (w != 0) {
                // Negative transport codes pass through unchanged; a positive failure from the
                // stub becomes kErrRemoteFile.
                result = w < 0 ? w : KestroCOM::kErrRemoteFile;
                break;
            }
            sent += n;
            sinceCheck += n;
            if (sinceCheck >= kFlowWindowBytes) {
                // Waits until the stub has written what was sent, and learns
                // of a failed write early.
                sinceCheck = 0;
                const int ok = IsOKSendNextPacket();
                if (ok != 0) {
                    result = ok < 0 ? ok : KestroCOM::kErrRemoteFile;
                    break;
                }
            }
            // A nonzero return from OnProgress stops the transfer, and the remote file is then
            // abandoned below.
            if (callback && callback->OnProgress(localSize, sent) != 0) {
                result = KestroCOM::kErrFileXferStopped;
                break;
            }
        }
        // Only FileClose puts the remote file in place. It also reports stub-side write failures
        // and a byte count that differs from the announced size.
        if (result == 0) {
            const int closed = FileClose();
            if (closed != 0)
                result = closed < 0 ? closed : KestroCOM::kErrRemoteFile;
        } else if (result != KestroCOM::kErrTransport && result != KestroCOM::kErrTimeout) {
            // After a transport failure or a timeout, no further call is tried. The reader is
            // destroyed at the end of this block, before LocalFileClose closes the file it reads.
            AbortRemoteFile(binary);
        }
    }
    // The local file was opened for reading, so its close result matters only when the transfer
    // had otherwise succeeded.
    if (LocalFileClose() != 0 && result == 0)
        result = KestroCOM::kErrLocalFile;
    const Elapsed e = Since(start);
    VadUvazo(4, "*Info: KestroCOM:PutFile:[%s], size [%.4f KB], time %d mins:%d secs: %d microsecs.\n",
             localPath.c_str(), localSize / 1000, e.minutes, e.seconds, e.microseconds);
    return result;
}

// kReadWindowBytes divided by the chunk size, clamped to the range kMinReadsAhead to
// kMaxReadsAhead. A chunk size of 0 or less gives the minimum.
size_t KestroCOMFileXferProxy::ReadsInFlight(int chunkSize)
{
    const int64_t n = chunkSize > 0 ? kReadWindowBytes / chunkSize : 0;
    if (n < static_cast<int64_t>(kMinReadsAhead))
        return kMinReadsAhead;
    return n > static_cast<int64_t>(kMaxReadsAhead) ? kMaxReadsAhead : static_cast<size_t>(n);
}

int KestroCOMFileXferProxy::GetFile(IKestroCOMFileXferCallback* callback, AString const& remotePath,
                                    AString const& localPath, int mode, bool binary, bool)
{
    const auto start = std::chrono::steady_clock::now();
    KestroCOMProxyBase* base = FindProxyBase();
    if (!base)
        return KestroCOM::kErrBadArgument;
    if (mode == kKestroCOMAccessMode_READ_ONLY) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Warning: KestroCOMFileXferProxy GetFile: Read only target file.\n");
        KES_ASSERT_MSG("Cannot save if the target file is opened in read mode!");
        return 1;
    }
    InUseScope inUse(base);
    double size = 0;
    // The remote file is opened first, and size receives its size. For size 0 the stub has already
    // closed it, and an empty local file is settled below.
    const int opened = FileOpen(remotePath, kKestroCOMAccessMode_READ_ONLY, binary, size);
    if (opened != 0) {
        VadUvazo(1, "*Warning: File xfer Proxy GetFile couldn't open remote file %s.\n", remotePath.c_str());
        return KestroCOM::kErrRemoteFile;
    }
    if (LocalFileOpen(localPath, mode, binary) != 0) {
        VadUvazo(1, "*Warning: File xfer Proxy GetFile couldn't open local file %s.\n", localPath.c_str());
        // The remote file is closed again when the local one cannot be opened.
        FileClose();
        return KestroCOM::kErrLocalFile;
    }
    int result = 0;
    double received = 0;
    if (size > 0) {
        // Several reads are under way at once, so that the stub reads and
        // sends the next chunks while this side writes one: the stub serves
        // them in order, one after the other. No more are sent than the
        // announced size needs (its chunks and the empty end-of-file reply);
        // past that (a file that grew) one at a time.
        std::deque<unsigned> inFlight;
        double issued = 0;
        // issued and chunk are doubles, so issued * chunk does not overflow for large files.
        const double chunk = m_ChunkSize;
        const size_t window = ReadsInFlight(m_ChunkSize);
        for (;;) {
            // Refilling starts only once half the window has drained, so requests go out in groups
            // rather than one per reply.
            if (inFlight.size() <= window / 2) {
                // The group goes out in one write: one wake-up of the stub.
                size_t group = 0;
                // For example, with size 10,000, chunk 4,096 and a window of 8, requests go out
                // while issued * 4096 < 14,096, which gives 4 requests: 4096, 4096 and 1808 bytes
                // plus the empty end reply. After that, one request is sent only when none is in
                // flight.
                while (inFlight.size() + group < window &&
                       ((issued + static_cast<double>(group)) * chunk < size + chunk || inFlight.size() + group == 0))
                    ++group;
                if (group > 0) {
                    // group never exceeds the window, which ReadsInFlight keeps at kMaxReadsAhead
                    // or below, so ids holds it.
                    unsigned ids[kMaxReadsAhead];
                    const int s = base->SendRequests(KestroCOM::kFnFileRead, static_cast<int>(KestroCOM::kKindFramework),
                                                     ids, group);
                    if (s != 0) {
                        result = s < 0 ? s : KestroCOM::kErrRemoteFile;
                        break;
                    }
                    // Ids stay in issue order, and replies are awaited in that same order, which
                    // matches the order the stub serves them.
                    inFlight.insert(inFlight.end(), ids, ids + group);
                    issued += static_cast<double>(group);
                }
            }
            if (result != 0 || inFlight.empty())
                break;
            CommMessage* reply = nullptr;
            const int r = base->AwaitReply(inFlight.front(), reply);
            inFlight.pop_front();
            char* data = reply ? reply->payload : nullptr;
            const int length = reply && data ? static_cast<int>(reply->length) : 0;
            int w = 0;
            // Bytes are written only from a successful reply that has data. The write's result is
            // checked after the reply is freed.
            if (r == 0 && length > 0)
                w = LocalFileWrite(data, length);
            if (reply) {
                reply->FreePayload();  // the buffer goes back for a later chunk
                delete reply;
            }
            if (r != 0) {
                result = r < 0 ? r : KestroCOM::kErrRemoteFile;
                break;
            }
            // An empty reply is the end of the file, or a stub read error, which the FileClose
            // below reports.
            if (length == 0)
                break;
            if (w != 0) {
                result = KestroCOM::kErrLocalFile;
                break;
            }
            received += length;
            if (callback && callback->OnProgress(size, received) != 0) {
                result = KestroCOM::kErrFileXferStopped;
                break;
            }
        }
        // Every read sent is answered before the file is closed.
        while (!inFlight.empty()) {
            // Replies to reads issued past the point where the loop stopped are waited for and
            // then discarded.
            CommMessage* reply = nullptr;
            base->AwaitReply(inFlight.front(), reply);
            inFlight.pop_front();
            if (reply) {
                reply->FreePayload();
                delete reply;
            }
        }
        // After a transport failure or a timeout, the close is skipped.
        if (result != KestroCOM::kErrTransport && result != KestroCOM::kErrTimeout) {
            // Closed in any case; it also tells whether the remote reads all
            // succeeded.
            const int closed = FileClose();
            // The stub's close returns 1 when it recorded a read error, so an empty reply caused
            // by a failure shows up here.
            if (result == 0 && closed != 0)
                result = closed < 0 ? closed : KestroCOM::kErrRemoteFile;
        }
        // The size check also fails a remote file that changed size after it was opened, even when
        // every read succeeded.
        if (result == 0 && received != size) {
            VadUvazo(1, "*Warning: File xfer Proxy GetFile: %.0f of %.0f bytes of %s arrived.\n", received, size,
                     remotePath.c_str());
            result = KestroCOM::kErrRemoteFile;
        }
    }
    // The local file is put in place only on full success; otherwise its temporary, created file
    // or appended bytes are dropped.
    if (result == 0) {
        if (LocalFileClose() != 0)
            result = KestroCOM::kErrLocalFile;
    } else {
        LocalFileAbort();
    }
    const Elapsed e = Since(start);
    VadUvazo(4, "*Info: GetFile:[%s], size [%.4f KB], time %d mins:%d secs:%d microsecs.\n", remotePath.c_str(),
             size / 1000, e.minutes, e.seconds, e.microseconds);
    return result;
}

// ---------------------------------------------------------------- stub

KestroCOMFileXferStub::KestroCOMFileXferStub() = default;

// A file left open by an abandoned transfer is dropped, never kept.
KestroCOMFileXferStub::~KestroCOMFileXferStub()
{
    DropFile();
}

void KestroCOMFileXferStub::StopReader()
{
    m_Reader.reset();  // joins its thread: nothing reads the file after this
}

void KestroCOMFileXferStub::DropFile()
{
    // The reader is stopped before the file it reads from is aborted.
    StopReader();
    if (m_File)
        m_File->Abort();
    m_File.reset();
}

int KestroCOMFileXferStub::FileOpen(AString const& path, int mode, bool binary, double& size)
{
    // A file still open here was abandoned by its transfer: never kept.
    DropFile();
    // The error, count and announced size of any earlier transfer are cleared so that none of them
    // carries into this one.
    m_bError = false;
    m_BytesWritten = 0;
    m_AnnouncedSize = 0;
    m_File.reset(new KestroCOMXferFile());
    if (!m_File->Open(path, mode, binary)) {
        m_File.reset();
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Info: KestroCOMFileXferStub - unable to open remote file %s.\n", path.c_str());
        return 1;
    }
    // For a read, size reports the file's size back to the proxy. For a write, the proxy's size is
    // kept and compared with the bytes written in FileClose.
    const bool reading = mode == kKestroCOMAccessMode_READ_ONLY;
    if (reading)
        size = m_File->Size();
    else
        m_AnnouncedSize = size;
    // Zero size closes the file at once: a file being read has nothing to send, and a file being
    // written is settled empty. The close's result is returned, so a failed settle reports
    // failure.
    if (size == 0) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Info: KestroCOMFileXferStub - remote file %s has zero size.\n", path.c_str());
        return FileClose();
    }
    if (my_kes_debug_data.IsOn())
        VadUvazo(1, "*Info: KestroCOMFileXferStub - remote file %s sucessfully opened.\n", path.c_str());
    // The reader starts only after the size check. m_ChunkSize is fixed from here on, because
    // SetFileXferChunkSize refuses while a file is open.
    if (reading)
        m_Reader = KestroCOM::StartChunkReader(*m_File, m_ChunkSize);
    return 0;
}

int KestroCOMFileXferStub::FileRead(char*& data, int& length)
{
    length = 0;
    if (!m_File || !m_File->IsOpen()) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Error: KestroCOMFileXferStub FileRead error: No file pointer.\n");
        return 0;
    }
    if (!data)
        return 0;
    bool failed = false;
    // The caller's buffer must hold m_ChunkSize bytes: up to that many are copied or read into it.
    // Without a reader, as for a file opened for writing, the file is read directly.
    if (m_Reader) {
        // The file belongs to the reader's thread while it runs.
        const KestroCOM::KestroCOMChunkReader::Chunk chunk = m_Reader->Next();
        if (chunk.length > 0)
            memcpy(data, chunk.data, static_cast<size_t>(chunk.length));
        length = chunk.length;
        failed = chunk.error;
    } else {
        length = static_cast<int>(m_File->Read(data, static_cast<size_t>(m_ChunkSize)));
        failed = m_File->HasError();
    }
    VadUvazo(4, "*Info: KestroCOMFileXferStub FileRead reading %d bytes; %d bytes read.\n", m_ChunkSize, length);
    if (failed) {
        // Not the end of the file: the transfer must fail, not stop short.
        VadUvazo(1, "*Warning: KestroCOMFileXferStub FileRead: read error (%s).\n", strerror(errno));
        m_bError = true;
        length = 0;
        return 1;
    }
    return 0;
}

int KestroCOMFileXferStub::FileWrite(char* data, int length)
{
    if (!data || length < 1)
        return 0;
    if (!m_File || !m_File->IsOpen()) {
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Error: KestroCOMFileXferStub FileWrite error: No file pointer.\n");
        KES_ASSERT_IMPL("m_FilePtr");
        m_bError = true;
        return 1;
    }
    if (m_bError)
        return 1;  // the file is lost already: no use writing more
    const size_t sent = m_File->Write(data, static_cast<size_t>(length));
    // Bytes are counted even on a short write, so FileClose compares the real amount with the
    // announced size.
    m_BytesWritten += static_cast<double>(sent);
    if (sent == static_cast<size_t>(length)) {
        VadUvazo(4, "*Info: KestroCOMFileXferStub FileWrite: wrote %d bytes.\n", length);
        return 0;
    }
    VadUvazo(1, "*Warning: KestroCOMFileXferStub FileWrite: data size = %u, %u bytes sent.\n",
             static_cast<unsigned>(length), static_cast<unsigned>(sent));
    KES_ASSERT_IMPL("bytesSent == dataSize");
    // Once set, m_bError refuses further writes and makes IsOKSendNextPacket and FileClose report
    // failure.
    m_bError = true;
    return 1;
}

int KestroCOMFileXferStub::FileClose()
{
    int r = 0;
    StopReader();
    if (m_File) {
        // For example, an announced 10,000 bytes with 9,000 written drops the file. This applies
        // only to written files, because m_AnnouncedSize stays 0 for reads.
        if (m_AnnouncedSize > 0 && m_BytesWritten != m_AnnouncedSize) {
            // Fewer (or more) bytes than the writer announced: incomplete.
            VadUvazo(1, "*Warning: KestroCOMFileXferStub FileClose: %.0f of %.0f bytes written; file dropped.\n",
                     m_BytesWritten, m_AnnouncedSize);
            m_bError = true;
        }
        if (const int e = m_File->Flush()) {
            VadUvazo(1, "*Info: KestroCOMFileXferProxy - error %d flushing local file.\n", e);
            m_bError = true;
        }
        if (const int e = m_File->Close()) {
            VadUvazo(1, "*Info: KestroCOMFileXferProxy - error %d closing local file.\n", e);
            m_bError = true;
        }
        // A failed transfer is aborted rather than settled: the temporary is removed, a created
        // file is removed, or an appended file is cut back.
        if (m_bError)
            m_File->Abort();
        else if (!m_File->Settle())
            m_bError = true;
        m_File.reset();
        // The result is also 1 when a read error was recorded earlier, which is how GetFile learns
        // of a failed read.
        r = m_bError ? 1 : 0;
    }
    // The counts are reset even when no file is open, so a stray close leaves no state behind.
    m_AnnouncedSize = 0;
    m_BytesWritten = 0;
    return r;
}

int KestroCOMFileXferStub::SetFileXferChunkSize(int size)
{
    VadUvazo(3, "KestroCOMFileXferStub::SetFileXferChunkSize(): requested chunk size = %d bytes.\n", size);
    // Refused while a file is open. A size of 0 or less is accepted, but the chunk size stays as
    // it was.
    if (m_File)
        return 1;
    if (size > 0) {
        m_ChunkSize = KestroCOM::ValidateChunkSize(size);
        VadUvazo(3, "KestroCOMFileXferStub::SetFileXferChunkSize(): new chunk size = %d bytes.\n", m_ChunkSize);
    }
    return 0;
}

int KestroCOMFileXferStub::IsOKSendNextPacket()
{
    // Served after every write sent before it: a failed one stops the sender.
    return m_bError ? 1 : 0;
}

int KestroCOMFileXferStub::MarshallProxyCall(CommMessage* message, int stubInstanceID, int connectionID)
{
    switch (message->functionID) {
    case KestroCOM::kFnFileOpen: {
        io::CBlock request("Marshall");
        // The fields match the proxy's FileOpen. An absent mode reads as -1, which has no mode
        // text, so the open fails.
        UnpackRequest(message, request);
        const AString path = request.GetText("p1");
        const bool binary = request.GetBool("p2", false);
        const int mode = request.GetInt("p3", -1);
        double size = request.GetDouble("p4", 0);
        const int r = FileOpen(path, mode, binary, size);
        io::CBlock reply("Marshall");
        // "r1" carries the read file's size, or for a write the announced size echoed back.
        reply.AddDouble("r1", size);
        reply.AddInt(KestroCOM::kResultKey, r);
        SetReply(message, reply);
        return r;
    }
    case KestroCOM::kFnFileRead: {
        CheckNoPayload(message);
        // The next chunk read ahead goes out as the reply, sent from the
        // reader's buffer; the reader goes on with the chunks after it.
        KestroCOM::KestroCOMChunkReader::Chunk chunk;
        // Without a reader (no file open, or a file opened for writing), the chunk stays empty and
        // the reply reads as the end.
        if (m_Reader)
            chunk = m_Reader->Next();
        if (chunk.error) {
            VadUvazo(1, "*Warning: KestroCOMFileXferStub FileRead: read error.\n");
            m_bError = true;  // the close reports it: an empty reply alone looks like the end
        }
        // The reply goes out directly from this message: sender and target are swapped, and the
        // payload points into the reader's buffer, which stays valid until the next Next or until
        // the reader is stopped.
        const int sender = message->senderInstanceID;
        message->senderInstanceID = stubInstanceID;
        message->targetInstanceID = sender;
        message->payload = chunk.length > 0 ? const_cast<char*>(chunk.data) : nullptr;
        message->length = static_cast<uint32_t>(chunk.length > 0 ? chunk.length : 0);
        if (IInterProcessCommunicationManager* router = Router())
            router->SendCommMessage(message, connectionID);
        // Cleared once sent, so the message no longer refers to the reader's buffer.
        message->payload = nullptr;
        message->length = 0;
        message->messageID = 0;  // answered: the thread model sends nothing more
        return chunk.error ? 1 : 0;
    }
    case KestroCOM::kFnFileWrite: {
        // The payload is freed once it has been written. A failure stays in m_bError for the next
        // IsOKSendNextPacket or FileClose.
        const int r = FileWrite(message->payload, static_cast<int>(message->length));
        message->FreePayload();
        return r;
    }
    case KestroCOM::kFnSetFileXferChunkSize: {
        io::CBlock request("Marshall");
        UnpackRequest(message, request);
        // An absent "p1" reads as 0, which the stub accepts without changing the chunk size.
        const int r = SetFileXferChunkSize(request.GetInt("p1", 0));
        SetResultReply(message, r);
        return r;
    }
    case KestroCOM::kFnIsOKSendNextPacket:
    case KestroCOM::kFnFileClose: {
        CheckNoPayload(message);
        // Both calls answer with a result alone; for the flow check, that answer comes only after
        // every write sent before it was served.
        const int r = message->functionID == KestroCOM::kFnFileClose ? FileClose() : IsOKSendNextPacket();
        SetResultReply(message, r);
        return r;
    }
    default:
        // An unknown function's payload is freed, and the call fails with 1.
        message->FreePayload();
        if (my_kes_debug_data.IsOn())
            VadUvazo(1, "*Warning: KestroCOMFileXferStub MarshallProxyCall: invalid message id %d.\n",
                     static_cast<int>(message->functionID));
        KES_ASSERT_MSG("Shouldnt get here! Error in Stub");
        return 1;
    }
}

// ---------------------------------------------------------------- exported

namespace KestroCOM {

bool ServeFileXferCall(IKestroCOMStub* stub, CommMessage* message, int connectionID)
{
    // False when the stub has no file-transfer part or the message is null. True once
    // MarshallProxyCall has run, whatever it returned.
    KestroCOMFileXferStub* xfer = FindPart<KestroCOMFileXferStub>(stub);
    if (!xfer || !message)
        return false;
    xfer->MarshallProxyCall(message, stub->GetInstanceID(), connectionID);
    return true;
}

int GetFile(IKestroCOMUnknown* object, IKestroCOMFileXferCallback* callback, AString const& remotePath,
            AString const& localPath, int mode, bool binary, bool flag)
{
    // These wrappers return kErrBadArgument when the object has no file-transfer proxy part;
    // otherwise they return the proxy's own result.
    KestroCOMFileXferProxy* proxy = FindPart<KestroCOMFileXferProxy>(object);
    return proxy ? proxy->GetFile(callback, remotePath, localPath, mode, binary, flag) : kErrBadArgument;
}

int PutFile(IKestroCOMUnknown* object, IKestroCOMFileXferCallback* callback, AString const& localPath,
            AString const& remotePath, int mode, bool binary, bool flag)
{
    KestroCOMFileXferProxy* proxy = FindPart<KestroCOMFileXferProxy>(object);
    return proxy ? proxy->PutFile(callback, localPath, remotePath, mode, binary, flag) : kErrBadArgument;
}

int SetFileXferChunkSize(IKestroCOMUnknown* object, int size)
{
    KestroCOMFileXferProxy* proxy = FindPart<KestroCOMFileXferProxy>(object);
    return proxy ? proxy->SetFileXferChunkSize(size) : kErrBadArgument;
}

} // namespace KestroCOM

namespace {
// The thread models reach the file-transfer part only through this entry.
const bool g_FileXferServerInstalled = (KestroCOM::SetFileXferCallServer(&KestroCOM::ServeFileXferCall), true);
} // namespace
