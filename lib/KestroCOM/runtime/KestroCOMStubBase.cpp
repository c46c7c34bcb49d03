/*
 * Server-side lifetime and setup of a remote object's stub: its reference count, the parameter
 * blocks it exchanges with the proxy that created it, and its hand-off to a thread model. A stub
 * with a creator first registers itself for that creator's connection. The connection event
 * reaches EventHandler, which runs Initialize to send the creator a stub-ready message and move
 * the stub's registration to its thread model. A stub with no creator id is registered with the
 * thread model at once. Release ends the stub through FinalRelease and drops its registration.
 */
#include "KestroCOMStubBase.h"

#include <unistd.h>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "BinaryDataItem.h"
#include "KestroCOMHelper.h"
#include "KestroCOMThreadModel.h"

namespace {
// Null when no helper exists yet; PeekCOMHelper is used here, while MarshallParamsToInterface uses
// GetCOMHelper.
IInterProcessCommunicationManager* Router()
{
    KestroCOMHelper* helper = KestroCOMHelper::PeekCOMHelper();
    return helper ? helper->GetCommunicationManager() : nullptr;
}
}

// Defaults of the stub interface: generated stubs override the data-item form.
int IKestroCOMStub::MarshallProxyCall(unsigned functionID, AString& outText, AString const& inText)
{
    // Reached when a stub overrides neither overload, since the data-item form forwards here;
    // after the assertion it still returns 0.
    VadUvazo(1, "Warning: IKestroCOMStub base class MarshallProxyCall (old overload) called.\n");
    KES_ASSERT_IMPL("false");
    return 0;
}

int IKestroCOMStub::MarshallProxyCall(unsigned functionID, AString& outText, BinaryDataItemBlock& outData,
                                      AString const& inText, BinaryDataItemBlock const& inData)
{
    VadUvazo(5, "Info: IKestroCOMStub forwarding new MarshallProxyCall overload to old MarshallProxyCall overload.\n");
    return MarshallProxyCall(functionID, outText, inText);
}

KestroCOMStubBase::KestroCOMStubBase() = default;
KestroCOMStubBase::~KestroCOMStubBase() = default;

int KestroCOMStubBase::AddRef()
{
    const int count = ++m_RefCount;
    VADUVAZO_IF_ON(3, "*Info: Addref called on Stub for factoryID %s, InterfaceID %d, instanceId %d. Ref Count now is %d.\n",
             GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID, count);
    return 0;
}

int KestroCOMStubBase::Release()
{
    // The stub closes only at exactly 0 or, past misuse, below -9. Counts -1 to -9 log the error
    // and return 0 with the stub kept. Example: a count of 1 drops to 0, so FinalRelease runs and
    // kClosed is returned; a count of 2 drops to 1 and 0 is returned.
    const int count = --m_RefCount;
    if (count < 0) {
        VadUvazo(1, "*Error: KestroCOMStubBase Release error: Invalid ref count.\n");
        KES_ASSERT_IMPL("m_RefCount >= 0");
    }
    VADUVAZO_IF_ON(3, "*Info: Stub for factoryID %s, InterfaceID %d, instanceId %d received ReleaseInstance. Refcount is %d .\n",
             GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID, count);
    if (count < -9) {
        VadUvazo(1, "*Error: KestroCOMStubBase Release ref count was excessively low. Releasing stub.\n");
    } else if (count != 0) {
        return 0;
    }
    // FinalRelease runs before the registration is dropped. The factory's ReleaseStub erases and
    // deletes a stub only on the kClosed result.
    FinalRelease();
    if (IInterProcessCommunicationManager* router = Router())
        router->UnRegisterEventHandler(m_InstanceID, 3);
    return KestroCOM::kClosed;
}

int KestroCOMStubBase::EventHandler(CommMessage* message, int connectionID, int error)
{
    // The creator could not be reached. The message is freed here, Initialize is not run, and the
    // result is still 0.
    if (error != 0) {
        if (message) {
            message->FreePayload();
            delete message;
        }
        VADUVAZO_IF_ON(1, "*Error: Stub for factoryID %s, InterfaceID %d, instanceId %d could not connect to its creator (error %d).\n",
                 GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID, error);
        return 0;
    }
    return Initialize(message, connectionID);
}

int KestroCOMStubBase::Initialize(CommMessage* message, int connectionID)
{
    VADUVAZO_IF_ON(1, "*Info: Stub for factoryID %s, InterfaceID %d, instanceId %d is being Initialized.\n",
             GetFactoryInterfaceID().c_str(), GetInterfaceID(), m_InstanceID);
    // Fails before the reference count or any registration is touched.
    if (connectionID == id::invalidID)
        return KestroCOM::kErrTransport;
    // The connection event is expected to carry no message; one that does is freed, and setup goes
    // on.
    if (message) {
        VadUvazo(1, "*Error: KestroCOMStubBase Initialize error: Invalid message.\n");
        KES_ASSERT_IMPL("message == NULL");
        message->FreePayload();
        delete message;
    }
    // Only asserted: the ready message is still built and sent to this id.
    if (m_CreatorProxyInstanceID == id::invalidID) {
        VadUvazo(1, "*Error: KestroCOMStubBase Initialize error: Invalid instance ID.\n");
        KES_ASSERT_IMPL("m_CreatorProxyInstanceID != id::invalidID");
    }
    IInterProcessCommunicationManager* router = Router();
    if (!router)
        return KestroCOM::kErrTransport;

    // The payload is the stub's Marshall block inside a "KestroCOM" block, serialized as text. The
    // length excludes the NUL written after the bytes.
    io::CBlock ready("KestroCOM");
    GetStubParams(ready);
    const std::string text = ready.Pack().Serialize(i18n::kByteText);
    CommMessage m;
    m.senderInstanceID = m_InstanceID;
    m.targetInstanceID = m_CreatorProxyInstanceID;
    m.functionID = KestroCOM::kFnStubReady;
    m.kind = KestroCOM::kKindFramework;
    m.length = static_cast<uint32_t>(text.size());
    m.payload = KestroCOM::AllocatePayload(text.size() + 1);
    if (!m.payload)
        return KestroCOM::kErrTransport;
    std::copy(text.begin(), text.end(), m.payload);
    m.payload[text.size()] = '\0';

    // Served by the thread model from here on; registered before the ready
    // message leaves so that the creator's first call finds it.
    AddRef();
    if (auto* model = dynamic_cast<KestroCOMThreadModel*>(GetThreadModelEventHandler()))
        model->AddConnectionReference(connectionID);
    // Replaces the registration made with 0 in SetProxyParams. After this, the stub's own
    // EventHandler, which would run Initialize again, no longer handles this instance.
    router->UnRegisterEventHandler(m_InstanceID, 3);
    router->RegisterEventHandler(m_InstanceID, GetThreadModelEventHandler(), 1);
    router->ReportConnectionInUse(connectionID, m_InstanceID);
    const int r = router->SendCommMessage(&m, connectionID);
    // The payload allocated above is freed whatever the send returns, and the send's code becomes
    // the result.
    m.FreePayload();
    return r;
}

int KestroCOMStubBase::GetStubParams(io::CBlock& block) const
{
    io::CBlock m("Marshall");
    m.AddInt("InstanceID", m_InstanceID);
    m.AddInt("ProcID", static_cast<int64_t>(getpid()));
    block.AddBlock(std::move(m));
    return 0;
}

int KestroCOMStubBase::GetCommParamsToMarshall(io::CBlock& block) const
{
    // Writes the keys that SetProxyParams and MarshallParamsToInterface read: CommDetails, and the
    // Marshall block's InstanceID, InterfaceID and FactoryIntID.
    io::CBlock details = m_CommParamsBlock;
    details.SetName("CommDetails");
    block.AddBlock(std::move(details));
    io::CBlock m("Marshall");
    m.AddInt("InstanceID", m_InstanceID);
    m.AddInt("ProcID", static_cast<int64_t>(getpid()));
    m.AddInt("InterfaceID", GetInterfaceID());
    m.AddText("FactoryIntID", GetFactoryInterfaceID());
    block.AddBlock(std::move(m));
    return 0;
}

int KestroCOMStubBase::SetProxyParams(io::CBlock const& block)
{
    if (const io::CBlock* details = block.FindBlock("CommDetails")) {
        m_CommParamsBlock = *details;
        m_CommParamsBlock.SetName("CommDetails");
    }
    const io::CBlock* m = block.FindBlock("Marshall");
    // A missing Marshall block leaves the id invalid, so the early return below covers it and m is
    // never dereferenced while null.
    m_CreatorProxyInstanceID = m ? m->GetInt("InstanceID", id::invalidID) : id::invalidID;
    IInterProcessCommunicationManager* router = Router();
    if (m_CreatorProxyInstanceID == id::invalidID) {
        // A local object: nobody waits for a ready message.
        if (router)
            router->RegisterEventHandler(m_InstanceID, GetThreadModelEventHandler(), 1);
        return 0;
    }
    const int interfaceID = m->GetInt("InterfaceID", id::invalidID);
    const AString factoryInterfaceID = m->GetText("FactoryIntID");
    // Mismatches are logged and asserted but stop nothing: the stub still registers and returns 0.
    if (GetInterfaceID() != interfaceID) {
        VadUvazo(1, "*Error: KestroCOMStubBase SetProxyParams error: Interface ID mismatch: %d and %d.\n",
                 GetInterfaceID(), interfaceID);
        KES_ASSERT_IMPL("GetInterfaceID() == interfaceID");
    }
    if (GetFactoryInterfaceID() != factoryInterfaceID) {
        VADUVAZO_IF_ON(1, "*Error: KestroCOMStubBase SetProxyParams error: Factory interface ID mismatch: %s and %s.\n",
                 GetFactoryInterfaceID().c_str(), factoryInterfaceID.c_str());
        KES_ASSERT_IMPL("GetFactoryInterfaceID() == factoryInterfaceID");
    }
    // Registers the stub itself with 0, so its creator's connection event reaches EventHandler and
    // then Initialize.
    if (router)
        router->RegisterEventHandler(m_InstanceID, this, 0);
    return 0;
}

int KestroCOMStubBase::MarshallParamsToInterface(IKestroCOMUnknown** out, io::CBlock const& block)
{
    const io::CBlock* m = block.FindBlock("Marshall");
    // Without a Marshall block, CoConnectToInstance gets an invalid interface id and an empty
    // factory name as they are.
    const int interfaceID = m ? m->GetInt("InterfaceID", id::invalidID) : id::invalidID;
    const AString factoryName = m ? m->GetText("FactoryIntID") : AString();
    KestroCOMHelper* helper = KestroCOMHelper::GetCOMHelper();
    if (!helper)
        return KestroCOM::kErrNoRuntime;
    return helper->CoConnectToInstance(out, interfaceID, factoryName, block, false);
}
