/*
 * Defines the records peer's remote interface and its three sides. RecordsPeerProxy packs each
 * call's arguments by position, invokes the method number from IRecordsPeer::Method and unpacks
 * the outputs. RecordsPeerStub::MarshallProxyCall unpacks the same positions, calls the
 * implementation T and packs the outputs. RecordsPeerImpl does the work with the drtest helpers
 * under the multi-thread model. Proxy and stub must agree on each method's number and argument
 * positions: inputs come first, and outputs continue the same count.
 */
#pragma once
// The records peer's remote interface: interface, proxy, stub method switch
// and implementation. One translation unit per program also includes
// RecordsPeerService.inc, which holds the ids and registrations.
#include <unistd.h>

#include <mutex>
#include <vector>

#include "KestroCOM.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMObject.h"
#include "KestroCOMThreadModel.h"
#include "DumpFixtures.h"
#include "HostSinkService.h"
#include "RecordsPeerRecords.h"

// The numeric interface id and the factory name that both processes use for this interface.
constexpr int kRecordsPeerInterfaceID = 51;
#define DR_RECORDS_PEER_FACTORY_NAME "DeskrelayRecordsPeerProxyStubFactory"

class IRecordsPeer : public virtual IKestroCOMUnknown {
public:
    // Numbering starts at 1 and follows declaration order, so a method inserted in the middle
    // renumbers every later one on both sides.
    enum Method {
        kReadRecord = 1,
        kWriteConnectionParameters,
        kPrepareResults,
        kGetPid,
        kDumpProjectData,
        kWriteResults,
        kSendHostBlocks,
    };
    // Reads `in` into a fresh record of `className`; the read code and the
    // record written back.
    virtual int ReadRecord(AString const& className, io::CBlock const& in, int& readCode, io::CBlock& written) = 0;
    // Writes a connection-parameters file whose two stub blocks name two
    // new objects of this process.
    virtual int WriteConnectionParameters(AString const& path) = 0;
    // The preparation reply built from the triples of drtest::TriplesToBlock.
    virtual int PrepareResults(io::CBlock const& triples, io::CBlock& reply) = 0;
    // The peer's process id, taken from getpid.
    virtual int GetPid(int& pid) = 0;
    // Plays the desktop's dump: `request` is the written dump definition;
    // the dump file it names gets every system with its fixture project.
    virtual int DumpProjectData(io::CBlock const& request) = 0;
    // Writes the table of drtest::ResultsToBlock with VXSetupResults::Write.
    virtual int WriteResults(AString const& path, io::CBlock const& table) = 0;
    // Plays the desktop: hands each of drtest::HostBlocks() to `sink` (an
    // IHostSink of the caller's process) in a call of its own.
    virtual int SendHostBlocks(IKestroCOMUnknown* sink) = 0;
};

class RecordsPeerProxy : public IRecordsPeer,
                         public KestroCOMProxy<RecordsPeerProxy>,
                         public KestroCOMInstanceCreator<RecordsPeerProxy> {
public:
    // Outputs take positions 2 and 3, after the two inputs, and are read only once Invoke has
    // returned.
    int ReadRecord(AString const& className, io::CBlock const& in, int& readCode, io::CBlock& written) override
    {
        KestroCOM::ProxyCall call(this, kReadRecord);
        call.Arg(0, className);
        call.Arg(1, in);
        const int r = call.Invoke();
        call.Out(2, readCode);
        call.Out(3, written);
        return r;
    }
    int WriteConnectionParameters(AString const& path) override
    {
        KestroCOM::ProxyCall call(this, kWriteConnectionParameters);
        call.Arg(0, path);
        return call.Invoke();
    }
    int PrepareResults(io::CBlock const& triples, io::CBlock& reply) override
    {
        KestroCOM::ProxyCall call(this, kPrepareResults);
        call.Arg(0, triples);
        const int r = call.Invoke();
        call.Out(1, reply);
        return r;
    }
    int GetPid(int& pid) override
    {
        KestroCOM::ProxyCall call(this, kGetPid);
        const int r = call.Invoke();
        call.Out(0, pid);
        return r;
    }
    int DumpProjectData(io::CBlock const& request) override
    {
        KestroCOM::ProxyCall call(this, kDumpProjectData);
        call.Arg(0, request);
        return call.Invoke();
    }
    int WriteResults(AString const& path, io::CBlock const& table) override
    {
        KestroCOM::ProxyCall call(this, kWriteResults);
        call.Arg(0, path);
        call.Arg(1, table);
        return call.Invoke();
    }
    int SendHostBlocks(IKestroCOMUnknown* sink) override
    {
        KestroCOM::ProxyCall call(this, kSendHostBlocks);
        call.ArgInterface(0, sink);
        return call.Invoke();
    }
};

template <class TM, class T>
class RecordsPeerStub : public IRecordsPeer, public KestroCOMStub<TM, T> {
public:
    // fn is an IRecordsPeer::Method value; any other number is answered with kErrBadArgument.
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        // The stub is a base of T, so the cast reaches the implementing class without a virtual
        // call.
        T& impl = static_cast<T&>(*this);
        KestroCOM::StubCall call(inText, inData, outText, outData);
        switch (fn) {
        case kReadRecord: {
            AString className;
            io::CBlock in, written;
            int readCode = 0;
            call.Get(0, className);
            // If the input block cannot be decoded, the call fails before the implementation runs.
            if (!call.Get(1, in))
                return call.Finish(KestroCOM::kErrBadArgument);
            const int r = impl.ReadRecord(className, in, readCode, written);
            // Outputs are packed even when the implementation returned non-zero.
            call.Put(2, readCode);
            call.Put(3, written);
            return call.Finish(r);
        }
        case kWriteConnectionParameters: {
            AString path;
            call.Get(0, path);
            return call.Finish(impl.WriteConnectionParameters(path));
        }
        case kPrepareResults: {
            io::CBlock triples, reply;
            call.Get(0, triples);
            const int r = impl.PrepareResults(triples, reply);
            call.Put(1, reply);
            return call.Finish(r);
        }
        case kGetPid: {
            int pid = 0;
            const int r = impl.GetPid(pid);
            call.Put(0, pid);
            return call.Finish(r);
        }
        case kDumpProjectData: {
            io::CBlock request;
            if (!call.Get(0, request))
                return call.Finish(KestroCOM::kErrBadArgument);
            return call.Finish(impl.DumpProjectData(request));
        }
        case kWriteResults: {
            AString path;
            io::CBlock table;
            if (!call.Get(0, path) || !call.Get(1, table))
                return call.Finish(KestroCOM::kErrBadArgument);
            return call.Finish(impl.WriteResults(path, table));
        }
        case kSendHostBlocks: {
            IKestroCOMUnknown* sink = nullptr;
            // Turns argument 0 into an interface pointer for the caller's object. The
            // implementation runs only when that succeeds, and Finish carries whichever code came
            // last.
            int r = call.GetInterface(this, 0, &sink);
            if (r == 0)
                r = impl.SendHostBlocks(sink);
            return call.Finish(r);
        }
        default:
            return call.Finish(KestroCOM::kErrBadArgument);
        }
    }
};

class RecordsPeerImpl : public RecordsPeerStub<KestroCOMMultiThreadModel, RecordsPeerImpl>,
                        public KestroCOMInstanceCreator<RecordsPeerImpl> {
public:
    int ReadRecord(AString const& className, io::CBlock const& in, int& readCode, io::CBlock& written) override
    {
        // A record's read code goes back through readCode while the call itself succeeds. Only an
        // unknown class turns the call into kErrBadArgument, and readCode then holds
        // kErrUnknownRecord.
        readCode = drtest::ReadAndWriteBack(className, in, written);
        return readCode == drtest::kErrUnknownRecord ? KestroCOM::kErrBadArgument : 0;
    }
    int WriteConnectionParameters(AString const& path) override
    {
        // The two objects live until the peer that connects to them releases
        // them (the runtime then destroys them).
        io::CBlock stubs[2];
        // Each pass creates a new object and writes its connection parameters into a stub block. A
        // creation failure returns its code before any file is written.
        for (io::CBlock& stub : stubs) {
            KestroCOMObject<RecordsPeerImpl>* object = nullptr;
            const int r = KestroCOMObject<RecordsPeerImpl>::CreateInstance(&object);
            if (r != 0)
                return r;
            object->GetCommParamsToMarshall(stub);
        }
        CQBToDesktopConnectionParameters params;
        // This process's id and the peer executable's path in the executable's directory.
        params.SetDesktopProcessID(static_cast<int>(getpid()));
        params.SetDesktopProcessPath(core::GetExeDirPath() + "dr_records_peer");
        params.SetLaunchedByQB(true);
        // The first object becomes the desktop stub and the second the background-object stub.
        params.SetDesktopStubBlock(stubs[0]);
        params.SetDesktopBackgroundObjStubBlock(stubs[1]);
        return drtest::WriteConnectionParametersFile(path, params) ? 0 : KestroCOM::kErrBadArgument;
    }
    int PrepareResults(io::CBlock const& triples, io::CBlock& reply) override
    {
        // The reply block is named "Reply", and the result of Write becomes the call's result.
        reply = io::CBlock("Reply");
        return drtest::ResultsFromTriples(triples).Write(reply);
    }
    int GetPid(int& pid) override
    {
        pid = static_cast<int>(getpid());
        return 0;
    }
    int DumpProjectData(io::CBlock const& request) override
    {
        return drtest::WriteDumpFile(request) ? 0 : KestroCOM::kErrBadArgument;
    }
    int WriteResults(AString const& path, io::CBlock const& table) override
    {
        // The results are bound to path, filled from the table and written there.
        VXSetupResults results(path);
        drtest::ResultsFromBlock(table, results);
        return results.Write() ? 0 : KestroCOM::kErrBadArgument;
    }
    int SendHostBlocks(IKestroCOMUnknown* sink) override
    {
        IHostSink* host = nullptr;
        // The sink must be non-null and expose IHostSink, or nothing is delivered.
        if (!sink || !sink->GetInterfaceForEdit(&host))
            return KestroCOM::kErrBadArgument;
        // AddRef's result seeds r, so a failed reference stops the loop before the first delivery.
        // The loop also stops at the first non-zero Deliver, and that code is returned.
        int r = sink->AddRef();
        for (const drtest::HostBlock& b : drtest::HostBlocks()) {
            if (r != 0)
                break;
            r = host->Deliver(b.kind, b.block);
        }
        // Our proxy's release destroys the caller's object.
        KestroCOM::ReleaseInstance(sink);
        return r;
    }
};

// Empty body: all proxy and stub creation comes from the base templates.
class RecordsPeerProxyStubFactory : public KestroCOMProxyStubFactory<RecordsPeerProxyStubFactory>,
                                    public KestroCOMInstanceCreator<RecordsPeerProxyStubFactory> {};
