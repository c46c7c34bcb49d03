#include "BridgeActivity.h"

#include <condition_variable>
#include <mutex>

#include "CDeskrelayApplication.h"

namespace {

struct Activity {
    // Held to admit an export, to count exports and call-backs in and out,
    // and while the shut-down ends the admission; never across a call.
    std::mutex lock;
    std::condition_variable idle;
    int exports = 0;
    int callBacks = 0;
};

// Never destroyed: a call-back may still end while the process exits.
Activity& Current()
{
    static Activity* activity = new Activity;
    return *activity;
}

thread_local int t_CallBacksServed = 0;

void Leave(int Activity::*count)
{
    Activity& a = Current();
    {
        std::lock_guard<std::mutex> g(a.lock);
        --(a.*count);
    }
    a.idle.notify_all();
}

}  // namespace

CBridgeCall::CBridgeCall(const char* exportName)
{
    Activity& a = Current();
    std::lock_guard<std::mutex> g(a.lock);
    m_admitted = IsBridgeStartedFor(exportName);
    if (m_admitted)
        ++a.exports;
}

CBridgeCall::~CBridgeCall()
{
    if (m_admitted)
        Leave(&Activity::exports);
}

CBridgeCallBack::CBridgeCallBack()
{
    ++t_CallBacksServed;
    Activity& a = Current();
    std::lock_guard<std::mutex> g(a.lock);
    ++a.callBacks;
}

CBridgeCallBack::~CBridgeCallBack()
{
    --t_CallBacksServed;
    Leave(&Activity::callBacks);
}

bool CBridgeCallBack::IsServedOnThisThread()
{
    return t_CallBacksServed > 0;
}

namespace deskrelay {

void StopAdmittingExports(const std::function<void()>& stop)
{
    std::lock_guard<std::mutex> g(Current().lock);
    stop();
}

void WaitForCallsInFlight()
{
    Activity& a = Current();
    std::unique_lock<std::mutex> g(a.lock);
    a.idle.wait(g, [&] { return a.exports == 0 && a.callBacks == 0; });
}

}  // namespace deskrelay
