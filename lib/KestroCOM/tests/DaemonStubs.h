/*
 * Turns incoming calls on the daemon's process-launcher and scheduler-adapter interfaces into
 * calls on T. Each stub's MarshallProxyCall picks the operation by its number, reads the arguments
 * from the incoming text and data through a StubCall, calls T's method of the same name, then puts
 * the outputs and the return code back. Both stubs are CRTP templates: T derives from the stub and
 * is reached by static_cast, and TM is only passed on to KestroCOMStub. The two stubs build their
 * argument keys in different styles. The scheduler adapter also sends a status and an error text
 * in the first two output slots of every call.
 */
#pragma once
// Stub side of the launch daemon's two interfaces, written with the same
// building blocks as every interface: only a daemon (here the test daemon)
// serves them. T implements the interface's operations.
#include "KestroCOMDaemonInterfaces.h"

template <class TM, class T>
class KestroCOMProcessLauncherStub : public IKestroCOMProcessLauncher, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        // CRTP cast, since *this is really a T, so each operation runs on the implementation's own
        // override.
        T& impl = static_cast<T&>(*this);
        // The launcher keys its arguments in the prefixed one-based style, while the scheduler
        // adapter below uses zero-based keys for the same small indices.
        KestroCOM::StubCall call(inText, inData, outText, outData, KestroCOM::ArgKeyStyle::kPrefixedOneBased);
        switch (fn) {
        case kLaunchProcess:
        // Both launch calls share arguments 0 to 8. Only the in-directory form also reads argument
        // 9, the executable's folder, and calls the ten-argument overload.
        case kLaunchProcessInDir: {
            int type = 0;
            bool flag = false;
            AString user, extra, password, exeName, version, framework, userArgs, exeDir;
            call.Get(0, type);
            call.Get(1, user);
            call.Get(2, extra);
            call.Get(3, password);
            call.Get(4, flag);
            call.Get(5, exeName);
            call.Get(6, version);
            call.Get(7, framework);
            call.Get(8, userArgs);
            if (fn == kLaunchProcess)
                return call.Finish(
                    impl.LaunchProcess(type, user, extra, password, flag, exeName, version, framework, userArgs));
            call.Get(9, exeDir);
            return call.Finish(
                impl.LaunchProcess(type, user, extra, password, flag, exeName, version, framework, userArgs, exeDir));
        }
        case kKillProcess: {
            int pid = 0;
            call.Get(0, pid);
            return call.Finish(impl.KillProcess(pid));
        }
        case kRegisterServer: {
            AString name, version, path;
            call.Get(0, name);
            call.Get(1, version);
            call.Get(2, path);
            return call.Finish(impl.RegisterServer(name, version, path));
        }
        case kUnRegisterServer: {
            AString name, version;
            call.Get(0, name);
            call.Get(1, version);
            return call.Finish(impl.UnRegisterServer(name, version));
        }
        case kGetProcessPathForLocalLaunch: {
            AString name, version, path;
            call.Get(0, name);
            call.Get(1, version);
            // The result is kept so the out-parameter can be put before Finish takes the return
            // code.
            const int r = impl.GetProcessPathForLocalLaunch(name, version, path);
            // Outputs are numbered apart from inputs in this interface: the path goes out at 0
            // although inputs 0 and 1 were read.
            call.Put(0, path);
            return call.Finish(r);
        }
        case kSetLaunchedProcessPID: {
            AString a, b;
            int pid = 0;
            call.Get(0, a);
            call.Get(1, b);
            call.Get(2, pid);
            return call.Finish(impl.SetLaunchedProcessPID(a, b, pid));
        }
        case kAllowRemoteSolve: {
            bool allow = false;
            call.Get(0, allow);
            return call.Finish(impl.AllowRemoteSolve(allow));
        }
        case kGetAllowRemoteSolve: {
            bool allow = false;
            const int r = impl.GetAllowRemoteSolve(allow);
            call.Put(0, allow);
            return call.Finish(r);
        }
        case kGetServersRegisteredWithTQV: {
            io::CBlock servers;
            const int r = impl.GetServersRegisteredWithTQV(servers);
            call.Put(0, servers);
            return call.Finish(r);
        }
        case kGetAddressList: {
            io::CBlock addresses;
            AString text;
            // Two outputs, the address block at 0 and the text at 1, both put before the return
            // code.
            const int r = impl.GetAddressList(addresses, text);
            call.Put(0, addresses);
            call.Put(1, text);
            return call.Finish(r);
        }
        case kGetStatisticsForKestroProcessesRunningInMachine: {
            io::CBlock stats;
            const int r = impl.GetStatisticsForKestroProcessesRunningInMachine(stats);
            call.Put(0, stats);
            return call.Finish(r);
        }
        case kLaunchProcessPath: {
            AString path, framework, userArgs;
            call.Get(0, path);
            call.Get(1, framework);
            call.Get(2, userArgs);
            // A separate operation number reaches a third LaunchProcess overload that takes only a
            // path, a framework argument and user arguments.
            return call.Finish(impl.LaunchProcess(path, framework, userArgs));
        }
        default:
            // An unknown operation number calls nothing on T and answers kErrBadArgument.
            return call.Finish(KestroCOM::kErrBadArgument);
        }
    }
};

template <class TM, class T>
class KestroCOMSchedulerAdapterStub : public IKestroCOMSchedulerAdapter, public KestroCOMStub<TM, T> {
public:
    int MarshallProxyCall(unsigned fn, AString& outText, BinaryDataItemBlock& outData, AString const& inText,
                          BinaryDataItemBlock const& inData) override
    {
        T& impl = static_cast<T&>(*this);
        KestroCOM::StubCall call(inText, inData, outText, outData, KestroCOM::ArgKeyStyle::kZeroBased);
        // T fills status and error on every operation and finish writes them at outputs 0 and 1,
        // so each operation's own arguments start at index 2.
        int status = 0;
        AString error;
        // Captures by reference, so the status and error that T wrote are the values put, together
        // with any outputs the case put before calling it.
        auto finish = [&](int r) {
            call.Put(0, status);
            call.Put(1, error);
            return call.Finish(r);
        };
        switch (fn) {
        case kInitializeScheduler: {
            AString name;
            call.Get(2, name);
            return finish(impl.InitializeScheduler(status, error, name));
        }
        case kGetSchedulerInfo: {
            AString i1, i2, i3, i4;
            io::CBlock user;
            // Inputs and outputs share one numbering here: outputs 2 to 5 are the four info texts
            // and input 6 is the user block.
            call.Get(6, user);
            const int r = impl.GetSchedulerInfo(status, error, i1, i2, i3, i4, user);
            call.Put(2, i1);
            call.Put(3, i2);
            call.Put(4, i3);
            call.Put(5, i4);
            return finish(r);
        }
        case kGetComputeResourceAttributes: {
            io::CBlock attributes;
            const int r = impl.GetComputeResourceAttributes(status, error, attributes);
            call.Put(2, attributes);
            return finish(r);
        }
        case kAbortJob: {
            AString job;
            bool flag = false;
            io::CBlock user;
            call.Get(2, job);
            call.Get(3, flag);
            call.Get(4, user);
            return finish(impl.AbortJob(status, error, job, flag, user));
        }
        case kGetFilteredNodeList: {
            io::CBlock nodes, resources;
            // Input 3 is the resource block and output 2 is the node list, so the two never take
            // the same index.
            call.Get(3, resources);
            const int r = impl.GetFilteredNodeList(status, error, nodes, resources);
            call.Put(2, nodes);
            return finish(r);
        }
        case kGetJobState: {
            int state = 0;
            AString job, base;
            io::CBlock user;
            call.Get(3, job);
            call.Get(4, base);
            call.Get(5, user);
            const int r = impl.GetJobState(status, error, state, job, base, user);
            call.Put(2, state);
            return finish(r);
        }
        case kSetHeadNode: {
            AString node;
            call.Get(2, node);
            return finish(impl.SetHeadNode(status, error, node));
        }
        case kSupportsDependentJobs: {
            bool supports = false;
            const int r = impl.SupportsDependentJobs(status, error, supports);
            call.Put(2, supports);
            return finish(r);
        }
        case kSubmitJobEx:
        case kPreviewJobEx: {
            io::CBlock b[7];
            // Seven input blocks at indices 3 to 9 are passed in order; the one output text goes
            // back at 2.
            for (int i = 0; i < 7; ++i)
                call.Get(3 + i, b[i]);
            AString output;
            // Submit and preview decode identically and differ only in which method of T receives
            // the blocks.
            const int r = fn == kSubmitJobEx
                              ? impl.SubmitJobEx(status, error, output, b[0], b[1], b[2], b[3], b[4], b[5], b[6])
                              : impl.PreviewJobEx(status, error, output, b[0], b[1], b[2], b[3], b[4], b[5], b[6]);
            call.Put(2, output);
            return finish(r);
        }
        case kExecProxyFunc: {
            int function = 0;
            io::CBlock cmdLine, user;
            AString text, output;
            // Inputs 3 to 6 are the function number, the command-line block, the user block and a
            // text; the output text goes back at 2.
            call.Get(3, function);
            call.Get(4, cmdLine);
            call.Get(5, user);
            call.Get(6, text);
            const int r = impl.ExecProxyFunc(status, error, output, function, cmdLine, user, text);
            call.Put(2, output);
            return finish(r);
        }
        case kGetProxySpecs: {
            io::CBlock specs;
            const int r = impl.GetProxySpecs(status, error, specs);
            call.Put(2, specs);
            return finish(r);
        }
        case kInitializeSchedulerAsUser: {
            AString name;
            io::CBlock user;
            call.Get(2, name);
            call.Get(3, user);
            return finish(impl.InitializeSchedulerAsUser(status, error, name, user));
        }
        case kSetHeadNodeAsUser: {
            AString node;
            io::CBlock user;
            call.Get(2, node);
            call.Get(3, user);
            return finish(impl.SetHeadNodeAsUser(status, error, node, user));
        }
        default:
            // Even an unknown operation answers status 0 and an empty error at outputs 0 and 1,
            // along with kErrBadArgument.
            return finish(KestroCOM::kErrBadArgument);
        }
    }
};
