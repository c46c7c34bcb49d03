#pragma once
// A remote test interface that tells which thread served each call, for the
// tests of the single-thread stub model. One translation unit per program
// also includes StaProbe.inc, which holds the ids and registrations.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "KestroCOM.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMThreadModel.h"

constexpr int kStaProbeInterfaceID = 21;
#define KC_STA_FACTORY_NAME "KestroCOMStaProbeProxyStubFactory"

class IStaProbe : public virtual IKestroCOMUnknown {
public:
    enum Method { kServe = 1, kNote, kGetNotes, kGetStats, kSetPeer, kClearPeer, kBounce };
    // Sleeps `sleepMs`, then hands back `token` and the serving thread's id.
    virtual int Serve(int token, int sleepMs, int& tokenOut, int& threadID) = 0;
    // One-way: records "<token>@<serving thread id>;" in this object's notes.
    virtual int Note(int token) = 0;
    virtual int GetNotes(AString& notes) = 0;
    // About the single-thread objects of the serving process: Serve, Note and
    // Bounce calls they ran, the most that ran at once, and the id of the
    // process's window thread (0 when it has none).
    virtual int GetStats(int& served, int& maxInFlight, int& windowThreadID) = 0;
    // Keeps a proxy to `peer`, a local object of the caller, for Bounce.
    virtual int SetPeer(IKestroCOMUnknown* peer) = 0;
    virtual int ClearPeer() = 0;
    // Calls the peer's Bounce(depth - 1) before answering; at depth 0 sends
    // the peer a one-way Note(noteBack) instead when noteBack is not 0. The
    // trace lists "<pid>:<thread id>:<depth>" innermost first.
    virtual int Bounce(int depth, int noteBack, AString& trace) = 0;
};

// Id of the thread that plays the window in this process (0: none).
inline std::atomic<int>& StaWindowThreadID()
{
    static std::atomic<int> id{0};
    return id;
}

class StaProbeProxy : public IStaProbe,
                      public KestroCOMProxy<StaProbeProxy>,
                      public KestroCOMInstanceCreator<StaProbeProxy> {
public:
    int Serve(int token, int sleepMs, int& tokenOut, int& threadID) override
    {
        KestroCOM::ProxyCall call(this, kServe);
        call.Arg(0, token);
        call.Arg(1, sleepMs);
        const int r = call.Invoke();
        call.Out(2, tokenOut);
        call.Out(3, threadID);
        return r;
    }
    int Note(int token) override
    {
        KestroCOM::ProxyCall call(this, kNote);
        call.Arg(0, token);
        return call.Send();
    }
    int GetNotes(AString& notes) override
    {
        KestroCOM::ProxyCall call(this, kGetNotes);
        const int r = call.Invoke();
        call.Out(0, notes);
        return r;
    }
    int GetStats(int& served, int& maxInFlight, int& windowThreadID) override
    {
        KestroCOM::ProxyCall call(this, kGetStats);
        const int r = call.Invoke();
        call.Out(0, served);
        call.Out(1, maxInFlight);
        call.Out(2, windowThreadID);
        return r;
    }
    int SetPeer(IKestroCOMUnknown* peer) override
    {
        KestroCOM::ProxyCall call(this, kSetPeer);
        call.ArgInterface(0, peer);
        return call.Invoke();
    }
    int ClearPeer() override
    {
        KestroCOM::ProxyCall call(this, kClearPeer);
        return call.Invoke();
    }
    int Bounce(int depth, int noteBack, AString& trace) override
    {
        KestroCOM::ProxyCall call(this, kBounce);
        call.Arg(0, depth);
        call.Arg(1, noteBack);
        const int r = call.Invoke();
        call.Out(2, trace);
        return r;
    }
};

template <class TM, class T>
class StaProbeStub : public IStaProbe, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        T& impl = static_cast<T&>(*this);
        KestroCOM::StubCall call(inText, inData, outText, outData);
        switch (fn) {
        case kServe: {
            int token = 0, sleepMs = 0, tokenOut = 0, tid = 0;
            call.Get(0, token);
            call.Get(1, sleepMs);
            const int r = impl.Serve(token, sleepMs, tokenOut, tid);
            call.Put(2, tokenOut);
            call.Put(3, tid);
            return call.Finish(r);
        }
        case kNote: {
            int token = 0;
            call.Get(0, token);
            return call.Finish(impl.Note(token));
        }
        case kGetNotes: {
            AString notes;
            const int r = impl.GetNotes(notes);
            call.Put(0, notes);
            return call.Finish(r);
        }
        case kGetStats: {
            int served = 0, maxInFlight = 0, window = 0;
            const int r = impl.GetStats(served, maxInFlight, window);
            call.Put(0, served);
            call.Put(1, maxInFlight);
            call.Put(2, window);
            return call.Finish(r);
        }
        case kSetPeer: {
            IKestroCOMUnknown* peer = nullptr;
            int r = call.GetInterface(this, 0, &peer);
            if (r == 0)
                r = impl.SetPeer(peer);
            return call.Finish(r);
        }
        case kClearPeer:
            return call.Finish(impl.ClearPeer());
        case kBounce: {
            int depth = 0, noteBack = 0;
            AString trace;
            call.Get(0, depth);
            call.Get(1, noteBack);
            const int r = impl.Bounce(depth, noteBack, trace);
            call.Put(2, trace);
            return call.Finish(r);
        }
        default:
            return call.Finish(KestroCOM::kErrBadArgument);
        }
    }
};

// Counters of the objects of one class in this process.
struct StaProbeStats {
    std::atomic<int> served{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int> bouncesEntered{0};
    std::atomic<int> destroyed{0};  // objects of the class destroyed
};

template <class TM>
class StaProbeImplT : public StaProbeStub<TM, StaProbeImplT<TM>>,
                      public KestroCOMInstanceCreator<StaProbeImplT<TM>> {
public:
    ~StaProbeImplT() override
    {
        ClearPeer();
        ++Stats().destroyed;
    }

    static StaProbeStats& Stats()
    {
        static StaProbeStats stats;
        return stats;
    }
    // Used by Bounce when no peer was set (the caller's own proxy).
    static std::atomic<IStaProbe*>& DefaultPeer()
    {
        static std::atomic<IStaProbe*> peer{nullptr};
        return peer;
    }

    int Serve(int token, int sleepMs, int& tokenOut, int& threadID) override
    {
        Entered scope;
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
        tokenOut = token;
        threadID = KestroCOM::CurrentThreadID();
        return 0;
    }
    int Note(int token) override
    {
        Entered scope;
        std::lock_guard<std::mutex> g(m_Lock);
        m_Notes += AString::Formatted("%d@%d;", token, KestroCOM::CurrentThreadID());
        return 0;
    }
    int GetNotes(AString& notes) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        notes = m_Notes;
        return 0;
    }
    int GetStats(int& served, int& maxInFlight, int& windowThreadID) override
    {
        StaProbeStats& st = StaProbeImplT<KestroCOMSingleThreadModel>::Stats();
        served = st.served;
        maxInFlight = st.maxInFlight;
        windowThreadID = StaWindowThreadID();
        return 0;
    }
    int SetPeer(IKestroCOMUnknown* peer) override
    {
        ClearPeer();
        IStaProbe* probe = nullptr;
        if (!peer || !peer->GetInterfaceForEdit(&probe))
            return KestroCOM::kErrBadArgument;
        const int r = peer->AddRef();
        std::lock_guard<std::mutex> g(m_Lock);
        m_Peer = probe;
        m_PeerUnknown = peer;
        return r;
    }
    int ClearPeer() override
    {
        IKestroCOMUnknown* old = nullptr;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            old = m_PeerUnknown;
            m_Peer = nullptr;
            m_PeerUnknown = nullptr;
        }
        if (old)
            KestroCOM::ReleaseInstance(old);
        return 0;
    }
    int Bounce(int depth, int noteBack, AString& trace) override
    {
        Entered scope;
        ++Stats().bouncesEntered;
        const AString mine =
            AString::Formatted("%d:%d:%d", static_cast<int>(getpid()), KestroCOM::CurrentThreadID(), depth);
        IStaProbe* peer;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            peer = m_Peer ? m_Peer : DefaultPeer().load();
        }
        if (depth <= 0) {
            trace = mine;
            return noteBack != 0 && peer ? peer->Note(noteBack) : 0;
        }
        if (!peer)
            return KestroCOM::kErrBadArgument;
        AString inner;
        const int r = peer->Bounce(depth - 1, noteBack, inner);
        trace = inner + " " + mine;
        return r;
    }

private:
    // Counts a served call and how many ran at once.
    struct Entered {
        Entered()
        {
            StaProbeStats& st = Stats();
            ++st.served;
            const int now = ++st.inFlight;
            int seen = st.maxInFlight;
            while (now > seen && !st.maxInFlight.compare_exchange_weak(seen, now)) {
            }
        }
        ~Entered() { --Stats().inFlight; }
    };

    std::mutex m_Lock;
    AString m_Notes;
    IStaProbe* m_Peer = nullptr;
    IKestroCOMUnknown* m_PeerUnknown = nullptr;
};

typedef StaProbeImplT<KestroCOMSingleThreadModel> StaProbeSTImpl;
typedef StaProbeImplT<KestroCOMMultiThreadModel> StaProbeMTImpl;

class StaProbeProxyStubFactory : public KestroCOMProxyStubFactory<StaProbeProxyStubFactory>,
                                 public KestroCOMInstanceCreator<StaProbeProxyStubFactory> {};
