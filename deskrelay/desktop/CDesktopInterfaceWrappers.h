#pragma once
// Reference-counted holders of the three desktop proxies a connector uses:
// the background object (which also carries the user-interface lock), the
// main desktop interface and one geometry interface. Each connects on first
// use through the connector's CDesktopConnectionHelper and gives back every
// reference it took when it goes.
#include "cxcore/AString.h"
#include "DeskrelayExport.h"

class CDesktopConnectionHelper;
class IDesktopBackgroundObj;
class IDesktopInterfaceForQB;
class IGeometryInterfaceForCADPlugIn;

class DESKRELAY_API CDesktopBackgroundObjWrapper {
public:
    explicit CDesktopBackgroundObjWrapper(CDesktopConnectionHelper& helper);
    virtual ~CDesktopBackgroundObjWrapper();
    CDesktopBackgroundObjWrapper(const CDesktopBackgroundObjWrapper&) = delete;
    CDesktopBackgroundObjWrapper& operator=(const CDesktopBackgroundObjWrapper&) = delete;

    void AddRef();
    // The count left after one release; 0 without a proxy.
    int ReleaseDesktopBackgroundObj();
    void ReleaseAll();
    // False when a proxy is already held or none could be made.
    bool ConnectToDesktopBgObj();
    // True with a proxy held, else connects and keeps the proxy.
    bool DesktopExists();
    // Takes one hold of the desktop's UI lock, retrying for a while (the
    // helper's wait settings); `timeoutMs` is what each request allows the
    // desktop.
    bool LockDesktopUI(unsigned int timeoutMs);
    bool UnlockDesktopUI();
    // False only when the desktop cannot be reached; a refused query counts
    // as shared, as a desktop that cannot say otherwise is taken to be.
    bool GetExclusivityMode(int& mode);

    IDesktopBackgroundObj* GetProxy() const { return m_pDesktopBgObj; }
    int GetCount() const { return m_count; }

private:
    CDesktopConnectionHelper& m_connectionHelper;
    IDesktopBackgroundObj* m_pDesktopBgObj;
    int m_count;
};

class DESKRELAY_API CDesktopInterfaceWrapper {
public:
    explicit CDesktopInterfaceWrapper(CDesktopConnectionHelper& helper);
    virtual ~CDesktopInterfaceWrapper();
    CDesktopInterfaceWrapper(const CDesktopInterfaceWrapper&) = delete;
    CDesktopInterfaceWrapper& operator=(const CDesktopInterfaceWrapper&) = delete;

    void AddRef();
    int ReleaseDesktopInterface();
    void ReleaseAll();
    bool ConnectToDesktopInterface(AString& error);
    // The held proxy, else a new connection's; null on failure.
    IDesktopInterfaceForQB* GetDesktopInterface(AString& error);

    int GetCount() const { return m_count; }

private:
    IDesktopInterfaceForQB* m_pDesktopInterface;
    CDesktopConnectionHelper& m_connectionHelper;
    int m_count;
};

class DESKRELAY_API CGeometryInterfaceWrapper {
public:
    explicit CGeometryInterfaceWrapper(CDesktopConnectionHelper& helper);
    virtual ~CGeometryInterfaceWrapper();
    CGeometryInterfaceWrapper(const CGeometryInterfaceWrapper&) = delete;
    CGeometryInterfaceWrapper& operator=(const CGeometryInterfaceWrapper&) = delete;

    void AddRef();
    void ReleaseAll();
    bool ConnectToGeometryInterface(AString& error, const AString& systemID);
    IGeometryInterfaceForCADPlugIn* GetIGeometryInterface(AString& error, const AString& systemID);

    int GetCount() const { return m_count; }

private:
    IGeometryInterfaceForCADPlugIn* m_pGeometryInterface;
    CDesktopConnectionHelper& m_connectionHelper;
    int m_count;
};
