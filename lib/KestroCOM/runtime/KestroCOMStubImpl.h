#pragma once
// The stub template every generated stub derives from: the interface id and
// factory name of the implementation T, and the thread model TM that serves
// it.
#include "KestroCOMGlobals.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMStubBase.h"
#include "KestroCOMThreadModel.h"

template <class TM, class T>
class KestroCOMStub : public KestroCOMStubBase {
public:
    KestroCOMStub()
    {
        KestroCOMGlobalsInitializer* globals = KestroCOM::GetKestroCOMGlobalsInitializer();
        IKestroCOMConfigurationManager* config = globals->GetCOMConfigurationManager();
        m_InstanceID = -1;
        if (!config || config->GetStubInstanceDefaultID(m_InstanceID, m_InterfaceID, m_FactoryInterfaceID) != 0)
            m_InstanceID = globals->GetNextUniqueID();
        m_ThreadModel.SetOwnerStub(this);
    }
    // The thread model, a member, goes first: it stops serving this stub.
    ~KestroCOMStub() override = default;

    int GetInterfaceID() const override { return m_InterfaceID; }
    AString GetFactoryInterfaceID() const override { return m_FactoryInterfaceID; }
    int SetFactoryInterfaceID(AString const& id) override
    {
        if (&id != &m_FactoryInterfaceID)
            m_FactoryInterfaceID = id;
        return 0;
    }
    IConnectionUser* GetThreadModelEventHandler() override { return &m_ThreadModel; }
    TM& GetThreadModel() { return m_ThreadModel; }

    static int m_InterfaceID;
    static AString m_FactoryInterfaceID;

protected:
    TM m_ThreadModel;
};
