#pragma once
// What the two host-side objects share: the factory they are registered
// under, and access to the worker thread of their thread model.
#include "KestroCOMInterfaceSupport.h"
#include "KestroCOMThreadModel.h"

// The factory of both host-side interfaces; its name is also its
// registration name.
#define QB_PROXY_FACTORY_NAME "QbProxyForDeskrelayStubFactory3"

// Result of a host-side method the object does not serve (yet).
constexpr int kQBErrNotServed = -3;

// Lets the application force the join of an object's worker thread at
// shut-down. Null when the object's stub runs another thread model.
class KestroCOMStubThreadTerminationPolicyMixin {
public:
    explicit KestroCOMStubThreadTerminationPolicyMixin(KestroCOMThreadModel* model)
        : m_pMultiThreadModel(dynamic_cast<KestroCOMMultiThreadModel*>(model))
    {
    }
    KestroCOMMultiThreadModel* GetMultiThreadModel() const { return m_pMultiThreadModel; }

private:
    KestroCOMMultiThreadModel* m_pMultiThreadModel;
};

// The stub of a host-side interface: a method id it does not serve answers
// kQBErrNotServed. An interface's own stub switch serves its ids first and
// falls back on this one.
template <class Interface, class TM, class T>
class HostSideStub : public Interface, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        KestroCOM::StubCall call(inText, inData, outText, outData);
        return call.Finish(kQBErrNotServed);
    }
};
