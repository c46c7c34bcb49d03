#pragma once
// Server side of a remote object: announces itself to the proxy that waits
// for it, counts the references that proxies hold and hands every message to
// its thread model.
#include <atomic>

#include "cxcore/Block.h"
#include "IConnectionUser.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOMExport.h"

class KESTROCOM_API KestroCOMStubBase : public IKestroCOMStub, public IConnectionUser {
public:
    KestroCOMStubBase();
    ~KestroCOMStubBase() override;

    int FinalConstruct() override { return 0; }
    int AddRef() override;
    int Release() override;
    int GetInstanceID() const override { return m_InstanceID; }
    int FinalRelease() override { return 0; }

    int Initialize(CommMessage* message, int connectionID) override;
    int GetStubParams(io::CBlock& block) const override;
    int SetProxyParams(io::CBlock const& block) override;
    int GetCommParamsToMarshall(io::CBlock& block) const override;

    // Until the stub-ready message is sent only the completion of the
    // connection to the creator reaches the stub itself.
    int EventHandler(CommMessage* message, int connectionID, int error) override;
    virtual int MarshallParamsToInterface(IKestroCOMUnknown** out, io::CBlock const& block);
    virtual IConnectionUser* GetThreadModelEventHandler() = 0;

    int GetRefCount() const { return m_RefCount; }
    int GetCreatorProxyInstanceID() const { return m_CreatorProxyInstanceID; }

protected:
    int m_InstanceID = -1;
    int m_CreatorProxyInstanceID = -1;
    std::atomic<int> m_RefCount{0};
    io::CBlock m_CommParamsBlock{"CommDetails"};
};
