#pragma once
// Building blocks of the code written for each remote interface: the proxy
// side of one method call (ProxyCall), the stub side (StubCall) and the
// definitions and registrations of a factory, a proxy and a stub
// (KESTROCOM_FACTORY, KESTROCOM_PROXY, KESTROCOM_STUB).
//
// A proxy method:
//     int MyProxy::Add(int a, int b, int& sum) {
//         KestroCOM::ProxyCall call(this, kAdd);
//         call.Arg(0, a); call.Arg(1, b);
//         int r = call.Invoke();
//         call.Out(2, sum);
//         return r;
//     }
// A stub method switch:
//     KestroCOM::StubCall call(inText, inData, outText, outData);
//     switch (fn) {
//     case kAdd: {
//         int a = 0, b = 0, s = 0;
//         call.Get(0, a); call.Get(1, b);
//         const int r = impl.Add(a, b, s);
//         call.Put(2, s);
//         return call.Finish(r);
//     }
//     }
//     return call.Finish(KestroCOM::kErrBadArgument);
// tests/TestService.h describes a whole interface this way.
#include <ios>

#include "cxcore/AString.h"
#include "cxcore/Block.h"
#include "BinaryDataItem.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMInstanceCreator.h"
#include "KestroCOMProxyBase.h"
#include "KestroCOMProxyImpl.h"
#include "KestroCOMProxyStubFactoryImpl.h"
#include "KestroCOMStubBase.h"
#include "KestroCOMStubImpl.h"

namespace KestroCOM {

// How arguments are keyed: by 0-based position for both directions ("0",
// "1", ...), or by 1-based position with "p" for in- and "r" for out-values.
enum class ArgKeyStyle { kZeroBased, kPrefixedOneBased };

KESTROCOM_API AString ArgKey(ArgKeyStyle style, int position, bool out);

// One call of a proxy method: marks the proxy in use for its lifetime,
// packs the in-arguments, sends, and reads the out-arguments.
class KESTROCOM_API ProxyCall {
public:
    ProxyCall(KestroCOMProxyBase* proxy, unsigned methodID, ArgKeyStyle style = ArgKeyStyle::kZeroBased);
    ~ProxyCall();
    ProxyCall(const ProxyCall&) = delete;
    ProxyCall& operator=(const ProxyCall&) = delete;

    void Arg(int position, int value);
    void Arg(int position, bool value);
    void Arg(int position, AString const& value);
    void Arg(int position, const char* value) { Arg(position, AString(value)); }
    void Arg(int position, double value);
    // A block travels as its packed text.
    void Arg(int position, io::CBlock const& value);
    // A local object (a stub of this process) travels as its reference;
    // false (and the call then returns 1) when it is none.
    bool ArgInterface(int position, IKestroCOMUnknown* localObject);
    BinaryDataItemBlock& InData() { return m_InData; }

    // Synchronous call (kind 3): the remote result, or the transport's code;
    // 1 when the reply carried no result (see SetMissingResult).
    int Invoke();
    // What Invoke returns for a reply without a result (some interfaces
    // count a missing result as success).
    void SetMissingResult(int result) { m_MissingResult = result; }
    // Whether the last Invoke's reply carried a result; interfaces that must
    // not take out-values from an incomplete reply ask this first.
    bool HasResult() const { return m_bHasResult; }
    // One-way call (kind 4, message id 0): 0 or the send's code.
    int Send();

    bool Out(int position, int& value) const;
    bool Out(int position, bool& value) const;
    bool Out(int position, AString& value) const;
    bool Out(int position, double& value) const;
    bool Out(int position, io::CBlock& value) const;
    BinaryDataItemBlock& OutData() { return m_OutData; }

private:
    KestroCOMProxyBase* m_Proxy;
    unsigned m_MethodID;
    ArgKeyStyle m_Style;
    io::CBlock m_In{"KestroCOM"};
    io::CBlock m_Out{"KestroCOM"};
    BinaryDataItemBlock m_InData;
    BinaryDataItemBlock m_OutData;
    bool m_bBadArgument = false;
    int m_MissingResult = kErrNoResult;
    bool m_bHasResult = false;
};

// One call as a stub serves it: reads the in-arguments and writes the
// reply.
class KESTROCOM_API StubCall {
public:
    StubCall(AString const& inText, BinaryDataItemBlock const& inData, AString& outText, BinaryDataItemBlock& outData,
             ArgKeyStyle style = ArgKeyStyle::kZeroBased);

    bool Get(int position, int& value) const;
    bool Get(int position, bool& value) const;
    bool Get(int position, AString& value) const;
    bool Get(int position, double& value) const;
    bool Get(int position, io::CBlock& value) const;
    // Connects a proxy to the object reference at `position`; 0 or the
    // connection's code.
    int GetInterface(KestroCOMStubBase* stub, int position, IKestroCOMUnknown** out) const;
    BinaryDataItemBlock const& InData() const { return m_InData; }
    BinaryDataItemBlock& OutData() { return m_OutData; }

    void Put(int position, int value);
    void Put(int position, bool value);
    void Put(int position, AString const& value);
    void Put(int position, double value);
    void Put(int position, io::CBlock const& value);

    // Writes the result after the out-values and packs the reply; returns
    // `result`.
    int Finish(int result);

private:
    ArgKeyStyle m_Style;
    io::CBlock m_In{"KestroCOM"};
    io::CBlock m_Out{"KestroCOM"};
    BinaryDataItemBlock const& m_InData;
    AString& m_OutText;
    BinaryDataItemBlock& m_OutData;
    bool m_bHasOutValues = false;
};

} // namespace KestroCOM

// Defines factory F's name and registers F by that name at load.
#define KESTROCOM_FACTORY(F, name)                                                                      \
    template <> AString KestroCOMProxyStubFactory<F>::m_FactoryInterfaceID = name;                     \
    static const int kestrocom_register_factory_##F =                                                  \
        (KestroCOM::GetKestroCOMGlobalsInitializer()->SetFactoryCreator(name,                          \
                                                                         &KestroCOMInstanceCreator<F>::CreateInstance), \
         0);

// Defines proxy P's interface id and factory name and enters P in factory F.
#define KESTROCOM_PROXY(F, P, interfaceID, name)                                                        \
    template <> int KestroCOMProxy<P>::m_InterfaceID = interfaceID;                                    \
    template <> AString KestroCOMProxy<P>::m_FactoryInterfaceID = name;                                \
    static const int kestrocom_register_proxy_##P =                                                    \
        (KestroCOMProxyStubFactory<F>::GetProxyCreatorMap()[interfaceID] = &KestroCOMInstanceCreator<P>::CreateInstance, 0);

// Defines the ids of implementation T served with thread model TM and
// enters T as the stub of the interface in factory F.
#define KESTROCOM_STUB(F, TM, T, interfaceID, name)                                                     \
    template <> int KestroCOMStub<TM, T>::m_InterfaceID = interfaceID;                                 \
    template <> AString KestroCOMStub<TM, T>::m_FactoryInterfaceID = name;                             \
    static const int kestrocom_register_stub_##T =                                                     \
        (KestroCOMProxyStubFactory<F>::GetStubCreatorMap()[interfaceID] = &KestroCOMInstanceCreator<T>::CreateInstance, 0);
