#pragma once
// The host-side object that serves IQBProxyGUIOperationsForDesktop
// (interface id 2) to the desktop, and the client proxy of the interface.
#include "DeskrelayExport.h"
#include "HostSideObjectSupport.h"

constexpr int kQBProxyGUIOperationsForDesktopInterfaceID = 2;

class DESKRELAY_API IQBProxyGUIOperationsForDesktop : public virtual IKestroCOMUnknown {
public:
    ~IQBProxyGUIOperationsForDesktop() override = default;
};

template <class TM, class T>
using QBProxyGUIOperationsForDesktopStub = HostSideStub<IQBProxyGUIOperationsForDesktop, TM, T>;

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
