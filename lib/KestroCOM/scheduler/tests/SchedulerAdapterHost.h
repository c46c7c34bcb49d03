#pragma once
// A launch daemon's scheduler-adapter object (interface 2): every call goes
// to one ISchedulerAdapter, normally SchedulerAdapter::Instance(). The
// adapter's result becomes the status; the call itself returns 0, so the
// client keeps the scheduler's code apart from the transport's.
//
// The adapter takes no lock and its calls must not overlap: the daemon
// creates one object of this class, and the multi-thread model serves that
// one stub on one worker thread, one call after the other.
#include "ISchedulerAdapter.h"
#include "../../tests/DaemonStubs.h"

namespace kcsched {

struct SchedulerAdapterHostSettings {
    ISchedulerAdapter* adapter = nullptr;  // set before the object is created
    bool serviceMode = false;              // passed to every initialisation
    AString platform = "Linux";            // the fourth information text
};

inline SchedulerAdapterHostSettings& HostSettings()
{
    static SchedulerAdapterHostSettings s;
    return s;
}

template <class TM>
class SchedulerAdapterHostT : public KestroCOMSchedulerAdapterStub<TM, SchedulerAdapterHostT<TM>>,
                              public KestroCOMInstanceCreator<SchedulerAdapterHostT<TM>> {
public:
    int InitializeScheduler(int& status, AString& error, AString const& name) override
    {
        status = A().InitializeScheduler(error, name, AString(), HostSettings().serviceMode);
        return 0;
    }
    int InitializeSchedulerAsUser(int& status, AString& error, AString const& name, io::CBlock const& user) override
    {
        status = A().InitializeSchedulerAsUser(error, name, user, AString(), HostSettings().serviceMode);
        return 0;
    }
    int GetSchedulerInfo(int& status, AString& error, AString& i1, AString& i2, AString& i3, AString& i4,
                         io::CBlock const& user) override
    {
        status = A().GetSchedulerInfo(error, i1, i2, i3, user);
        i4 = HostSettings().platform;
        return 0;
    }
    int GetComputeResourceAttributes(int& status, AString& error, io::CBlock& attributes) override
    {
        status = A().GetComputeResourceAttributes(error, attributes);
        return 0;
    }
    int AbortJob(int& status, AString& error, AString const& job, bool flag, io::CBlock const& user) override
    {
        status = A().AbortJob(error, job, flag, user);
        return 0;
    }
    int GetFilteredNodeList(int& status, AString& error, io::CBlock& nodes, io::CBlock const& resources) override
    {
        status = A().GetFilteredNodeList(error, nodes, resources);
        return 0;
    }
    int GetJobState(int& status, AString& error, int& state, AString const& job, AString const& base,
                    io::CBlock const& user) override
    {
        status = A().GetJobState(error, state, job, base, user);
        return 0;
    }
    int SetHeadNode(int& status, AString& error, AString const& node) override
    {
        status = A().SetHeadNode(error, node);
        return 0;
    }
    int SetHeadNodeAsUser(int& status, AString& error, AString const& node, io::CBlock const& user) override
    {
        status = A().SetHeadNodeAsUser(error, node, user);
        return 0;
    }
    int SupportsDependentJobs(int& status, AString& error, bool& supports) override
    {
        status = A().SupportsDependentJobs(error, supports);
        return 0;
    }
    int SubmitJobEx(int& status, AString& error, AString& output, io::CBlock const& b3, io::CBlock const& b4,
                    io::CBlock const& b5, io::CBlock const& b6, io::CBlock const& b7, io::CBlock const& b8,
                    io::CBlock const& b9) override
    {
        status = A().SubmitJobEx(error, output, b3, b4, b5, b6, b7, b8, b9);
        return 0;
    }
    int PreviewJobEx(int& status, AString& error, AString& output, io::CBlock const& b3, io::CBlock const& b4,
                     io::CBlock const& b5, io::CBlock const& b6, io::CBlock const& b7, io::CBlock const& b8,
                     io::CBlock const& b9) override
    {
        status = A().PreviewJobEx(error, output, b3, b4, b5, b6, b7, b8, b9);
        return 0;
    }
    int ExecProxyFunc(int& status, AString& error, AString& output, int function, io::CBlock const& cmdLine,
                      io::CBlock const& user, AString const& text) override
    {
        status = A().ExecProxyFunc(error, output, function, cmdLine, user, text);
        return 0;
    }
    int GetProxySpecs(int& status, AString& error, io::CBlock& specs) override
    {
        status = A().GetProxySpecs(error, specs);
        return 0;
    }

private:
    static ISchedulerAdapter& A() { return *HostSettings().adapter; }
};

}  // namespace kcsched
