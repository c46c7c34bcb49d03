#pragma once
// A test object of the test process that receives, as call arguments, the
// blocks the desktop sends through the host-side interface: its calls run on
// a runtime worker thread, as the bridge's host-side object's calls do. One
// translation unit per program also includes HostSinkService.inc.
#include <mutex>
#include <thread>
#include <vector>

#include "KestroCOM.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMObject.h"
#include "KestroCOMThreadModel.h"
#include "HostBlocks.h"

constexpr int kHostSinkInterfaceID = 52;
#define DR_HOST_SINK_FACTORY_NAME "DeskrelayHostSinkProxyStubFactory"

class IHostSink : public virtual IKestroCOMUnknown {
public:
    enum Method { kDeliver = 1 };
    // One block the desktop sends, named by its kind (drtest::HostBlock).
    virtual int Deliver(AString const& kind, io::CBlock const& block) = 0;
};

class HostSinkProxy : public IHostSink,
                      public KestroCOMProxy<HostSinkProxy>,
                      public KestroCOMInstanceCreator<HostSinkProxy> {
public:
    int Deliver(AString const& kind, io::CBlock const& block) override
    {
        KestroCOM::ProxyCall call(this, kDeliver);
        call.Arg(0, kind);
        call.Arg(1, block);
        return call.Invoke();
    }
};

template <class TM, class T>
class HostSinkStub : public IHostSink, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        KestroCOM::StubCall call(inText, inData, outText, outData);
        if (fn != kDeliver)
            return call.Finish(KestroCOM::kErrBadArgument);
        AString kind;
        io::CBlock block;
        call.Get(0, kind);
        if (!call.Get(1, block))
            return call.Finish(KestroCOM::kErrBadArgument);
        return call.Finish(static_cast<T&>(*this).Deliver(kind, block));
    }
};

// What arrived, kept beyond the object's life (the peer's release of its
// proxy destroys the object).
struct HostDelivery {
    AString kind;
    AString text;  // drtest::HostTextOf the block, made on the serving thread
    io::ReadError code;
    std::thread::id thread;
};

class HostSinkImpl : public HostSinkStub<KestroCOMMultiThreadModel, HostSinkImpl>,
                     public KestroCOMInstanceCreator<HostSinkImpl> {
public:
    static std::mutex& Lock()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<HostDelivery>& Deliveries()
    {
        static std::vector<HostDelivery> d;
        return d;
    }

    int Deliver(AString const& kind, io::CBlock const& block) override
    {
        HostDelivery d{kind, AString(), io::kNoError, std::this_thread::get_id()};
        d.text = drtest::HostTextOf(kind, block, d.code);
        if (kind == "AnalysisStatus") {
            // As the bridge hands an analysis's errors to the thread's queue.
            CVXSetupAnalysisStatus status;
            status.Read(block);
            status.AddAnalysisErrorsToMessageManager();
        }
        std::lock_guard<std::mutex> g(Lock());
        Deliveries().push_back(d);
        return 0;
    }
};

class HostSinkProxyStubFactory : public KestroCOMProxyStubFactory<HostSinkProxyStubFactory>,
                                 public KestroCOMInstanceCreator<HostSinkProxyStubFactory> {};
