/*
 * Defines the demonstration's remote interface, a client proxy that turns each method into a
 * numbered remote call, and an engine-side stub that decodes those calls and runs the real
 * methods. Proxy and stub must agree on the Method numbers and on the slot indices. Inputs and
 * outputs share one index sequence per call, so Hello sends slot 0 and gets its reply in slot 1.
 * The client creates the object by passing kDemoInterfaceID and the factory name
 * KC_DEMO_FACTORY_NAME.
 */
#pragma once
// The demonstration's remote interface: a greeting, a sum, a one-way note
// and a count of the notes; its proxy and stub also move files.
#include <unistd.h>

#include <atomic>

#include "KestroCOM.h"
#include "KestroCOMFileXfer.h"
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMThreadModel.h"

constexpr int kDemoInterfaceID = 41;
#define KC_DEMO_FACTORY_NAME "KestroCOMDemoProxyStubFactory"

class IDemoService : public virtual IKestroCOMUnknown {
public:
    // kHello is 1 and the others follow in order; reordering the list changes the numbers both
    // sides use.
    enum Method { kHello = 1, kAdd, kNote, kNoteCount, kGetPid };
    virtual int Hello(AString const& name, AString& greeting) = 0;
    virtual int Add(int a, int b, int& sum) = 0;
    virtual int Note(AString const& text) = 0;  // one-way
    virtual int NoteCount(int& count) = 0;
    virtual int GetPid(int& pid) = 0;
};

class DemoServiceProxy : public IDemoService,
                         public KestroCOMFileXferProxy,
                         public KestroCOMProxy<DemoServiceProxy>,
                         public KestroCOMInstanceCreator<DemoServiceProxy> {
public:
    int Hello(AString const& name, AString& greeting) override
    {
        // ProxyCall tags the request with the method number; arguments are set by slot, Invoke
        // makes the synchronous call, and Out reads reply slots afterwards.
        KestroCOM::ProxyCall call(this, kHello);
        call.Arg(0, name);
        const int r = call.Invoke();
        call.Out(1, greeting);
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
    int Note(AString const& text) override
    {
        KestroCOM::ProxyCall call(this, kNote);
        call.Arg(0, text);
        // Send returns without a reply, so no output slot is read; a later synchronous call is
        // what observes its effect.
        return call.Send();
    }
    int NoteCount(int& count) override
    {
        KestroCOM::ProxyCall call(this, kNoteCount);
        const int r = call.Invoke();
        call.Out(0, count);
        return r;
    }
    int GetPid(int& pid) override
    {
        KestroCOM::ProxyCall call(this, kGetPid);
        const int r = call.Invoke();
        call.Out(0, pid);
        return r;
    }
};

class DemoServiceImpl : public IDemoService,
                        public KestroCOMFileXferStub,
                        public KestroCOMStub<KestroCOMMultiThreadModel, DemoServiceImpl>,
                        public KestroCOMInstanceCreator<DemoServiceImpl> {
public:
    using KestroCOMFileXferStub::MarshallProxyCall;
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        // StubCall reads inputs from inText and inData and writes outputs to outText and outData;
        // Finish records the method's result for the reply.
        KestroCOM::StubCall call(inText, inData, outText, outData);
        switch (fn) {
        case kHello: {
            AString name, greeting;
            call.Get(0, name);
            const int r = Hello(name, greeting);
            call.Put(1, greeting);
            return call.Finish(r);
        }
        case kAdd: {
            int a = 0, b = 0, sum = 0;
            call.Get(0, a);
            call.Get(1, b);
            const int r = Add(a, b, sum);
            call.Put(2, sum);
            return call.Finish(r);
        }
        case kNote: {
            AString text;
            call.Get(0, text);
            return call.Finish(Note(text));
        }
        case kNoteCount: {
            int count = 0;
            const int r = NoteCount(count);
            call.Put(0, count);
            return call.Finish(r);
        }
        case kGetPid: {
            int pid = 0;
            const int r = GetPid(pid);
            call.Put(0, pid);
            return call.Finish(r);
        }
        default:
            // An unknown method number is answered with kErrBadArgument.
            return call.Finish(KestroCOM::kErrBadArgument);
        }
    }

    int Hello(AString const& name, AString& greeting) override
    {
        // The pid suffix shows which engine process produced the greeting.
        greeting = AString("hello, ") + name + AString::Formatted(" (from engine %d)", static_cast<int>(getpid()));
        return 0;
    }
    int Add(int a, int b, int& sum) override
    {
        sum = a + b;
        return 0;
    }
    int Note(AString const&) override
    {
        ++m_Notes;
        return 0;
    }
    int NoteCount(int& count) override
    {
        count = m_Notes;
        return 0;
    }
    int GetPid(int& pid) override
    {
        pid = static_cast<int>(getpid());
        return 0;
    }

private:
    // Atomic because the stub uses the multi-thread model, so Note may run on several threads at
    // once.
    std::atomic<int> m_Notes{0};
};

class DemoProxyStubFactory : public KestroCOMProxyStubFactory<DemoProxyStubFactory>,
                             public KestroCOMInstanceCreator<DemoProxyStubFactory> {};
