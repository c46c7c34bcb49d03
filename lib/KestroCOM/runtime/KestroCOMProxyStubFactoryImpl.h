#pragma once
// The factory template: per interface id a creator for the proxy and one for
// the stub, and the proxies and stubs this factory instance made.
#include <map>
#include <vector>

#include "cxcore/Assert.h"
#include "cxcore/Log.h"
#include "cxcore/Sync.h"
#include "IKestroCOMUnknown.h"
#include "KestroCOMExport.h"
#include "KestroCOMGlobals.h"
#include "KestroCOMStubBase.h"
#include "KestroCOMThreadModel.h"

typedef int (*KestroCOMObjectCreator)(IKestroCOMUnknown** pUnk);

// Exported: a program enters its own stub creators into the creator maps of a
// factory this library instantiates too, so each map is one per process.
template <class F>
class KESTROCOM_API KestroCOMProxyStubFactory : public IKestroCOMProxyStubFactory {
public:
    typedef std::map<int, KestroCOMObjectCreator> CreatorMap;

    KestroCOMProxyStubFactory() : m_InstanceID(KestroCOM::GetKestroCOMGlobalsInitializer()->GetNextUniqueID()) {}
    ~KestroCOMProxyStubFactory() override
    {
        if (!m_ProxyMap.empty()) {
            VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyStubFactory template destructor: Proxy map not empty, %d entries.\n",
                     static_cast<int>(m_ProxyMap.size()));
            KES_ASSERT_IMPL("m_ProxyMap.size() == 0");
        }
        if (!m_StubMap.empty()) {
            VADUVAZO_IF_ON(1, "*Warning: KestroCOMProxyStubFactory template destructor: Stub map not empty, %d entries.\n",
                     static_cast<int>(m_StubMap.size()));
            KES_ASSERT_IMPL("m_StubMap.size() == 0");
        }
    }

    static CreatorMap& GetProxyCreatorMap()
    {
        static CreatorMap m_ProxyCreatorMap;
        return m_ProxyCreatorMap;
    }
    static CreatorMap& GetStubCreatorMap()
    {
        static CreatorMap m_StubCreatorMap;
        return m_StubCreatorMap;
    }

    int FinalConstruct() override { return 0; }
    int AddRef() override { return 0; }
    int Release() override { return m_ProxyMap.empty() && m_StubMap.empty() ? KestroCOM::kClosed : 0; }
    int GetInstanceID() const override { return m_InstanceID; }
    int GetInterfaceID() const override { return id::invalidID; }
    AString GetFactoryInterfaceID() const override { return m_FactoryInterfaceID; }

    // Releases every stub, then every proxy. A stub whose call is still
    // running is left to that call, which deletes it when it returns. A
    // proxy that is still inside
    // one of its methods cannot go now: it stays (released when its method
    // ends) and the result is 1.
    int FinalRelease() override
    {
        while (!m_StubMap.empty()) {
            const int key = m_StubMap.begin()->first;
            IKestroCOMStub* stub = m_StubMap.begin()->second;
            IKestroCOMUnknown* unk = stub;
            // Each reference still held is released exactly once. A stub that
            // nobody holds (count 0) is taken once and let go once, so that
            // it leaves through its own release without its count ever
            // going below 0.
            int references = 64;  // a stub of unknown kind: leaves at 0, or below -9 at worst
            auto* base = dynamic_cast<KestroCOMStubBase*>(stub);
            auto* model = base ? dynamic_cast<KestroCOMThreadModel*>(base->GetThreadModelEventHandler()) : nullptr;
            if (model && model->DeleteOwnerAfterRunningCalls()) {
                // Deleted now, it would leave its serving thread inside freed
                // memory: that call deletes it when it returns.
                VadUvazo(3, "*Info: KestroCOMProxyStubFactory template FinalRelease: stub %d leaves when its running call returns.\n", key);
                m_StubMap.erase(key);
                continue;
            }
            if (base) {
                references = base->GetRefCount();
                if (references <= 0) {
                    unk->AddRef();
                    references = 1;
                }
            }
            for (int i = 0; i < references && m_StubMap.count(key); ++i)
                ReleaseStub(unk, true);
            if (m_StubMap.count(key)) {
                VadUvazo(1, "*Warning: KestroCOMProxyStubFactory template FinalRelease: stub %d did not leave.\n", key);
                m_StubMap.erase(key);
            }
        }
        int result = 0;
        std::vector<IKestroCOMProxy*> proxies;
        for (auto const& p : m_ProxyMap)
            proxies.push_back(p.second);
        for (IKestroCOMProxy* proxy : proxies)
            if (ReleaseProxy(proxy) != 0 || IsProxyStillHeld(proxy))
                result = 1;
        return result;
    }

    int CreateProxy(IKestroCOMUnknown** pUnk, int interfaceID, io::CBlock const& block) override
    {
        auto it = GetProxyCreatorMap().find(interfaceID);
        if (it == GetProxyCreatorMap().end())
            return KestroCOM::kErrNotProxy;
        int r = it->second(pUnk);
        if (r != 0)
            return r;
        IKestroCOMProxy* proxy = nullptr;
        if (!(*pUnk)->GetInterfaceForEdit(&proxy)) {
            delete *pUnk;
            *pUnk = nullptr;
            return KestroCOM::kErrNotProxy;
        }
        r = proxy->SetStubParams(block);
        if (r != 0) {
            delete *pUnk;
            *pUnk = nullptr;
            return r;
        }
        m_ProxyMap[proxy->GetInstanceID()] = proxy;
        return 0;
    }

    int CreateStub(IKestroCOMUnknown** pUnk, int interfaceID, io::CBlock const& block) override
    {
        if (!*pUnk) {
            auto it = GetStubCreatorMap().find(interfaceID);
            if (it == GetStubCreatorMap().end())
                return KestroCOM::kErrNotStub;
            int r = it->second(pUnk);
            if (r != 0)
                return r;
            if (!*pUnk)
                return 0;
        }
        IKestroCOMStub* stub = nullptr;
        if (!(*pUnk)->GetInterfaceForEdit(&stub)) {
            delete *pUnk;
            *pUnk = nullptr;
            return KestroCOM::kErrNotStub;
        }
        int r = stub->SetProxyParams(block);
        if (r != 0) {
            delete *pUnk;
            *pUnk = nullptr;
            return r;
        }
        m_StubMap[stub->GetInstanceID()] = stub;
        return 0;
    }

    int ReleaseProxy(IKestroCOMUnknown* unk) override
    {
        if (!unk)
            return KestroCOM::kErrBadArgument;
        const int ret = unk->Release();
        if (ret != KestroCOM::kClosed) {
            VadUvazo(1, "*Warning: KestroCOMProxyStubFactory template ReleaseProxy: Unexpected result %d.\n", ret);
            KES_ASSERT_IMPL("ret == KES_CLOSE");
            return ret;
        }
        auto iter = m_ProxyMap.find(unk->GetInstanceID());
        if (iter == m_ProxyMap.end()) {
            VadUvazo(1, "*Warning: KestroCOMProxyStubFactory template ReleaseProxy: Proxy not found.\n");
            KES_ASSERT_IMPL("iter != m_ProxyMap.end()");
            return 0;
        }
        m_ProxyMap.erase(iter);
        delete unk;
        return 0;
    }

    int ReleaseStub(IKestroCOMUnknown* unk, bool deleteObject) override
    {
        if (!unk)
            return KestroCOM::kErrBadArgument;
        const int ret = unk->Release();
        if (ret != KestroCOM::kClosed)
            return ret;
        auto iter = m_StubMap.find(unk->GetInstanceID());
        if (iter == m_StubMap.end()) {
            VadUvazo(1, "*Warning: KestroCOMProxyStubFactory template ReleaseStub: Stub not found.\n");
            KES_ASSERT_IMPL("iter != m_StubMap.end()");
        } else {
            m_StubMap.erase(iter);
        }
        if (deleteObject)
            delete unk;
        return ret;
    }

    size_t GetProxyCount() const { return m_ProxyMap.size(); }
    size_t GetStubCount() const { return m_StubMap.size(); }

    static AString m_FactoryInterfaceID;

protected:
    bool IsProxyStillHeld(IKestroCOMProxy* proxy) const
    {
        for (auto const& p : m_ProxyMap)
            if (p.second == proxy)
                return true;
        return false;
    }

    int m_InstanceID;
    std::map<int, IKestroCOMProxy*> m_ProxyMap;
    std::map<int, IKestroCOMStub*> m_StubMap;
};
