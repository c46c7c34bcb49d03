#include "GRPCMethodInvoker.h"

#include <chrono>

#include "cxcore/Log.h"

namespace {
// How often a waiting call asks whether it should be cancelled.
constexpr std::chrono::milliseconds kInterruptSlice(20);
// The status text of a call whose reply held no message of its type.
constexpr const char* kNoMessage = "No message returned for unary request";

// A reply without resultinfo has an empty error text.
void CopyResult(const tvex_scripting::VariantStringResult& reply, std::string& varstr, std::string& errorinfo)
{
    varstr = reply.varstr();
    errorinfo = reply.has_resultinfo() ? reply.resultinfo().errorinfo() : std::string();
}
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

template <class Request, class Reply, class AsyncCall>
bool GRPCMethodInvoker::Call(AsyncCall asyncCall, const Request& request, Reply& reply)
{
    grpc::ClientContext context;
    PrepareClientContext(context);
    grpc::CompletionQueue queue;
    grpc::Status status;
    void* const callTag = &status;
    ((*m_stub).*asyncCall)(&context, request, &queue)->Finish(&reply, &status, callTag);
    bool finished = false;
    for (;;) {
        void* tag = nullptr;
        bool ok = false;
        auto r = queue.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kInterruptSlice);
        if (r == grpc::CompletionQueue::GOT_EVENT && tag == callTag) {
            finished = ok;
            break;
        }
        if (r == grpc::CompletionQueue::TIMEOUT && !m_cancelled && m_interrupted && m_interrupted()) {
            m_cancelled = true;
            context.TryCancel();
        }
    }
    queue.Shutdown();
    void* tag;
    bool ok;
    while (queue.Next(&tag, &ok)) {
    }
    // A reply whose bytes do not parse ends the call with an OK status but
    // without a message: no success, as for the blocking call.
    if (!finished && status.ok())
        status = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, kNoMessage);
    m_status = status;
    return TestAndLogStatus(m_status);
}

bool GRPCMethodInvoker::GetScriptingObject(std::string& varstr, std::string& errorinfo)
{
    tvex_scripting::Empty request;
    tvex_scripting::VariantStringResult reply;
    bool ok = Call(&tvex_scripting::Scripting::Stub::AsyncGetScriptingObj, request, reply);
    if (ok)
        CopyResult(reply, varstr, errorinfo);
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
    bool ok = Call(&tvex_scripting::Scripting::Stub::AsyncInvokeMethod, request, reply);
    if (ok)
        CopyResult(reply, varstr, errorinfo);
    return ok;
}

bool GRPCMethodInvoker::ReleaseObject(std::string& errorinfo, int objId)
{
    tvex_scripting::ObjectId request;
    request.set_objid(int64_t(objId));
    tvex_scripting::ResultInfo reply;
    bool ok = Call(&tvex_scripting::Scripting::Stub::AsyncReleaseObject, request, reply);
    if (ok)
        errorinfo = reply.errorinfo();
    return ok;
}

bool GRPCMethodInvoker::CleanupObjs(std::string& errorinfo)
{
    tvex_scripting::Empty request;
    tvex_scripting::ResultInfo reply;
    bool ok = Call(&tvex_scripting::Scripting::Stub::AsyncCleanupObjs, request, reply);
    if (ok)
        errorinfo = reply.errorinfo();
    return ok;
}
