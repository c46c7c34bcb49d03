#pragma once
// The host-side object that serves IQBProxyForDesktop3 (interface id 1) to the desktop, and
// the client proxy of the interface.
#include "DeskrelayExport.h"
#include "HostSideObjectSupport.h"

constexpr int kQBProxyForDesktop3InterfaceID = 1;

class DESKRELAY_API IQBProxyForDesktop3 : public virtual IKestroCOMUnknown {
public:
    ~IQBProxyForDesktop3() override = default;
};

template <class TM, class T>
using QBProxyForDesktop3Stub = HostSideStub<IQBProxyForDesktop3, TM, T>;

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
