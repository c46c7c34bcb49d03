#pragma once
// The proxy template every generated proxy P derives from: the interface id
// and factory name of P, and the proxy's callback event.
#include <atomic>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "KestroCOMProxyBase.h"

template <class P>
class KestroCOMProxy : public KestroCOMProxyBase {
public:
    KestroCOMProxy()
    {
        m_CallbackEvent = KstrCreateEvent(false, false);
        if (m_CallbackEvent == INVALID_HANDLE) {
            VadUvazo(1, "*Error: KestroCOMProxy template constructor: Error creating callback event.\n");
            KES_ASSERT_IMPL("m_CallbackEvent !=INVALID_HANDLE");
        }
    }
    ~KestroCOMProxy() override
    {
        const int h = m_CallbackEvent.exchange(0);
        if (h != 0 && h != INVALID_HANDLE)
            KstrCloseHandle(h);
    }

    int GetInterfaceID() const override { return m_InterfaceID; }
    AString GetFactoryInterfaceID() const override { return m_FactoryInterfaceID; }
    // Changes the factory name of every proxy of P.
    int SetFactoryInterfaceID(AString const& id) override
    {
        if (&id != &m_FactoryInterfaceID)
            m_FactoryInterfaceID = id;
        return 0;
    }

    int SetProxyCallbackEvent() override
    {
        m_bCallbackSignalled = true;
        const int h = m_CallbackEvent;
        if (h != 0 && h != INVALID_HANDLE)
            KstrSetEvent(h);
        NotifyWaiters();
        return 0;
    }
    int ResetProxyCallbackEvent() override
    {
        const int h = m_CallbackEvent;
        if (h != 0 && h != INVALID_HANDLE)
            KstrResetEvent(h);
        return 0;
    }
    // A thread that waits for one of this proxy's replies waits for that
    // reply alone; any other waiter waits for the event.
    int WaitForProxyCallbackEvent(int timeoutMs) override
    {
        if (IsAwaitingReplyOnThisThread())
            return WaitForOwnReply(timeoutMs);
        int r;
        do {
            r = KstrWaitForSingleObject(m_CallbackEvent, timeoutMs);
            if (r != KSTR_WAIT_OBJECT_0)
                break;  // timed out, or the wait itself failed
        } while (!m_bCallbackSignalled);
        m_bCallbackSignalled = false;
        return r;
    }
    int CloseProxyCallbackEvent() override
    {
        const int h = m_CallbackEvent.exchange(0);
        if (h == 0) {
            VadUvazo(1, "*Warning: KestroCOMProxy CloseProxyCallbackEvent() attempt to close NULL event handle.\n");
            return 1;
        }
        if (h != INVALID_HANDLE)
            KstrCloseHandle(h);
        return 1;
    }

    static int m_InterfaceID;
    static AString m_FactoryInterfaceID;

protected:
    std::atomic<bool> m_bCallbackSignalled{false};
    std::atomic<int> m_CallbackEvent{0};
};
