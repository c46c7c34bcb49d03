#pragma once
// File transfer between the two ends of a remote object. A concrete proxy
// that also derives from KestroCOMFileXferProxy can copy a local file to the
// stub's machine (PutFile) or a file of the stub's machine here (GetFile); a
// concrete stub that also derives from KestroCOMFileXferStub serves those
// requests. Chunks travel as raw payloads of framework calls 6 to 11 over the
// object's own connection.
//
// A transfer never leaves a target that looks complete when it failed: a
// file opened for writing is written under a temporary name beside the
// target and renamed over it only when every byte arrived and was flushed
// and closed; a file opened for appending is cut back to its old length.
#include <cstdint>
#include <memory>

#include "cxcore/AString.h"
#include "CommMessage.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOMExport.h"

class KestroCOMProxyBase;

using AccessMode = int;
constexpr AccessMode kKestroCOMAccessMode_READ_ONLY = 0;
constexpr AccessMode kKestroCOMAccessMode_WRITE = 1;   // created or truncated
constexpr AccessMode kKestroCOMAccessMode_APPEND = 2;

namespace KestroCOM {
// Framework function ids of the transfer (kind 0).
constexpr unsigned kFnFileOpen = 6;
constexpr unsigned kFnFileRead = 7;
constexpr unsigned kFnFileWrite = 8;
constexpr unsigned kFnSetFileXferChunkSize = 9;
constexpr unsigned kFnIsOKSendNextPacket = 10;
constexpr unsigned kFnFileClose = 11;

constexpr int kDefaultFileXferChunkSize = 100000;
constexpr int kDefaultMaxFileXferChunkSize = 1000000;

// Transfer results besides 0, -3 (no proxy base / no transfer part), 1
// (read-only target mode, chunk size refused) and the transport's codes.
constexpr int kErrRemoteFile = -21;        // remote file: open, read, write or commit failed
constexpr int kErrLocalFile = -22;         // local file: open, read, write or commit failed
constexpr int kErrFileXferStopped = -23;   // the progress callback stopped it

// `requested` limited to the chunk-size limit; a request below 1 comes back
// unchanged.
KESTROCOM_API int ValidateChunkSize(int requested);
// The limit: RADARIRO_MAX_FILE_XFER_CHUNK_SIZE when it is a decimal whole
// number within 32 bits above 0, else 1,000,000. Read once per process.
KESTROCOM_API int GetFileXferChunkSizeLimit();
// The rule for one text (null = unset).
KESTROCOM_API int FileXferChunkSizeLimitFromText(const char* text);
// "r", "w", "a" (+ "b", "b", "b+" for binary); empty for another mode.
KESTROCOM_API AString FileXferModeText(int mode, bool binary);
}

class KESTROCOM_API IKestroCOMFileXfer {
public:
    virtual ~IKestroCOMFileXfer() = default;
    virtual int FileOpen(AString const& path, int mode, bool binary, double& size) = 0;
    virtual int FileClose() = 0;
    virtual int FileRead(char*& data, int& length) = 0;
    virtual int FileWrite(char* data, int length) = 0;
    virtual int SetFileXferChunkSize(int size) = 0;
    virtual int IsOKSendNextPacket() = 0;
};

// Implemented by the caller of GetFile/PutFile: called after every chunk;
// a non-zero result stops the transfer.
class KESTROCOM_API IKestroCOMFileXferCallback {
public:
    virtual ~IKestroCOMFileXferCallback() = default;
    virtual int OnProgress(double totalSize, double bytesSoFar) = 0;
};

namespace KestroCOM {
// One end's file of a transfer (see the note at the top of this file).
class KestroCOMXferFile;
class KestroCOMChunkReader;
}

class KESTROCOM_API KestroCOMFileXferProxy : public virtual IKestroCOMFileXfer {
public:
    KestroCOMFileXferProxy();
    ~KestroCOMFileXferProxy() override;

    int FileOpen(AString const& path, int mode, bool binary, double& size) override;
    int FileClose() override;
    // `data` is new[] memory of the caller's (null for no bytes).
    int FileRead(char*& data, int& length) override;
    int FileWrite(char* data, int length) override;
    int SetFileXferChunkSize(int size) override;
    int IsOKSendNextPacket() override;

    // The last bool is not used.
    virtual int GetFile(IKestroCOMFileXferCallback* callback, AString const& remotePath, AString const& localPath,
                        int mode, bool binary, bool flag);
    virtual int PutFile(IKestroCOMFileXferCallback* callback, AString const& localPath, AString const& remotePath,
                        int mode, bool binary, bool flag);

    // The local file: 0 or 1 (open failed); the others 0 or 1 on an I/O
    // error, which stays set until the next open.
    int LocalFileOpen(AString const& path, int mode, bool binary);
    int LocalFileRead(char* buffer, int size, int& bytesRead);
    int LocalFileWrite(char* data, int length);
    // Flushes, closes and (for a written file) puts it in place; 0 or 1.
    int LocalFileClose();
    // Closes and drops what was written.
    void LocalFileAbort();

    int GetFileXferChunkSize() const { return m_ChunkSize; }
    // The proxy part of this object: found on first use, then kept.
    KestroCOMProxyBase* FindProxyBase();

    // One-way chunk writes are followed by a synchronous IsOKSendNextPacket
    // after this many bytes, so that the serving end never queues more.
    static constexpr int64_t kFlowWindowBytes = 24 * 1024 * 1024;
    // Chunk reads of a GetFile under way at once: as many chunks as fit in
    // kReadWindowBytes, from 2 to 16. Reads are sent in groups, as soon as
    // half of them are answered, so that the serving end finds several
    // waiting and sends chunk after chunk without a pause.
    static constexpr int64_t kReadWindowBytes = 4 * 1024 * 1024;
    static constexpr size_t kMinReadsAhead = 2;
    static constexpr size_t kMaxReadsAhead = 16;
    static size_t ReadsInFlight(int chunkSize);

private:
    int AbortRemoteFile(bool binary);

    int m_ChunkSize = KestroCOM::kDefaultFileXferChunkSize;
    KestroCOMProxyBase* m_pProxyBase = nullptr;
    std::unique_ptr<KestroCOM::KestroCOMXferFile> m_LocalFile;
};

class KESTROCOM_API KestroCOMFileXferStub : public virtual IKestroCOMFileXfer {
public:
    KestroCOMFileXferStub();
    ~KestroCOMFileXferStub() override;

    int FileOpen(AString const& path, int mode, bool binary, double& size) override;
    int FileClose() override;
    int FileRead(char*& data, int& length) override;
    int FileWrite(char* data, int length) override;
    int SetFileXferChunkSize(int size) override;
    int IsOKSendNextPacket() override;

    // Serves framework calls 6 to 11: consumes the request payload and
    // leaves the reply (if any) in `message`; a read (7) is answered here.
    int MarshallProxyCall(CommMessage* message, int stubInstanceID, int connectionID);

    int GetFileXferChunkSize() const { return m_ChunkSize; }

private:
    void DropFile();
    void StopReader();

    int m_ChunkSize = KestroCOM::kDefaultFileXferChunkSize;
    std::unique_ptr<KestroCOM::KestroCOMXferFile> m_File;
    // Reads the open file ahead of the read requests; stopped before the
    // file is closed.
    std::unique_ptr<KestroCOM::KestroCOMChunkReader> m_Reader;
    bool m_bError = false;        // a read or write failed since the open
    double m_AnnouncedSize = 0;   // what the writer said it sends
    double m_BytesWritten = 0;
};

namespace KestroCOM {
// The thread models' entry for framework calls 6 to 11: false when `stub`
// has no file-transfer part (nothing is done then).
KESTROCOM_API bool ServeFileXferCall(IKestroCOMStub* stub, CommMessage* message, int connectionID);

// Transfers through the file-transfer part of any object; -3 for a null
// object or one without such a part.
KESTROCOM_API int GetFile(IKestroCOMUnknown* object, IKestroCOMFileXferCallback* callback, AString const& remotePath,
                          AString const& localPath, int mode, bool binary, bool flag);
KESTROCOM_API int PutFile(IKestroCOMUnknown* object, IKestroCOMFileXferCallback* callback, AString const& localPath,
                          AString const& remotePath, int mode, bool binary, bool flag);
KESTROCOM_API int SetFileXferChunkSize(IKestroCOMUnknown* object, int size);
}
