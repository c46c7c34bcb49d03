/*
 * Declares a four-method test interface together with its proxy, stub, implementation and
 * proxy-stub factory, whose proxy and stub also inherit file-transfer bases. A proxy method
 * numbers its call and adds arguments. It then either invokes and reads outputs or, for Notify,
 * only sends. The stub decodes the same indices, calls the implementation through CRTP and encodes
 * the results. The implementation reports its process id, echoes text, counts notifications and
 * can be told through the path to refuse a file open with a chosen code.
 */
#pragma once
// A remote test interface whose proxy and stub also move files: the proxy
// derives from KestroCOMFileXferProxy and the stub from KestroCOMFileXferStub.
// One translation unit per program includes FileXferTestService.inc.
#include <unistd.h>

#include "KestroCOM.h"
#include "KestroCOMFileXfer.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMThreadModel.h"

constexpr int kFileXferTestInterfaceID = 31;
#define KC_FILEXFER_TEST_FACTORY_NAME "KestroCOMFileXferTestProxyStubFactory"

class IFileXferTestService : public virtual IKestroCOMUnknown {
public:
    // Numbers start at 1 and run in order; the proxy sends them and the stub switches on them, so
    // both sides depend on this one order.
    enum Method { kGetPid = 1, kEcho, kNotify, kGetNotifyCount };
    virtual int GetPid(int& pid) = 0;
    virtual int Echo(AString const& in, AString& out) = 0;
    virtual int Notify(AString const& text) = 0;  // one-way
    virtual int GetNotifyCount(int& count) = 0;
};

class FileXferTestProxy : public IFileXferTestService,
                          public KestroCOMFileXferProxy,
                          public KestroCOMProxy<FileXferTestProxy>,
                          public KestroCOMInstanceCreator<FileXferTestProxy> {
public:
    int GetPid(int& pid) override
    {
        KestroCOM::ProxyCall call(this, kGetPid);
        const int r = call.Invoke();
        // Outputs are read after Invoke returns, and pid is written whether or not the call
        // succeeded.
        call.Out(0, pid);
        return r;
    }
    int Echo(AString const& in, AString& out) override
    {
        KestroCOM::ProxyCall call(this, kEcho);
        call.Arg(0, in);
        const int r = call.Invoke();
        // The stub puts the echo at output 1, after the input at 0, so it is read from there.
        call.Out(1, out);
        return r;
    }
    int Notify(AString const& text) override
    {
        KestroCOM::ProxyCall call(this, kNotify);
        call.Arg(0, text);
        // Send instead of Invoke: no outputs are read, and the value returned is Send's code
        // rather than the implementation's.
        return call.Send();
    }
    int GetNotifyCount(int& count) override
    {
        KestroCOM::ProxyCall call(this, kGetNotifyCount);
        const int r = call.Invoke();
        call.Out(0, count);
        return r;
    }
};

template <class TM, class T>
class FileXferTestStub : public IFileXferTestService, public KestroCOMFileXferStub, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        T& impl = static_cast<T&>(*this);
        // No key style is passed here, unlike the daemon stubs, so StubCall's default applies.
        KestroCOM::StubCall call(inText, inData, outText, outData);
        switch (fn) {
        case kGetPid: {
            int pid = 0;
            const int r = impl.GetPid(pid);
            call.Put(0, pid);
            return call.Finish(r);
        }
        case kEcho: {
            AString in, out;
            call.Get(0, in);
            const int r = impl.Echo(in, out);
            call.Put(1, out);
            return call.Finish(r);
        }
        case kNotify: {
            AString text;
            call.Get(0, text);
            return call.Finish(impl.Notify(text));
        }
        case kGetNotifyCount: {
            int count = 0;
            const int r = impl.GetNotifyCount(count);
            call.Put(0, count);
            return call.Finish(r);
        }
        default:
            return call.Finish(KestroCOM::kErrBadArgument);
        }
    }
    // Both bases name the stub's file-transfer entry; the runtime's one is
    // the interface call above.
    using KestroCOMFileXferStub::MarshallProxyCall;
};

class FileXferTestImpl : public FileXferTestStub<KestroCOMMultiThreadModel, FileXferTestImpl>,
                         public KestroCOMInstanceCreator<FileXferTestImpl> {
public:
    int GetPid(int& pid) override
    {
        pid = static_cast<int>(getpid());
        return 0;
    }
    int Echo(AString const& in, AString& out) override
    {
        out = in;
        return 0;
    }
    int Notify(AString const&) override
    {
        // Counts each one-way Notify that arrives, so GetNotifyCount lets a test confirm that sent
        // notifications were served.
        ++m_Notified;
        return 0;
    }
    int GetNotifyCount(int& count) override
    {
        count = m_Notified;
        return 0;
    }
    // A path "refuse:<code>" makes the open answer that code, as a stub of
    // another build may.
    int FileOpen(AString const& path, int mode, bool binary, double& size) override
    {
        static const AString kRefuse("refuse:");
        long code = 0;
        // For example "refuse:13" returns 13 without touching the file system; a path that starts
        // with "refuse:" but has no number after it goes to the normal open.
        if (path.compare(0, kRefuse.size(), kRefuse) == 0 && AString(path.substr(kRefuse.size())).IsNumber(code))
            return static_cast<int>(code);
        return KestroCOMFileXferStub::FileOpen(path, mode, binary, size);
    }

private:
    int m_Notified = 0;  // served by the one worker thread
};

// Empty body: everything comes from the CRTP bases, parameterised on this class.
class FileXferTestProxyStubFactory : public KestroCOMProxyStubFactory<FileXferTestProxyStubFactory>,
                                     public KestroCOMInstanceCreator<FileXferTestProxyStubFactory> {};
