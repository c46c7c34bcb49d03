/*
 * Declares a remote test interface, a proxy and a stub for it, and a process-wide gate table that
 * pairs a blocked call with a later one. A caller's TestServiceProxy writes the arguments of each
 * call at fixed indices in a ProxyCall and then reads the outputs at the following indices. On the
 * serving side MarshallProxyCall reads the same indices, calls TestServiceImplT, puts the outputs
 * and passes the result to Finish, so proxy and stub must agree on every index. Objects also share
 * per-process statics: live and notify counters, a default Bounce peer, and the gates.
 */
#pragma once
// A remote test interface written the way every interface of the system is:
// interface, proxy, stub method switch, implementation and factory. One
// translation unit per program also includes TestService.inc, which holds the
// ids and registrations.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <mutex>
#include <thread>

#include "BinaryNumericArray.h"
#include "KestroCOM.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMThreadModel.h"

constexpr int kTestServiceInterfaceID = 7;
#define KC_TEST_FACTORY_NAME "KestroCOMTestProxyStubFactory"

class ITestService : public virtual IKestroCOMUnknown {
public:
    // The numbers are sent as the function id and run 1, 2, 3… in this order, so inserting a name
    // shifts every later number; proxy and stub must be built from the same enum.
    enum Method {
        kEcho = 1,
        kAdd,
        kEchoData,
        kNotify,
        kGetNotifications,
        kSetPeer,
        kBounce,
        kSleep,
        kGetPid,
        kNoResult,
        kClearPeer,
        kHold,
        kAwaitHeld,
        kOpenGate,
    };
    virtual int Echo(AString const& in, AString& out) = 0;
    virtual int Add(int a, int b, int& sum) = 0;
    // Returns the items of `in` under the same keys, each array reversed,
    // and the tag twice.
    virtual int EchoData(AString const& tag, BinaryDataItemBlock const& in, AString& tagOut,
                         BinaryDataItemBlock& out) = 0;
    virtual int Notify(AString const& text) = 0;  // one-way
    virtual int GetNotifications(AString& all) = 0;
    // Keeps a proxy to `peer`, a local object of the caller, for Bounce.
    virtual int SetPeer(IKestroCOMUnknown* peer) = 0;
    virtual int ClearPeer() = 0;
    // Calls the peer's Bounce(depth - 1) before answering; the trace lists
    // "<pid>:<depth>" innermost first.
    virtual int Bounce(int depth, AString& trace) = 0;
    virtual int Sleep(int ms) = 0;
    virtual int GetPid(int& pid) = 0;
    // The stub answers without a result.
    virtual int NoResult() = 0;
    // Hand-shakes between a test and a serving process: Hold marks `key` as
    // held and blocks until OpenGate(key); AwaitHeld blocks until a Hold of
    // `key` runs. Both give up with kErrTimeout after 30 s so that a broken
    // test fails instead of hanging.
    virtual int Hold(int key) = 0;
    virtual int AwaitHeld(int key) = 0;
    virtual int OpenGate(int key) = 0;
};

// The gates of this process, shared by every test object in it.
class TestGates {
public:
    // A function-local static, built once on first use, gives one gate table per process whatever
    // object calls it.
    static TestGates& Get()
    {
        static TestGates gates;
        return gates;
    }
    // If Open(key) already ran, the wait ends at once and Hold returns 0. Otherwise Hold waits up
    // to 30 s. In both cases it then erases the key from both sets, so a later Hold of the same
    // key blocks again until a new Open.
    int Hold(int key)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        m_Held.insert(key);
        // Wakes any AwaitHeld that is waiting for this key.
        m_Cv.notify_all();
        // With a predicate, wait_for returns the predicate's value, so `opened` is false only when
        // 30 s pass with no Open of this key.
        const bool opened = m_Cv.wait_for(g, std::chrono::seconds(30), [&] { return m_Open.count(key) != 0; });
        m_Held.erase(key);
        m_Open.erase(key);
        return opened ? 0 : KestroCOM::kErrTimeout;
    }
    int AwaitHeld(int key)
    {
        std::unique_lock<std::mutex> g(m_Lock);
        // Does not consume anything and returns 0 at once if the key is already held. It sees a
        // Hold only while that Hold is still waiting, because Hold erases its key when it returns.
        return m_Cv.wait_for(g, std::chrono::seconds(30), [&] { return m_Held.count(key) != 0; })
                   ? 0
                   : KestroCOM::kErrTimeout;
    }
    int Open(int key)
    {
        std::lock_guard<std::mutex> g(m_Lock);
        // The key stays open until a Hold consumes it, so an Open that comes before the Hold is
        // not lost.
        m_Open.insert(key);
        m_Cv.notify_all();
        return 0;
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Cv;
    // Sets collapse duplicates: two Opens of one key before a Hold count as one.
    std::set<int> m_Held, m_Open;
};

// Each method builds a ProxyCall for its Method number, writes inputs from index 0, calls Invoke
// for a reply and reads outputs at the next indices; the stub must use the same numbering.
class TestServiceProxy : public ITestService,
                         public KestroCOMProxy<TestServiceProxy>,
                         public KestroCOMInstanceCreator<TestServiceProxy> {
public:
    int Echo(AString const& in, AString& out) override
    {
        KestroCOM::ProxyCall call(this, kEcho);
        call.Arg(0, in);
        const int r = call.Invoke();
        call.Out(1, out);
        return r;
    }
    int Add(int a, int b, int& sum) override
    {
        KestroCOM::ProxyCall call(this, kAdd);
        call.Arg(0, a);
        call.Arg(1, b);
        const int r = call.Invoke();
        call.Out(2, sum);
        return r;
    }
    int EchoData(AString const& tag, BinaryDataItemBlock const& in, AString& tagOut, BinaryDataItemBlock& out) override
    {
        KestroCOM::ProxyCall call(this, kEchoData);
        call.Arg(0, tag);
        // The data block travels beside the indexed text arguments, so tagOut is read at index 2,
        // where the stub Puts it.
        call.InData().Copy(in);
        const int r = call.Invoke();
        call.Out(2, tagOut);
        out.Copy(call.OutData());
        return r;
    }
    int Notify(AString const& text) override
    {
        KestroCOM::ProxyCall call(this, kNotify);
        call.Arg(0, text);
        // Send, not Invoke: a one-way call that reads no reply.
        return call.Send();
    }
    int GetNotifications(AString& all) override
    {
        KestroCOM::ProxyCall call(this, kGetNotifications);
        const int r = call.Invoke();
        call.Out(0, all);
        return r;
    }
    int SetPeer(IKestroCOMUnknown* peer) override
    {
        KestroCOM::ProxyCall call(this, kSetPeer);
        // Passes a local object of the caller; the serving side turns it back into an interface
        // with GetInterface.
        call.ArgInterface(0, peer);
        return call.Invoke();
    }
    int ClearPeer() override
    {
        KestroCOM::ProxyCall call(this, kClearPeer);
        return call.Invoke();
    }
    int Bounce(int depth, AString& trace) override
    {
        KestroCOM::ProxyCall call(this, kBounce);
        call.Arg(0, depth);
        const int r = call.Invoke();
        call.Out(1, trace);
        return r;
    }
    int Sleep(int ms) override
    {
        KestroCOM::ProxyCall call(this, kSleep);
        call.Arg(0, ms);
        return call.Invoke();
    }
    int GetPid(int& pid) override
    {
        KestroCOM::ProxyCall call(this, kGetPid);
        const int r = call.Invoke();
        call.Out(0, pid);
        return r;
    }
    int NoResult() override
    {
        KestroCOM::ProxyCall call(this, kNoResult);
        return call.Invoke();
    }
    int Hold(int key) override { return KeyCall(kHold, key); }
    int AwaitHeld(int key) override { return KeyCall(kAwaitHeld, key); }
    int OpenGate(int key) override { return KeyCall(kOpenGate, key); }

private:
    // Hold, AwaitHeld and OpenGate all take one int at index 0 and return only a result. Because
    // of Invoke, a Hold blocks its caller until the serving side's Hold returns.
    int KeyCall(Method method, int key)
    {
        KestroCOM::ProxyCall call(this, method);
        call.Arg(0, key);
        return call.Invoke();
    }
};

// T is the implementation that derives from this stub, reached from `this` by static_cast.
template <class TM, class T>
class TestServiceStub : public ITestService, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        T& impl = static_cast<T&>(*this);
        KestroCOM::StubCall call(inText, inData, outText, outData);
        // `fn` is the Method number the proxy sent. Each case reads its inputs, calls the
        // implementation, Puts its outputs and hands the result to Finish.
        switch (fn) {
        case kEcho: {
            AString in, out;
            call.Get(0, in);
            const int r = impl.Echo(in, out);
            call.Put(1, out);
            return call.Finish(r);
        }
        case kAdd: {
            int a = 0, b = 0, sum = 0;
            call.Get(0, a);
            call.Get(1, b);
            const int r = impl.Add(a, b, sum);
            call.Put(2, sum);
            return call.Finish(r);
        }
        case kEchoData: {
            AString tag, tagOut;
            call.Get(0, tag);
            // The implementation reads the incoming data block and writes straight into the
            // outgoing one.
            const int r = impl.EchoData(tag, call.InData(), tagOut, call.OutData());
            call.Put(2, tagOut);
            return call.Finish(r);
        }
        case kNotify: {
            AString text;
            call.Get(0, text);
            return call.Finish(impl.Notify(text));
        }
        case kGetNotifications: {
            AString all;
            const int r = impl.GetNotifications(all);
            call.Put(0, all);
            return call.Finish(r);
        }
        case kSetPeer: {
            IKestroCOMUnknown* peer = nullptr;
            // SetPeer runs only when GetInterface produced an interface; otherwise its error code
            // goes back through Finish.
            int r = call.GetInterface(this, 0, &peer);
            if (r == 0) {
                r = impl.SetPeer(peer);
            }
            return call.Finish(r);
        }
        case kClearPeer:
            return call.Finish(impl.ClearPeer());
        case kBounce: {
            int depth = 0;
            AString trace;
            call.Get(0, depth);
            const int r = impl.Bounce(depth, trace);
            call.Put(1, trace);
            return call.Finish(r);
        }
        case kSleep: {
            int ms = 0;
            call.Get(0, ms);
            return call.Finish(impl.Sleep(ms));
        }
        case kGetPid: {
            int pid = 0;
            const int r = impl.GetPid(pid);
            call.Put(0, pid);
            return call.Finish(r);
        }
        // Skips Finish: the reply text is cleared and 0 returned, so the reply carries no result.
        case kNoResult:
            impl.NoResult();
            outText.clear();
            return 0;
        case kHold:
        case kAwaitHeld:
        case kOpenGate: {
            int key = 0;
            call.Get(0, key);
            return call.Finish(fn == kHold ? impl.Hold(key) : fn == kAwaitHeld ? impl.AwaitHeld(key) : impl.OpenGate(key));
        }
        default:
            // An unknown function number is answered with kErrBadArgument.
            return call.Finish(KestroCOM::kErrBadArgument);
        }
    }
};

// The implementation, served by a worker thread per object.
template <class TM>
class TestServiceImplT : public TestServiceStub<TM, TestServiceImplT<TM>>,
                         public KestroCOMInstanceCreator<TestServiceImplT<TM>> {
public:
    // Live rises on each construction and falls on each destruction, so a test can check that
    // objects were released.
    TestServiceImplT() { ++Live(); }
    ~TestServiceImplT() override
    {
        // Drops the peer reference taken by SetPeer.
        ClearPeer();
        --Live();
    }

    // Objects of this class alive in this process.
    static std::atomic<int>& Live()
    {
        // A static inside a class template is per instantiation, so TestServiceImpl and
        // TestServiceSTImpl keep separate counts.
        static std::atomic<int> live{0};
        return live;
    }

    // Used by Bounce when no peer was set (the caller's own proxy).
    static std::atomic<ITestService*>& DefaultPeer()
    {
        static std::atomic<ITestService*> peer{nullptr};
        return peer;
    }

    int Echo(AString const& in, AString& out) override
    {
        out = in;
        return 0;
    }
    int Add(int a, int b, int& sum) override
    {
        sum = a + b;
        return 0;
    }
    // Double arrays come back reversed, and every other item is put back under its key unchanged.
    // The result is the number of input items, not 0. Example: tag "ab" and one item [1.0, 2.0,
    // 3.0] give "abab", [3.0, 2.0, 1.0] and 1.
    int EchoData(AString const& tag, BinaryDataItemBlock const& in, AString& tagOut, BinaryDataItemBlock& out) override
    {
        tagOut = tag + tag;
        for (auto const& item : in.GetItems()) {
            // The item type is checked before the cast, because other kinds of item are not
            // numeric arrays.
            auto const* base = item.second->GetItemType() == IBinaryDataItem::kNumericArrayItem
                                   ? static_cast<BinaryNumericArrayBase const*>(item.second)
                                   : nullptr;
            if (base && base->GetNumericType() == IBinaryDataItem::kDouble) {
                auto const* doubles = static_cast<BinaryNumericArray<double> const*>(base);
                std::vector<double> v = doubles->GetElements();
                std::reverse(v.begin(), v.end());
                BinaryNumericArray<double> reversed(v.data(), static_cast<unsigned>(v.size()));
                out.PutItem(item.first, &reversed);
            } else {
                out.PutItem(item.first, item.second);
            }
        }
        return static_cast<int>(in.GetNumItems());
    }
    // Notify calls served by objects of this class in this process.
    static std::atomic<int>& NotifyCount()
    {
        static std::atomic<int> count{0};
        return count;
    }
    int Notify(AString const& text) override
    {
        // Counted before the lock, across every object of this class in the process.
        ++NotifyCount();
        std::lock_guard<std::mutex> g(m_Lock);
        // Each text gets a ';', so Notify("a") then Notify("b") gives "a;b;".
        m_Notifications += text + ";";
        return 0;
    }
    int GetNotifications(AString& all) override
    {
        std::lock_guard<std::mutex> g(m_Lock);
        all = m_Notifications;
        return 0;
    }
    // The old peer is cleared first, even when the new one is then refused for lacking
    // ITestService. The return value is AddRef's.
    int SetPeer(IKestroCOMUnknown* peer) override
    {
        ClearPeer();
        ITestService* service = nullptr;
        if (!peer || !peer->GetInterfaceForEdit(&service))
            return KestroCOM::kErrBadArgument;
        // This reference is kept until ClearPeer hands it to ReleaseInstance.
        const int r = peer->AddRef();
        std::lock_guard<std::mutex> g(m_Lock);
        m_Peer = service;
        m_PeerUnknown = peer;
        return r;
    }
    int ClearPeer() override
    {
        // The pointers are taken and nulled under the lock, but the release runs after the lock is
        // dropped, so m_Lock is not held during ReleaseInstance.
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
    // Depth 0 ends the chain; every other level calls the peer first and then appends its own
    // entry. Example: depth 2 with peers alternating between pids 10 and 20 gives "10:0 20:1
    // 10:2".
    int Bounce(int depth, AString& trace) override
    {
        const AString mine = AString::Formatted("%d:%d", static_cast<int>(getpid()), depth);
        if (depth <= 0) {
            trace = mine;
            return 0;
        }
        ITestService* peer;
        {
            std::lock_guard<std::mutex> g(m_Lock);
            // The peer is read under the lock, but the nested call runs unlocked, so a Bounce that
            // comes back into this object can take m_Lock again.
            peer = m_Peer ? m_Peer : DefaultPeer().load();
        }
        // Only depths above 0 need a peer.
        if (!peer)
            return KestroCOM::kErrBadArgument;
        AString inner;
        const int r = peer->Bounce(depth - 1, inner);
        trace = inner + " " + mine;
        return r;
    }
    int Sleep(int ms) override
    {
        // Blocks the serving thread for `ms`; a value of 0 or less returns at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    int GetPid(int& pid) override
    {
        pid = static_cast<int>(getpid());
        return 0;
    }
    int NoResult() override { return 0; }
    // The gates are process-wide, so a Hold through one object can be opened through another
    // object in the same process.
    int Hold(int key) override { return TestGates::Get().Hold(key); }
    int AwaitHeld(int key) override { return TestGates::Get().AwaitHeld(key); }
    int OpenGate(int key) override { return TestGates::Get().Open(key); }

private:
    std::mutex m_Lock;
    AString m_Notifications;
    ITestService* m_Peer = nullptr;
    IKestroCOMUnknown* m_PeerUnknown = nullptr;
};

typedef TestServiceImplT<KestroCOMMultiThreadModel> TestServiceImpl;
typedef TestServiceImplT<KestroCOMSingleThreadModel> TestServiceSTImpl;

// Has no members of its own; everything comes from its bases.
class TestServiceProxyStubFactory : public KestroCOMProxyStubFactory<TestServiceProxyStubFactory>,
                                    public KestroCOMInstanceCreator<TestServiceProxyStubFactory> {};
