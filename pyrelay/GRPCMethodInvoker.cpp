#include "GRPCMethodInvoker.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "cxcore/Log.h"

namespace {
// How often a waiting call asks whether it should be cancelled.
constexpr std::chrono::milliseconds kInterruptSlice(20);

struct CallDone {
    std::mutex lock;  // guards done and status; held only to set or read them
    std::condition_variable changed;
    bool done = false;
    grpc::Status status;
};
}  // namespace

GRPCMethodInvoker::GRPCMethodInvoker(std::shared_ptr<grpc::Channel> channel, TvexInterruptCheck interrupted)
    : m_stub(tvex_scripting::Scripting::NewStub(channel)), m_interrupted(std::move(interrupted))
{
}

void GRPCMethodInvoker::PrepareClientContext(grpc::ClientContext&)
{
    // No deadline, metadata or compression: the desktop takes as long as it takes.
}

bool GRPCMethodInvoker::TestAndLogStatus(const grpc::Status& status)
{
    if (status.ok())
        return true;
    VadUvazo(1, "Error: GRPC Status: %d, %s\n", int(status.error_code()), status.error_message().c_str());
    return false;
}

bool GRPCMethodInvoker::Run(const Starter& start)
{
    grpc::ClientContext context;
    PrepareClientContext(context);
    // Shared with the completion callback, which may run after we stop waiting.
    auto done = std::make_shared<CallDone>();
    start(&context, [done](grpc::Status status) {
        {
            std::lock_guard<std::mutex> g(done->lock);
            done->status = std::move(status);
            done->done = true;
        }
        done->changed.notify_all();
    });
    std::unique_lock<std::mutex> lk(done->lock);
    while (!done->done) {
        done->changed.wait_for(lk, kInterruptSlice);
        if (done->done || m_cancelled || !m_interrupted)
            continue;
        lk.unlock();
        if (m_interrupted()) {
            m_cancelled = true;
            context.TryCancel();
        }
        lk.lock();
    }
    m_status = done->status;
    return TestAndLogStatus(m_status);
}

bool GRPCMethodInvoker::GetScriptingObject(std::string& varstr, std::string& errorinfo)
{
    tvex_scripting::Empty request;
    tvex_scripting::VariantStringResult reply;
    bool ok = Run([&](grpc::ClientContext* c, std::function<void(grpc::Status)> cb) {
        m_stub->async()->GetScriptingObj(c, &request, &reply, std::move(cb));
    });
    if (ok) {
        varstr = reply.varstr();
        errorinfo = reply.has_resultinfo() ? reply.resultinfo().errorinfo() : std::string();
    }
    return ok;
}

bool GRPCMethodInvoker::InvokeMethod(std::string& varstr, std::string& errorinfo, int objId,
                                     const std::string& funcname, const std::string& args)
{
    tvex_scripting::MethodSpecifier request;
    request.set_objid(int64_t(objId));
    request.set_funcname(funcname);
    request.set_args(args);
    tvex_scripting::VariantStringResult reply;
    bool ok = Run([&](grpc::ClientContext* c, std::function<void(grpc::Status)> cb) {
        m_stub->async()->InvokeMethod(c, &request, &reply, std::move(cb));
    });
    if (ok) {
        varstr = reply.varstr();
        errorinfo = reply.has_resultinfo() ? reply.resultinfo().errorinfo() : std::string();
    }
    return ok;
}

bool GRPCMethodInvoker::ReleaseObject(std::string& errorinfo, int objId)
{
    tvex_scripting::ObjectId request;
    request.set_objid(int64_t(objId));
    tvex_scripting::ResultInfo reply;
    bool ok = Run([&](grpc::ClientContext* c, std::function<void(grpc::Status)> cb) {
        m_stub->async()->ReleaseObject(c, &request, &reply, std::move(cb));
    });
    if (ok)
        errorinfo = reply.errorinfo();
    return ok;
}

bool GRPCMethodInvoker::CleanupObjs(std::string& errorinfo)
{
    tvex_scripting::Empty request;
    tvex_scripting::ResultInfo reply;
    bool ok = Run([&](grpc::ClientContext* c, std::function<void(grpc::Status)> cb) {
        m_stub->async()->CleanupObjs(c, &request, &reply, std::move(cb));
    });
    if (ok)
        errorinfo = reply.errorinfo();
    return ok;
}
