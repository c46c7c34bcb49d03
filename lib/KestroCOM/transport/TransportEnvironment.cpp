/*
 * Keeps the transport's view of its surroundings in one atomic pointer, which SetEnvironment
 * installs and Environment reads on every call, with a built-in default that reports nothing
 * configured. It also owns the single process-wide id server and the mutex that NextUniqueID holds
 * around each draw.
 */
#include "TransportEnvironment.h"

#include <atomic>

#include "cxcore/Block.h"
#include "cxcore/Sync.h"

namespace KestroCOM {
namespace Transport {

namespace {

class DefaultEnvironment : public ITransportEnvironment {
public:
    bool UseLoopbackAddress() const override { return false; }
    int GetLocalAddresses(std::vector<AString>&) const override { return kEnvNotConfigured; }
    void GetLocalSubnets(std::vector<SubnetSpec>&) const override {}
    int GetCommunicationBlock(io::CBlock&, const AString&) const override { return kEnvNotConfigured; }
    int SetDefaultCommBlock(const io::CBlock&) override { return kEnvNotConfigured; }
    bool IsService() const override { return false; }
};

ITransportEnvironment& Defaults()
{
    // Never deleted, so the defaults can still be used while statics are being destroyed.
    static ITransportEnvironment* d = new DefaultEnvironment();
    return *d;
}

std::atomic<ITransportEnvironment*> g_Environment{nullptr};

} // namespace

void SetEnvironment(ITransportEnvironment* environment)
{
    g_Environment.store(environment);
}

ITransportEnvironment& Environment()
{
    ITransportEnvironment* e = g_Environment.load();
    // A null pointer selects the defaults, whether nothing was installed yet or
    // SetEnvironment(nullptr) was called.
    return e ? *e : Defaults();
}

KestroIDServer& IDServer()
{
    // Never destroyed: ids are drawn until the last thread ends.
    static KestroIDServer* server = new KestroIDServer(500, false, nullptr);
    return *server;
}

KestroMutex& IDServerLock()
{
    static KestroMutex* lock = new KestroMutex();
    return *lock;
}

int NextUniqueID()
{
    // The guard stays held for the whole GetNextID call, so concurrent callers never receive the
    // same id.
    KestroMutexContext guard(IDServerLock());
    return IDServer().GetNextID();
}

} // namespace Transport
} // namespace KestroCOM
