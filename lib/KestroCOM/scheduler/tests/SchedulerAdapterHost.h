#pragma once
// The scheduler adapter of this process (SchedulerAdapter::Instance()) served
// as the daemon's interface 2: each call's adapter result becomes the status,
// and the call itself succeeds. Calls are serialised: the adapter takes no
// lock and its callers must not overlap.
#include <cstdlib>
#include <mutex>

#include "../../tests/DaemonStubs.h"
#include "SchedulerAdapter.h"

template <class TM>
class SchedulerAdapterHostT : public KestroCOMSchedulerAdapterStub<TM, SchedulerAdapterHostT<TM>>,
                              public KestroCOMInstanceCreator<SchedulerAdapterHostT<TM>> {
public:
    // The service-mode flag handed to every initialisation.
    static bool& ServiceMode()
    {
        static bool serviceMode = false;
        return serviceMode;
    }

    int InitializeScheduler(int& status, AString& error, AString const& name) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.InitializeScheduler(error, name, AString(), ServiceMode()); },
                     status);
    }
    int InitializeSchedulerAsUser(int& status, AString& error, AString const& name, io::CBlock const& user) override
    {
        return Serve(
            [&](SchedulerAdapter& a) {
                return a.InitializeSchedulerAsUser(error, name, user, AString(), ServiceMode());
            },
            status);
    }
    int GetSchedulerInfo(int& status, AString& error, AString& i1, AString& i2, AString& i3, AString&,
                         io::CBlock const& user) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.GetSchedulerInfo(error, i1, i2, i3, user); }, status);
    }
    int GetComputeResourceAttributes(int& status, AString& error, io::CBlock& attributes) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.GetComputeResourceAttributes(error, attributes); }, status);
    }
    int AbortJob(int& status, AString& error, AString const& job, bool flag, io::CBlock const& user) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.AbortJob(error, job, flag, user); }, status);
    }
    int GetFilteredNodeList(int& status, AString& error, io::CBlock& nodes, io::CBlock const& resources) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.GetFilteredNodeList(error, nodes, resources); }, status);
    }
    int GetJobState(int& status, AString& error, int& state, AString const& job, AString const& base,
                    io::CBlock const& user) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.GetJobState(error, state, job, base, user); }, status);
    }
    int SetHeadNode(int& status, AString& error, AString const& node) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.SetHeadNode(error, node); }, status);
    }
    int SetHeadNodeAsUser(int& status, AString& error, AString const& node, io::CBlock const& user) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.SetHeadNodeAsUser(error, node, user); }, status);
    }
    int SupportsDependentJobs(int& status, AString& error, bool& supports) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.SupportsDependentJobs(error, supports); }, status);
    }
    int SubmitJobEx(int& status, AString& error, AString& output, io::CBlock const& b3, io::CBlock const& b4,
                    io::CBlock const& b5, io::CBlock const& b6, io::CBlock const& b7, io::CBlock const& b8,
                    io::CBlock const& b9) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.SubmitJobEx(error, output, b3, b4, b5, b6, b7, b8, b9); },
                     status);
    }
    int PreviewJobEx(int& status, AString& error, AString& output, io::CBlock const& b3, io::CBlock const& b4,
                     io::CBlock const& b5, io::CBlock const& b6, io::CBlock const& b7, io::CBlock const& b8,
                     io::CBlock const& b9) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.PreviewJobEx(error, output, b3, b4, b5, b6, b7, b8, b9); },
                     status);
    }
    int ExecProxyFunc(int& status, AString& error, AString& output, int function, io::CBlock const& cmdLine,
                      io::CBlock const& user, AString const& text) override
    {
        return Serve([&](SchedulerAdapter& a) { return a.ExecProxyFunc(error, output, function, cmdLine, user, text); },
                     status);
    }
    int GetProxySpecs(int& status, AString& error, io::CBlock& specs) override
    {
        const int r = Serve([&](SchedulerAdapter& a) { return a.GetProxySpecs(error, specs); }, status);
        // Test hook: a reply whose specs block lacks its list.
        if (std::getenv("KC_HOST_DROP_PROXY_SPECS"))
            specs.EraseAll("ProxySpecs");
        return r;
    }

private:
    template <class Fn>
    static int Serve(Fn const& fn, int& status)
    {
        static std::mutex lock;  // held for one adapter call
        std::lock_guard<std::mutex> g(lock);
        status = fn(*SchedulerAdapter::Instance());
        return 0;
    }
};
typedef SchedulerAdapterHostT<KestroCOMMultiThreadModel> SchedulerAdapterHost;
