#pragma once
// One call of the desktop's scripting service over a shared channel.
#include <functional>
#include <memory>
#include <string>

#include <grpcpp/grpcpp.h>

#include "tvex_scripting.grpc.pb.h"

// Asked every few milliseconds while a call waits; true cancels the call.
using TvexInterruptCheck = std::function<bool()>;

class GRPCMethodInvoker {
public:
    GRPCMethodInvoker(std::shared_ptr<grpc::Channel> channel, TvexInterruptCheck interrupted = nullptr);

    // Every operation blocks until the reply, a failure or a cancel; the
    // out-values change only on an OK status. Status() tells what ended it.
    bool GetScriptingObject(std::string& varstr, std::string& errorinfo);
    bool InvokeMethod(std::string& varstr, std::string& errorinfo, int objId,
                      const std::string& funcname, const std::string& args);
    bool ReleaseObject(std::string& errorinfo, int objId);
    bool CleanupObjs(std::string& errorinfo);

    const grpc::Status& Status() const { return m_status; }
    bool Cancelled() const { return m_cancelled; }

    static void PrepareClientContext(grpc::ClientContext& context);
    static bool TestAndLogStatus(const grpc::Status& status);

private:
    // Makes the call on a completion queue of its own, which the caller's
    // thread polls in slices (as a blocking call would, without a thread
    // hop) so that an interrupt can cancel it.
    template <class Request, class Reply, class AsyncCall>
    bool Call(AsyncCall asyncCall, const Request& request, Reply& reply);

    std::shared_ptr<tvex_scripting::Scripting::Stub> m_stub;
    TvexInterruptCheck m_interrupted;
    grpc::Status m_status;
    bool m_cancelled = false;
};
