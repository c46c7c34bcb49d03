#pragma once
// The host-side object that serves IQBProxyForDesktop3 (interface id 1) to the desktop: its
// interface, the stub's method switch, the implementation and the client
// proxy. Every method id answers kQBErrNotServed until the interface's
// methods are added here, one case each.
#include "DeskrelayExport.h"
#include "HostSideObjectSupport.h"
#include "KestroCOMInterfaceSupport.h"

constexpr int kQBProxyForDesktop3InterfaceID = 1;

class DESKRELAY_API IQBProxyForDesktop3 : public virtual IKestroCOMUnknown {
public:
    ~IQBProxyForDesktop3() override = default;
};

template <class TM, class T>
class QBProxyForDesktop3Stub : public IQBProxyForDesktop3, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        KestroCOM::StubCall call(inText, inData, outText, outData);
        (void)fn;
        return call.Finish(kQBErrNotServed);
    }
};

class DESKRELAY_API QBProxyForDesktop3 : public QBProxyForDesktop3Stub<KestroCOMMultiThreadModel, QBProxyForDesktop3>,
                         public KestroCOMInstanceCreator<QBProxyForDesktop3>,
                         public KestroCOMStubThreadTerminationPolicyMixin {
public:
    QBProxyForDesktop3() : KestroCOMStubThreadTerminationPolicyMixin(&this->GetThreadModel()) {}
};

class DESKRELAY_API QBProxyForDesktop3Proxy : public IQBProxyForDesktop3,
                         public KestroCOMProxy<QBProxyForDesktop3Proxy>,
                         public KestroCOMInstanceCreator<QBProxyForDesktop3Proxy> {
};
