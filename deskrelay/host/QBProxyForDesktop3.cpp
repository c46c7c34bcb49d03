/*
 * Serves the desktop's calls on the host-side IQBProxyForDesktop3 object by turning each request
 * into a call on the host callback table of the calling context. Record arguments are read from
 * their blocks into typed records, turned into XML or packed text, and handed on through Forward.
 * Forward looks the table up again on every call and does nothing when the application, the table
 * or the callback is gone. Nearly every method answers kQBOK whatever the host did. The analysis
 * result is the exception: it is stored in the object's completion for a waiting thread and
 * reaches no callback.
 */
#include "QBProxyForDesktop3.h"


#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/Token.h"
#include "AXMLBlock.h"
#include "CDeskrelayApplication.h"
#include "DesktopCallbackHandler.h"
#include "KestroCOMPeerCredentials.h"
#include "QBCellStateInfo.h"
#include "QBSystemRecords.h"

namespace {
constexpr const char* kModule = "DeskrelayLib.dll";
// The token stream mode in which the host's answer file is read.
constexpr int kHostFileReadMode = 1;

// The host's table for the calling context; null once the bridge shut down.
DesktopCallbackHandler* Table(const AString& ctx)
{
    // The table is looked up on each call and never cached, so a shutdown between two calls gives
    // null rather than an old table.
    CDeskrelayApplication* app = GetDeskrelayApplication();
    return app ? app->GetCallbackHandler(ctx) : nullptr;
}

// A record from a desktop block: a block that does not read is reported and
// the record keeps what it holds.
void ReadRecord(io::CStreamio_block_object& record, const io::CBlock& block)
{
    // Nothing here returns early after a failed read, so the caller goes on to turn the record
    // into XML from whatever it holds.
    const io::ReadError err = record.Read(block);
    if (err != io::kNoError)
        KES_ASSERT_IMPL("err == io::kNoError");
}

// Calls `get`'s callback of the context's table with `args` when it is
// registered.
template <class Getter, class... A>
void Forward(const AString& ctx, Getter get, const A&... args)
{
    // The getter is a member-function pointer such as
    // &DesktopCallbackHandler::GetMoveFileToBackupCB, and every argument must offer c_str(). The
    // callback's return value is dropped. For example, MoveFileToBackup passes one AString here
    // and RecordDesktopScriptCmd passes three.
    if (DesktopCallbackHandler* table = Table(ctx))
        if (auto cb = (table->*get)())
            cb(args.c_str()...);
}

// The host's file read back as block text (comment lines allowed). A file
// with nothing but blanks and comments is an answer without values; false
// when the file cannot be read or holds text that is no block.
bool ReadBlockFile(const AString& path, io::CBlock& result)
{
    io::CToken_istream in(path, kHostFileReadMode);
    if (!in.is_open())
        return false;
    io::CBlock read;
    // The normal answer is a single block, and it is copied into result only when the read
    // succeeds, so a failed read never leaves result half filled.
    if (in.ReadBlock(read)) {
        result = read;
        return true;
    }
    // A fresh stream rereads the file from its start. Success here means the file held zero
    // blocks, for example only blank and comment lines; result then stays as the caller passed it.
    io::CToken_istream again(path, kHostFileReadMode);
    io::CBlock items;
    return again.ReadBlocks(items) && items.IsEmpty();
}
}  // namespace

bool HostSideCalls::IsCallerVerified(const char* object, unsigned methodID)
{
    // A call passes only when the runtime verified the peer's uid and that uid equals this
    // process's effective uid. An unverified peer is refused even when the same user runs it, and
    // the refusal reports the object, the method id and the uid.
    const int uid = KestroCOM::GetVerifiedPeerUidOfCurrentCall();
    if (uid != KestroCOM::kPeerUnverified && static_cast<uid_t>(uid) == geteuid())
        return true;
    VadUvazo(kModule, 1,
             "*Error: %s refused method %u: the caller is not a process of this user on this machine (peer uid %d).\n",
             object, methodID, uid);
    return false;
}

// The stub base comes before the mixin in the base list, so its thread model already exists when
// the mixin is given its address.
QBProxyForDesktop3::QBProxyForDesktop3() : KestroCOMStubThreadTerminationPolicyMixin(&this->GetThreadModel()) {}

QBProxyForDesktop3::~QBProxyForDesktop3() = default;

int QBProxyForDesktop3::SetQBCellStateInfo(const AString& ctx, const AString& systemId, const io::CBlock& cellState)
{
    QBCellStateInfo info;
    ReadRecord(info, cellState);
    AString xml;
    info.GenerateXMLStr(xml);
    Forward(ctx, &DesktopCallbackHandler::GetSetQBCellStateInfoCB, systemId, xml);
    return kQBOK;
}

int QBProxyForDesktop3::OnNewDesktopDesignCreated(const AString& ctx, const io::CBlock& systemList,
                                                  const AString& text, bool& accepted, io::CBlock& result)
{
    // It is cleared first so that every return below, including a missing callback or an
    // unreadable answer, reports the design as not accepted.
    accepted = false;
    QBSystemList list;
    list.Read(systemList);
    DesktopCallbackHandler* table = Table(ctx);
    // Without a table the directory is empty and only the assertion reports it; the temp-file step
    // below then decides whether to go on.
    const AString tempDir = table ? table->GetPropertyFromQB("TEMP_DIR") : AString();
    if (tempDir.empty())
        KES_ASSERT_IMPL("qbTempDir.size() > 0");
    AString file;
    // Made exclusively (mode 0600): the host finds it empty.
    if (!KstrGetTempFileName(file, tempDir, AString(), AString()))
        return kQBFalse;
    AString xml;
    list.GenerateXMLStr(xml);
    // The temp file already exists when no callback is registered; the call still answers kQBOK
    // with accepted false.
    DR_NewDesktopDesignCreatedCB cb = table ? table->GetNewDesktopDesignCreatedCB() : nullptr;
    if (!cb)
        return kQBOK;
    // When the callback returns true, the host has written its answer to the file. When it returns
    // false, accepted stays false and the file is not read.
    if (cb(xml.c_str(), text.c_str(), file.c_str())) {
        // Only a file that holds block text counts as the host's answer.
        accepted = ReadBlockFile(file, result);
        if (!accepted)
            VadUvazo(kModule, 1, "*Error: OnNewDesktopDesignCreated: the host's file %s does not hold a block.\n",
                     file.c_str());
    }
    return kQBOK;
}

int QBProxyForDesktop3::OnVXSetupsEdited(const AString& ctx, const AString& systemId, const io::CBlock& editInfo)
{
    VXSetupsEditInfo info;
    ReadRecord(info, editInfo);
    AString xml;
    info.GenerateXMLStr(xml);
    VadUvazo(kModule, 1, "Begin QBProxyForDesktop3::OnVXSetupsEdited. \n");
    Forward(ctx, &DesktopCallbackHandler::GetVXSetupsEditedCB, systemId, xml);
    VadUvazo(kModule, 1, "Return from QBProxyForDesktop3::OnVXSetupsEdited. \n");
    return kQBOK;
}

int QBProxyForDesktop3::OnVXSetupAnalysisComplete(const AString&, const io::CBlock& status)
{
    // The context is ignored. The status goes into the shared completion, which, as its
    // declaration says, sets the manual-reset done event that the waiting thread watches.
    m_AnalysisCompletion.Complete(status);
    return kQBOK;
}

int QBProxyForDesktop3::AddKestroMessages(const AString& ctx, const io::CBlock& messages)
{
    KestroMessagesForQB record;
    ReadRecord(record, messages);
    AString xml;
    record.GenerateXMLStr(xml);
    Forward(ctx, &DesktopCallbackHandler::GetAddKestroMessagesCB, xml);
    // Both forms go out, the XML to one callback and the packed record to the other. Each is
    // looked up separately, so either may be missing.
    Forward(ctx, &DesktopCallbackHandler::GetAddKestroBlockMessagesCB, record.Pack());
    return kQBOK;
}

int QBProxyForDesktop3::MoveFileToBackup(const AString& ctx, const AString& path)
{
    Forward(ctx, &DesktopCallbackHandler::GetMoveFileToBackupCB, path);
    return kQBOK;
}

int QBProxyForDesktop3::MoveDirToBackup(const AString& ctx, const AString& path)
{
    Forward(ctx, &DesktopCallbackHandler::GetMoveDirToBackupCB, path);
    return kQBOK;
}

int QBProxyForDesktop3::CopyFileToBackup(const AString& ctx, const AString& path)
{
    Forward(ctx, &DesktopCallbackHandler::GetCopyFileToBackupCB, path);
    return kQBOK;
}

int QBProxyForDesktop3::CopyDirToBackup(const AString& ctx, const AString& path)
{
    Forward(ctx, &DesktopCallbackHandler::GetCopyDirToBackupCB, path);
    return kQBOK;
}

int QBProxyForDesktop3::AddProgressMessage(const AString& ctx, const io::CBlock& progress)
{
    ProgressMessageDef record;
    ReadRecord(record, progress);
    // Only the record's system id and task detail message reach the progress callback.
    Forward(ctx, &DesktopCallbackHandler::GetSetAnalysisProgressCB, record.GetSystemID(), record.GetTaskDetailMsg());
    return kQBOK;
}

int QBProxyForDesktop3::SignalQBProjectSaveNeeded(const AString& ctx, const AString& text)
{
    Forward(ctx, &DesktopCallbackHandler::GetSignalQBProjectSaveNeededCB, text);
    return kQBOK;
}

int QBProxyForDesktop3::RecordDesktopScriptCmd(const AString& ctx, const AString& a, const AString& b,
                                               const AString& c)
{
    Forward(ctx, &DesktopCallbackHandler::GetRecordDesktopScriptCmdCB, a, b, c);
    return kQBOK;
}

int QBProxyForDesktop3::SetSourceQBSystemInfo(const AString& ctx, const AString& systemId, const io::CBlock& info)
{
    AString xml;
    // The XML is made straight from the block, with no typed record in between.
    AXMLBlock(info).ToXmlString(xml, 0);
    Forward(ctx, &DesktopCallbackHandler::GetSetSourceQBSystemInfoCB, systemId, xml);
    return kQBOK;
}

int QBProxyForDesktop3::GetProxyInterfaceVersionNumber(const AString&, AString& version)
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    // The version is empty when the application is gone.
    version = app ? app->GetInterfaceVersionNumber() : AString();
    return kQBOK;
}

int QBProxyForDesktop3::RunSingleQuery(const AString& ctx, const AString& a, const AString& b, AString& answer)
{
    DesktopCallbackHandler* table = Table(ctx);
    // Unlike the forwarding methods, this calls the table directly and returns its answer. With no
    // table the answer is empty, still with kQBOK.
    answer = table ? table->ExecuteQuery(a, b) : AString();
    return kQBOK;
}

int QBProxyForDesktop3::PostGenericCommand(const AString& ctx, const AString& a, const AString& b)
{
    if (DesktopCallbackHandler* table = Table(ctx))
        table->PostGenericCommand(a, b);
    return kQBOK;
}

int QBProxyForDesktop3::VerifyMode(int, const AString&, AString& answer)
{
    // Every mode and text gets an empty answer and kQBOK, and the dispatch lets any caller reach
    // this method.
    answer.clear();
    return kQBOK;
}
