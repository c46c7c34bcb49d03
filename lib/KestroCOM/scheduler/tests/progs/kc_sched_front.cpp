// A client of the scheduler front for the tests, driven line by line:
//     kc_sched_front <dir> <daemon port>
// Its configuration goes to <dir>/client.cfg. Each line read from standard
// input is one command; each answer is one line of tab-separated fields:
// the return value, the status, the error text, then the command's outputs
// (line feeds written as "\n"). A host "-" means the empty host.
//   init <name>                 initialise (with the current user when set; "-" = empty)
//   user <name> <password>      the submission user of later calls ("-" = none)
//   env <NAME> <value>          a job variable of later jobs ("-" = empty value)
//   info|attrs|nodes|specs|deps <host>
//   submit|preview <host> <method> <workdir> <args...>
//   state <host> <job> [<state file base>]
//   abort <host> <job>
//   head <host> <node>
//   exec <host> <function> <text> <args...>
//   badspec <host>              a submit whose specifier has no method
//   count                       host proxies held, and whether a working-mode one is
//   closeall
//   hostinit <host> <name>      initialises the host daemon's adapter directly
//   engine <host> <script> <workdir>
//                               creates a test object in an engine that a job
//                               submitted through the front starts (the
//                               script runs its arguments; KC_FRONT_ENGINE_DIR
//                               holds kc_test_engine), calls it and releases
//                               it; outputs the job id and the echo
#include <iostream>
#include <sstream>

#include "../../../tests/LaunchTestSupport.h"
#include "../../../tests/TestService.inc"
#include "KestroSchedulerAdapter.h"

using namespace GenericScheduler;

namespace {

AString Field(AString const& text)
{
    AString out;
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else
            out += c;
    }
    return out;
}

AString Host(std::string const& h) { return h == "-" ? AString() : AString(h); }

// Starts engines as cluster jobs through the front: the job runs the script
// with the engine's path, the framework argument and the user arguments.
class JobEngineLauncher : public IKestroProcessLauncher {
public:
    JobEngineLauncher(KestroSchedulerAdapter& front, AString host, AString script, AString workDir)
        : m_Front(front), m_Host(std::move(host)), m_Script(std::move(script)), m_WorkDir(std::move(workDir))
    {
    }
    int LaunchProcess(KestroAuthInfo const&, AString const&, std::vector<AString> const&, AString const& exeName,
                      AString const&, AString frameworkArg, AString const& userArgs, int, AString const&) override
    {
        const char* dir = std::getenv("KC_FRONT_ENGINE_DIR");
        JobCmdLine cmd;
        cmd.SetCmdLineArgs({m_Script, AString(dir ? dir : "") + "/" + exeName, frameworkArg, userArgs});
        UniformComputeResources resources;
        CSchedulerResourceSpecifier request;
        CSpecifyNodesAndCores nc;
        nc.SetTotalNodes(1);
        nc.SetTotalCores(1);
        request.SetSpecifyNodesAndCores(nc);
        JobOptions options;
        JobAttributes attributes;
        attributes.SetJobName("kcengine");
        JobSubmissionUser user;
        JobParameters parameters;
        parameters.SetWorkingDirectory(m_WorkDir);
        int status = -1;
        AString err;
        const int r = m_Front.SubmitJobEx(status, err, jobId, cmd, resources, request, options, attributes, user,
                                          parameters, m_Host);
        lastError = AString::Formatted("%d/%d ", r, status) + err;
        return r == 0 && status == 0 ? 0 : -17;
    }
    int CloseLaunchers() override { return 0; }
    int RegisterServer(AString const&, AString const&, AString const&) override { return 0; }
    int UnRegisterServer(AString const&, AString const&) override { return 0; }

    AString jobId, lastError;

private:
    KestroSchedulerAdapter& m_Front;
    AString m_Host, m_Script, m_WorkDir;
};

struct Client {
    KestroSchedulerAdapter& front = *KestroSchedulerAdapter::Instance();
    JobSubmissionUser user;
    JobOptions options;

    void Answer(int r, int status, AString const& err, std::vector<AString> const& outs = {})
    {
        AString line = AString::Formatted("%d\t%d\t", r, status) + Field(err);
        for (auto const& o : outs)
            line += "\t" + Field(o);
        std::cout << line << std::endl;
    }

    // The job of a submit or preview: a request of `method`, the command
    // line as given, the working directory and the variables set so far.
    struct Job {
        JobCmdLine cmd;
        UniformComputeResources resources;
        CSchedulerResourceSpecifier specifier;
        JobAttributes attributes;
        JobParameters parameters;
    };
    static void MakeRequest(CSchedulerResourceSpecifier& s, int method)
    {
        JobParallelization p;
        p.SetExclusive(true);
        p.SetTotalEngines(4);
        p.SetCoresPerEngine(2);
        p.SetMaxEnginesPerNode(3);
        NonUniformComputeResources n;
        n.SetNodeList({{"node-a", 2, 8}, {"node-b", 1, 4}});
        switch (method) {
        case 1: {
            CSpecifyJobParallelization jp;
            jp.SetJobParallelization(p);
            s.SetSpecifyJobParallelization(jp);
            break;
        }
        case 2:
        case 4: {
            CSpecifyNodeList nl;
            nl.SetNonUniformComputeResources(n);
            s.SetSpecifyNodeList(nl, method == 4);
            break;
        }
        case 3: {
            CSpecifyNodesAndCores nc;
            nc.SetTotalNodes(2);
            nc.SetTotalCores(16);
            s.SetSpecifyNodesAndCores(nc);
            break;
        }
        case 5: {
            CSpecifyCoresAndRAM cr;
            cr.SetTotalNumCores(8);
            cr.SetRAMPerCoreInMB(512);
            s.SetSpecifyCoresAndRAM(cr);
            break;
        }
        default:
            break;  // no method: the request does not write
        }
    }

    void Run(std::vector<std::string> const& w)
    {
        const std::string& op = w[0];
        int status = -1000, r = 0;
        AString err;
        if (op == "init") {
            const AString name = Host(w.at(1));
            r = user.GetUserName().empty() ? front.InitializeScheduler(status, err, name)
                                           : front.InitializeSchedulerAsUser(status, err, name, user);
            Answer(r, status, err, {front.GetSchedulerNameWorkingMode()});
        } else if (op == "user") {
            user.SetUserName(w.at(1) == "-" ? AString() : AString(w.at(1)));
            user.SetPassword(w.at(2) == "-" ? AString() : AString(w.at(2)));
            Answer(0, 0, "");
        } else if (op == "env") {
            options.AddEnvVar(w.at(1), w.at(2) == "-" ? AString() : AString(w.at(2)));
            Answer(0, 0, "");
        } else if (op == "info") {
            AString i1, i2, i3, i4;
            r = front.GetSchedulerInfo(status, err, i1, i2, i3, i4, user, Host(w.at(1)));
            Answer(r, status, err, {i1, i2, i3, i4});
        } else if (op == "attrs") {
            JobAttributeDefinitions defs;
            r = front.GetComputeResourceAttributes(status, err, defs, Host(w.at(1)));
            std::vector<AString> outs;
            for (auto const& d : defs.GetDefinitions())
                outs.push_back(d.GetName() + "=" + d.GetDefaultValue());
            Answer(r, status, err, outs);
        } else if (op == "nodes") {
            FilteredNodes nodes;
            UniformComputeResources res;
            res.SetComputeResourceAttributes({{"queue", "short"}, {"mem", "4G"}});
            r = front.GetFilteredNodeList(status, err, nodes, res, Host(w.at(1)));
            Answer(r, status, err, nodes.GetNodes());
        } else if (op == "specs") {
            CSelectSchedulerProxySpecVec specs;
            r = front.GetProxySpecs(status, err, specs, Host(w.at(1)));
            std::vector<AString> outs;
            for (auto it = specs.Begin(); it != specs.End(); ++it)
                outs.push_back(it->GetProxyName() + "/" + it->GetDisplayName() +
                               (it->GetUseAsyncCommands() ? "/async" : ""));
            Answer(r, status, err, outs);
        } else if (op == "deps") {
            bool supports = false;
            r = front.SupportsDependentJobs(status, err, supports, Host(w.at(1)));
            Answer(r, status, err, {supports ? "true" : "false"});
        } else if (op == "submit" || op == "preview" || op == "badspec") {
            Job job;
            job.resources.SetComputeResourceAttributes({{"queue", "short"}});
            job.attributes.SetJobName("kcjob");
            if (op != "badspec") {
                MakeRequest(job.specifier, std::atoi(w.at(2).c_str()));
                job.parameters.SetWorkingDirectory(w.at(3) == "-" ? AString() : AString(w.at(3)));
                for (size_t i = 4; i < w.size(); ++i)
                    job.cmd.AppendArg(w[i]);
            }
            AString out;
            r = op == "preview" ? front.PreviewJobEx(status, err, out, job.cmd, job.resources, job.specifier, options,
                                                     job.attributes, user, job.parameters, Host(w.at(1)))
                                : front.SubmitJobEx(status, err, out, job.cmd, job.resources, job.specifier, options,
                                                    job.attributes, user, job.parameters, Host(w.at(1)));
            Answer(r, status, err, {out});
        } else if (op == "state") {
            int state = -1;
            r = front.GetJobState(status, err, state, w.at(2), w.size() > 3 ? AString(w[3]) : AString(), user,
                                  Host(w.at(1)));
            Answer(r, status, err, {AString::Formatted("%d", state)});
        } else if (op == "abort") {
            r = front.AbortJob(status, err, w.at(2), true, user, Host(w.at(1)));
            Answer(r, status, err);
        } else if (op == "head") {
            r = user.GetUserName().empty() ? front.SetHeadNode(status, err, w.at(2), Host(w.at(1)))
                                           : front.SetHeadNodeAsUser(status, err, w.at(2), user, Host(w.at(1)));
            Answer(r, status, err);
        } else if (op == "exec") {
            JobCmdLine cmd;
            for (size_t i = 4; i < w.size(); ++i)
                cmd.AppendArg(w[i]);
            AString out;
            r = front.ExecProxyFunc(status, err, out, std::atoi(w.at(2).c_str()), cmd, user, w.at(3),
                                    Host(w.at(1)));
            Answer(r, status, err, {out});
        } else if (op == "hostinit") {
            // The front initialises only the local side: a host's daemon
            // is initialised through its interface directly.
            IKestroCOMSchedulerAdapter* daemon = nullptr;
            r = KestroSchedulerAdapter::CreateTQVServiceInterface(&daemon, Host(w.at(1)));
            if (r == 0) {
                r = daemon->InitializeScheduler(status, err, w.at(2));
                KestroCOM::ReleaseInstance(daemon);
            }
            Answer(r, status, err);
        } else if (op == "count") {
            Answer(0, 0, "", {AString::Formatted("%zu", front.HostAdapterCount()),
                              front.HasWorkingModeAdapter() ? "working" : "none"});
        } else if (op == "engine") {
            auto* launcher = new JobEngineLauncher(front, Host(w.at(1)), w.at(2), w.at(3));  // the globals keep it
            KestroCOM::GetKestroCOMGlobalsInitializer()->SetCOMProcessLauncher(launcher);
            IKestroCOMUnknown* unk = nullptr;
            r = KestroCOM::CoCreateInstance(&unk, KestroAuthInfo(), kTestServiceInterfaceID, KC_TEST_FACTORY_NAME,
                                            "", "kc_test_engine", "1", "slurm", 100, "");
            AString echo;
            ITestService* service = nullptr;
            if (r == 0 && unk->GetInterfaceForEdit(&service))
                status = service->Echo("through the job", echo);
            if (unk)
                KestroCOM::ReleaseInstance(unk);
            Answer(r, status, launcher->lastError, {launcher->jobId, echo});
        } else if (op == "closeall") {
            r = front.CloseAllAdapters();
            Answer(r, 0, "", {AString::Formatted("%zu", front.HostAdapterCount())});
        } else {
            Answer(-1000, -1000, "unknown command");
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int started = kclaunch::StartClient(argv[1], AString(argv[2]));
    if (started != 0 && started != -30)
        return 3;
    Client client;
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;)
            words.push_back(w);
        if (words.empty())
            continue;
        if (words[0] == "quit")
            break;
        try {
            client.Run(words);
        } catch (std::exception const& e) {
            client.Answer(-1000, -1000, AString("exception: ") + e.what());
        }
    }
    // Release the daemons before the runtime goes.
    client.front.CloseAllAdapters();
    KestroCOM::CoFinalize();
    return 0;
}
