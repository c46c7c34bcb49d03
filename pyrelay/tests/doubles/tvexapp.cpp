// Desktop double for the scripting bridge's tests: serves the scripting
// service on 127.0.0.1 with "-grpcsrv <port> [-ng]". It records its argv and
// every request (hex-encoded bytes, one line each) to $TVEXAPP_RECORD and acts
// as the test's environment says:
//   TVEXAPP_START_DELAY_MS      wait before listening
//   TVEXAPP_EXIT_BEFORE_LISTEN  exit with status 2 instead of listening
//   TVEXAPP_NO_INVOKE           serve no InvokeMethod (UNIMPLEMENTED)
//   TVEXAPP_ROOT                reply text of GetScriptingObj
//   TVEXAPP_RAW_FILE            reply bytes of the method "raw"
//   TVEXAPP_CALL_DELAY_MS       delay of every InvokeMethod
//   TVEXAPP_MESSAGE_FILE        serves the scripting methods raw: InvokeMethod
//                               answers the file's bytes as its reply message
//                               (which need not parse), as GetScriptingObj
//                               does with TVEXAPP_MESSAGE_ROOT set; the other
//                               replies are empty messages
// Methods: echo, raw, hang, exit, sleep, newobj, count, error; others reply "0:".
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include "tvex_scripting.grpc.pb.h"

namespace {

std::string Hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

const char* Env(const char* name)
{
    const char* v = getenv(name);
    return v && *v ? v : nullptr;
}

int EnvInt(const char* name)
{
    const char* v = Env(name);
    return v ? atoi(v) : 0;
}

void Record(const std::string& line)
{
    const char* path = Env("TVEXAPP_RECORD");
    if (!path)
        return;
    // One write per line with O_APPEND: several doubles may share the file.
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::string text = line + "\n";
    ssize_t ignored = write(fd, text.data(), text.size());
    (void)ignored;
    close(fd);
}

long long WallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class ScriptingBase : public tvex_scripting::Scripting::Service {
public:
    grpc::Status GetScriptingObj(grpc::ServerContext*, const tvex_scripting::Empty*,
                                 tvex_scripting::VariantStringResult* reply) override
    {
        Record("getroot");
        {
            std::lock_guard<std::mutex> g(m_lock);
            m_objects.insert(1);
        }
        const char* root = getenv("TVEXAPP_ROOT");
        reply->set_varstr(root ? root : "9:1:0:1\n4,root");
        return grpc::Status::OK;
    }

    grpc::Status ReleaseObject(grpc::ServerContext*, const tvex_scripting::ObjectId* request,
                               tvex_scripting::ResultInfo* reply) override
    {
        Record("release " + std::to_string(request->objid()));
        std::lock_guard<std::mutex> g(m_lock);
        reply->set_result(m_objects.erase(request->objid()) != 0);
        return grpc::Status::OK;
    }

    grpc::Status CleanupObjs(grpc::ServerContext*, const tvex_scripting::Empty*,
                             tvex_scripting::ResultInfo* reply) override
    {
        Record("cleanup");
        std::lock_guard<std::mutex> g(m_lock);
        m_objects.clear();
        reply->set_result(true);
        return grpc::Status::OK;
    }

protected:
    std::mutex m_lock;            // guards m_objects and m_nextId
    std::set<long long> m_objects;
    long long m_nextId = 100;
};

class Scripting final : public ScriptingBase {
public:
    grpc::Status InvokeMethod(grpc::ServerContext* context, const tvex_scripting::MethodSpecifier* request,
                              tvex_scripting::VariantStringResult* reply) override
    {
        if (m_inFlight.fetch_add(1) != 0)
            Record("overlap");
        Record("invoke " + std::to_string(request->objid()) + " " + Hex(request->funcname()) + " " +
               Hex(request->args()));
        if (int delay = EnvInt("TVEXAPP_CALL_DELAY_MS"))
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        reply->set_varstr(Answer(context, request->funcname(), request->args()));
        m_inFlight.fetch_sub(1);
        return grpc::Status::OK;
    }

private:
    std::string Answer(grpc::ServerContext* context, const std::string& func, const std::string& args)
    {
        if (func == "echo") {
            // One argument comes back as itself, several as a list of them.
            if (args.compare(0, 2, "1\n") == 0)
                return args.substr(2);
            return "27:" + args;
        }
        if (func == "raw") {
            std::ifstream in(Env("TVEXAPP_RAW_FILE") ? Env("TVEXAPP_RAW_FILE") : "", std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (func == "hang") {
            while (!context->IsCancelled())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            Record("cancelled");
            return "0:";
        }
        if (func == "exit")
            _exit(3);
        if (func == "sleep") {
            // "1\n3:<ms>"
            int ms = args.size() > 4 ? atoi(args.c_str() + 4) : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return "3:" + std::to_string(ms);
        }
        if (func == "newobj") {
            std::lock_guard<std::mutex> g(m_lock);
            long long id = m_nextId++;
            m_objects.insert(id);
            return "9:" + std::to_string(id) + ":0:0";
        }
        if (func == "count") {
            std::lock_guard<std::mutex> g(m_lock);
            return "3:" + std::to_string(m_objects.size());
        }
        if (func == "error")
            return "10:4:4,boom";
        return "0:";
    }

    std::atomic<int> m_inFlight{0};
};

std::string FileBytes(const char* path)
{
    std::ifstream in(path ? path : "", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The scripting service answered byte for byte: the reply of a method is
// whatever the test put in its file, a message that parses or not.
class RawScripting final : public grpc::CallbackGenericService {
public:
    grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override
    {
        std::string reply;  // the empty message of every other method
        const std::string& method = context->method();
        if (method == "/tvex_scripting.Scripting/InvokeMethod" ||
            (method == "/tvex_scripting.Scripting/GetScriptingObj" && Env("TVEXAPP_MESSAGE_ROOT"))) {
            reply = FileBytes(Env("TVEXAPP_MESSAGE_FILE"));
        } else if (method == "/tvex_scripting.Scripting/GetScriptingObj") {
            tvex_scripting::VariantStringResult root;
            root.set_varstr("9:1:0:1\n4,root");
            reply = root.SerializeAsString();
        }
        Record("raw " + Hex(method) + " " + Hex(reply));
        return new Reactor(reply);
    }

private:
    class Reactor : public grpc::ServerGenericBidiReactor {
    public:
        explicit Reactor(const std::string& reply)
        {
            grpc::Slice slice(reply);
            m_reply = grpc::ByteBuffer(&slice, 1);
            StartRead(&m_request);
        }
        void OnReadDone(bool ok) override
        {
            if (ok)
                StartWriteAndFinish(&m_reply, grpc::WriteOptions(), grpc::Status::OK);
            else
                Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no request"));
        }
        void OnDone() override { delete this; }

    private:
        grpc::ByteBuffer m_request, m_reply;
    };
};

}  // namespace

int main(int argc, char** argv)
{
    std::string line = "argv";
    for (int i = 0; i < argc; ++i)
        line += " " + Hex(argv[i]);
    Record(line);
    Record("pid " + std::to_string(getpid()));

    int port = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "-grpcsrv") == 0)
            port = atoi(argv[i + 1]);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "tvexapp: -grpcsrv <port> is required\n");
        return 1;
    }
    if (Env("TVEXAPP_EXIT_BEFORE_LISTEN"))
        return 2;
    if (int delay = EnvInt("TVEXAPP_START_DELAY_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    ScriptingBase noInvoke;
    Scripting full;
    RawScripting raw;
    grpc::ServerBuilder builder;
    // Another server on the same port must fail, as a real desktop would.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    if (Env("TVEXAPP_FREQUENT_PINGS")) {
        // For clients that ping every second; by default the server's
        // policy stays gRPC's own, as a real desktop's would.
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 0);
        builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
    }
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &bound);
    if (Env("TVEXAPP_MESSAGE_FILE"))
        builder.RegisterCallbackGenericService(&raw);
    else if (Env("TVEXAPP_NO_INVOKE"))
        builder.RegisterService(&noInvoke);
    else
        builder.RegisterService(&full);
    std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
    if (!server || bound != port) {
        Record("bindfailed " + std::to_string(port));
        return 1;
    }
    Record("listening " + std::to_string(port) + " " + std::to_string(WallMs()));
    server->Wait();
    return 0;
}
