// The host layer registers its two objects with the layers below it: the
// application makes and holds them, the desktop layer hands their
// interfaces to a connected desktop and waits on the analysis completion.
#include <cstdlib>

#include "cxcore/Log.h"
#include "CDeskrelayApplication.h"
#include "HostSideAccess.h"
#include "HostSideObjectMaker.h"
#include "KestroCOM.h"
#include "KestroCOMObject.h"
#include "QBProxyForDesktop3.h"
#include "QBProxyGUIOperationsForDesktop.h"

namespace {

constexpr const char* kModule = "DeskrelayLib.dll";

template <class T>
bool MakeOne(KestroCOMObject<T>*& object)
{
    if (object)
        return true;
    if (KestroCOMObject<T>::CreateInstance(&object) != 0)
        return false;
    object->AddRef();
    return true;
}

template <class T>
void JoinWorkerOnExit(KestroCOMObject<T>* object)
{
    if (KestroCOMMultiThreadModel* m = object->GetMultiThreadModel())
        m->ForceJoinOfWorkerThreadOnExit(true);
}

bool Make(KestroCOMObject<QBProxyForDesktop3>*& host, KestroCOMObject<QBProxyGUIOperationsForDesktop>*& gui)
{
    if (!MakeOne(host) || !MakeOne(gui))
        return false;
    // A test bench wants the workers joined at exit; read when the bridge
    // starts, as its other settings are.
    if (std::getenv("TESTBENCH_RUN")) {
        JoinWorkerOnExit(host);
        JoinWorkerOnExit(gui);
    }
    return true;
}

template <class T>
void ReleaseOne(KestroCOMObject<T>*& object)
{
    KestroCOMObject<T>* released = object;
    object = nullptr;
    if (!released || KestroCOM::ReleaseStubInstance(released, false) != KestroCOM::kClosed)
        return;
    // The host may shut the bridge down from inside a call-back: the call
    // that runs it (and any other of the object) still works in the
    // object, which then goes when the last of them returns, as the runtime
    // does with a stub whose call runs while it finalises.
    KestroCOMMultiThreadModel* model = released->GetMultiThreadModel();
    if (model && model->DeleteOwnerAfterRunningCalls()) {
        VadUvazo(kModule, 1, "Host-side object %s leaves when its running call returns.\n",
                 released->GetFactoryInterfaceID().c_str());
        return;
    }
    delete released;
}

void Release(KestroCOMObject<QBProxyForDesktop3>*& host, KestroCOMObject<QBProxyGUIOperationsForDesktop>*& gui)
{
    ReleaseOne(host);
    ReleaseOne(gui);
}

bool Interfaces(IQBProxyForDesktop3*& host, IQBProxyGUIOperationsForDesktop*& gui)
{
    CDeskrelayApplication* app = GetDeskrelayApplication();
    if (!app)
        return false;
    host = app->GetQBProxyForDesktop();
    gui = app->GetQBProxyGUIOperationsForDesktop();
    return host && gui;
}

CAnalysisCompletion* AnalysisCompletion()
{
    KestroCOMObject<QBProxyForDesktop3>* object = GetQBProxyForDesktop();
    return object ? &object->GetAnalysisCompletion() : nullptr;
}

const bool g_Registered = [] {
    CHostSideObjectMaker maker;
    maker.make = &Make;
    maker.release = &Release;
    SetHostSideObjectMaker(maker);
    CHostSideAccess access;
    access.interfaces = &Interfaces;
    access.analysisCompletion = &AnalysisCompletion;
    SetHostSideAccess(access);
    return true;
}();

}  // namespace
