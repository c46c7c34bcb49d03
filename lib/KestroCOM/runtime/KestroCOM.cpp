/*
 * Exported entry points of the runtime. Each one fetches the runtime singleton, creating it on
 * first use, and forwards its arguments to the matching method. When the singleton cannot be had,
 * it returns kErrNoRuntime instead. CoFinalize is the one call that also destroys the singleton,
 * so a later call builds a fresh runtime.
 */
#include "KestroCOM.h"

#include "cxcore/OS.h"
#include "KestroCOMHelper.h"
#include "KestroCOMThreadModel.h"

namespace KestroCOM {

int CoInitialize()
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    // Client mode is the only start mode this entry offers.
    return h ? h->CoInitialize(kStartModeClient) : kErrNoRuntime;
}

int CoFinalize()
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    if (!h)
        return kErrNoRuntime;
    // The result is taken before the singleton is destroyed, since it is gone afterwards. A
    // CoFinalize with no prior CoInitialize still destroys the singleton, after the state machine
    // has reported the misuse.
    int r = h->CoFinalize();
    KestroCOMHelper::DestroyCOMHelper();
    return r;
}

int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID, AString const& factoryName,
                     AString const& machine, AString const& exeName, AString const& version, AString const& userArgs,
                     int launchMode, AString const& exeDir)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    // The overload without a machine list forwards to the helper's own overload, which passes an
    // empty list on.
    return h ? h->CoCreateInstance(out, auth, interfaceID, factoryName, machine, exeName, version, userArgs,
                                   launchMode, exeDir)
             : kErrNoRuntime;
}

int CoCreateInstance(IKestroCOMUnknown** out, KestroAuthInfo const& auth, int interfaceID, AString const& factoryName,
                     AString const& machine, std::vector<AString> const& machines, AString const& exeName,
                     AString const& version, AString const& userArgs, int launchMode, AString const& exeDir)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->CoCreateInstance(out, auth, interfaceID, factoryName, machine, machines, exeName, version, userArgs,
                                   launchMode, exeDir)
             : kErrNoRuntime;
}

// `n` is passed on, but the initialized state drops it before the object is created.
int CreateObject(IKestroCOMUnknown** object, int interfaceID, AString const& factoryName, int n)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->CreateObject(object, interfaceID, factoryName, n) : kErrNoRuntime;
}

int ReleaseInstance(IKestroCOMUnknown* proxy)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->ReleaseInstance(proxy) : kErrNoRuntime;
}

int ReleaseStubInstance(IKestroCOMUnknown* stub, bool deleteObject)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->ReleaseStubInstance(stub, deleteObject) : kErrNoRuntime;
}

int MarshallInterfaceToBlock(io::CBlock& block, const IKestroCOMUnknown* object)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->MarshallInterfaceToBlock(block, object) : kErrNoRuntime;
}

int UnMarshallBlockToInterface(IKestroCOMUnknown** out, io::CBlock const& block)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->UnMarshallBlockToInterface(out, block) : kErrNoRuntime;
}

int WaitforCOMReturn(IKestroCOMProxy* proxy, int timeoutMs)
{
    KestroCOMHelper* h = KestroCOMHelper::GetCOMHelper();
    return h ? h->WaitforCOMReturn(proxy, timeoutMs) : kErrNoRuntime;
}

bool IsIpv4LoopbackAddress(AString const& address)
{
    // Only wraps the platform check, so the exported surface does not depend on the core library's
    // header.
    return KstrIsIpv4LoopbackAddress(address);
}

// The two pointers arrive as unsigned long because window messages carry them that way.
// ServePosted decides whether they are still valid.
int SingleThreadModelCallback(unsigned long threadModel, unsigned long message)
{
    // Only a pair that a single-thread model posted and that still waits is
    // run: a late post for a released stub is ignored.
    return KestroCOMSingleThreadModel::ServePosted(reinterpret_cast<KestroCOMThreadModel*>(threadModel),
                                                   reinterpret_cast<StubMessage*>(message));
}

} // namespace KestroCOM
