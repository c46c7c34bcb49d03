#pragma once
// The host-side object that serves IQBProxyGUIOperationsForDesktop (interface id 2) to the desktop: its
// interface, the stub's method switch, the implementation and the client
// proxy. Every method id answers kQBErrNotServed until the interface's
// methods are added here, one case each.
#include "DeskrelayExport.h"
#include "HostSideObjectSupport.h"
#include "KestroCOMInterfaceSupport.h"

constexpr int kQBProxyGUIOperationsForDesktopInterfaceID = 2;

class DESKRELAY_API IQBProxyGUIOperationsForDesktop : public virtual IKestroCOMUnknown {
public:
    ~IQBProxyGUIOperationsForDesktop() override = default;
};

template <class TM, class T>
class QBProxyGUIOperationsForDesktopStub : public IQBProxyGUIOperationsForDesktop, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        KestroCOM::StubCall call(inText, inData, outText, outData);
        (void)fn;
        return call.Finish(kQBErrNotServed);
    }
};

class DESKRELAY_API QBProxyGUIOperationsForDesktop : public QBProxyGUIOperationsForDesktopStub<KestroCOMMultiThreadModel, QBProxyGUIOperationsForDesktop>,
                         public KestroCOMInstanceCreator<QBProxyGUIOperationsForDesktop>,
                         public KestroCOMStubThreadTerminationPolicyMixin {
public:
    QBProxyGUIOperationsForDesktop() : KestroCOMStubThreadTerminationPolicyMixin(&this->GetThreadModel()) {}
};

class DESKRELAY_API QBProxyGUIOperationsForDeskrelay : public IQBProxyGUIOperationsForDesktop,
                         public KestroCOMProxy<QBProxyGUIOperationsForDeskrelay>,
                         public KestroCOMInstanceCreator<QBProxyGUIOperationsForDeskrelay> {
};
