// A scheduler proxy library for the tests: built against the plain-record
// header alone. Its job entries answer with a text dump of every field they
// received (one "name=value" line each, bytes outside printable ASCII as
// \xNN), so a test sees the records exactly as a library does; its report
// entries fill fixed records.
#include <cstddef>
#include <cstdio>
#include <string>

#include "JobPlainRecords.h"

// Entries are exported with unmangled C names and default visibility, so they can be looked up by
// plain name even when the rest of the library hides its symbols.
#define TESTSCHED_API extern "C" __attribute__((visibility("default")))

namespace {

// A backslash becomes two backslashes, and any byte outside 0x20..0x7e becomes \x plus two
// lowercase hex digits, so every value stays on one line and can be decoded again. For example,
// "a\n" gives a\x0a. buf[5] holds those four characters and the terminator.
std::string Escape(const std::string& s)
{
    std::string out;
    for (unsigned char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// Refers to the caller's output string and appends to it. Each Of overload writes one record's
// fields as name=value lines in a fixed order; names are written as given, and only values are
// escaped.
struct Dump {
    std::string& out;
    void Line(const std::string& name, const std::string& value) { out += name + "=" + Escape(value) + "\n"; }
    void Line(const std::string& name, int value) { out += name + "=" + std::to_string(value) + "\n"; }
    // The bool overload prints true or false instead of a number.
    void Line(const std::string& name, bool value) { out += name + "=" + (value ? "true" : "false") + "\n"; }
    // "<name>.count", then "<name>[i]" with text(element) per element.
    template <class It, class Fn>
    void List(const std::string& name, It begin, It end, Fn text)
    {
        // The count comes first, then one line per element with its zero-based index. For example,
        // two args give cmd.count=2, cmd[0]=..., cmd[1]=.... The iterator difference means It must
        // support subtraction.
        Line(name + ".count", int(end - begin));
        for (It it = begin; it != end; ++it)
            Line(name + "[" + std::to_string(it - begin) + "]", text(*it));
    }
    static std::string Same(const std::string& s) { return s; }

    void Of(const CmdLineStruct& r) { List("cmd", r.args.begin(), r.args.end(), Same); }
    void Of(const JobParallelizationStruct& r)
    {
        Line("par.exclusive", r.exclusive);
        Line("par.totalEngines", r.totalEngines);
        Line("par.coresPerEngine", r.coresPerEngine);
        Line("par.maxEnginesPerNode", r.maxEnginesPerNode);
        Line("par.fifth", r.reserved);
    }
    void Of(const UniformComputeResourcesStruct& r)
    {
        // Name and value are joined with '=' before escaping, so a pair with an empty name dumps
        // as a value that starts with '='.
        List("uni", r.attributes.begin(), r.attributes.end(),
             [](const std::pair<std::string, std::string>& a) { return a.first + "=" + a.second; });
    }
    void Of(const NonUniformComputeResourcesStruct& r)
    {
        List("nodes", r.nodes.begin(), r.nodes.end(), [](const NodeUsageStruct& n) {
            return n.nodeName + "/" + std::to_string(n.numEngines) + "/" + std::to_string(n.numCores);
        });
    }
    void Of(const JobOptionsStruct& r)
    {
        // There is no index here: each variable's escaped name becomes part of its key, as in
        // env.PATH=/opt/x:/usr/bin, and lines follow the container's iteration order.
        Line("env.count", int(r.envVars.size()));
        for (const auto& v : r.envVars)
            Line("env." + Escape(v.first), v.second);
    }
    void Of(const JobAttributesStruct& r)
    {
        Line("attr.jobName", r.jobName);
        Line("attr.jobPriority", r.jobPriority);
        Line("attr.submissionOptions", r.submissionOptions);
        Line("attr.submissionOptionsReplace", r.submissionOptionsReplace);
        Line("attr.fixJobName", r.fixJobName);
    }
    void Of(const SubmissionUserStruct& r)
    {
        // The test library may show the user's name; a password only as
        // whether one came.
        Line("user.name", r.userName);
        Line("user.hasPassword", !r.password.empty());
    }
    void Of(const IJobParameters& r)
    {
        Line("param.workingDirectory", r.GetWorkingDirectory());
        // The handle's pointer bits are printed as an unsigned decimal, so a value with the top
        // bit set never shows a minus sign.
        Line("param.hwnd", std::to_string(reinterpret_cast<unsigned long long>(r.GetHWnd())));
        List("param.jobIds", r.DependentJobIdsBegin(), r.DependentJobIdsEnd(), Same);
    }
    // Only the resource request the method selects is asked for.
    void Of(const ISchedulerResourceSpecifier& r)
    {
        const int method = r.GetMethod();
        Line("res.method", method);
        switch (method) {
        case ISchedulerResourceSpecifier::MethodSpecifyJobParallelization: {
            JobParallelizationStruct p;
            // The value -7 would appear in the dump if the getter left totalEngines unset.
            p.totalEngines = -7;  // must be overwritten
            r.GetISpecifyJobParallelization().GetJobParallelizationStruct(p);
            Of(p);
            break;
        }
        case ISchedulerResourceSpecifier::MethodNodeList:
        case ISchedulerResourceSpecifier::MethodAutoNodeList: {
            NonUniformComputeResourcesStruct n;
            // nodes.count=3 with three empty entries would appear if the getter appended to the
            // list instead of replacing it.
            n.nodes.resize(3);  // must be replaced
            r.GetISpecifyNodeList().GetNonUniformComputeResourcesStruct(n);
            Of(n);
            break;
        }
        case ISchedulerResourceSpecifier::MethodAutoNodesAndCores: {
            const ISpecifyNodesAndCores& s = r.GetISpecifyNodesAndCores();
            Line("res.totalNodes", s.GetTotalNodes());
            Line("res.totalCores", s.GetTotalCores());
            Line("res.exclusive", s.GetIsExclusive());
            break;
        }
        case ISchedulerResourceSpecifier::MethodAutoCoresAndRAM: {
            const ISpecifyCoresAndRAM& s = r.GetISpecifyCoresAndRAM();
            Line("res.totalNumCores", s.GetTotalNumCores());
            Line("res.ramPerCore", s.GetRAMPerCoreInMB());
            Line("res.exclusive", s.GetIsExclusive());
            break;
        }
        // An unknown method writes only its res.method line.
        default:
            break;
        }
    }
};

}  // namespace

// Clears `out`, then dumps every record in parameter order. `err` is left as it came in, and the
// call returns 0.
TESTSCHED_API int SubmitJob(std::string& err, std::string& out, const CmdLineStruct& cmd,
                            const JobParallelizationStruct& par, const UniformComputeResourcesStruct& uni,
                            const NonUniformComputeResourcesStruct& nonUni, const JobOptionsStruct& options,
                            const JobAttributesStruct& attributes, const SubmissionUserStruct& user,
                            const IJobParameters& params)
{
    out.clear();
    Dump d{out};
    d.Of(cmd);
    d.Of(par);
    d.Of(uni);
    d.Of(nonUni);
    d.Of(options);
    d.Of(attributes);
    d.Of(user);
    d.Of(params);
    return 0;
}

// Only the resource specifier is dumped; the other records arrive but nothing of them is written
// to `out`.
TESTSCHED_API int SubmitJobEx(std::string& err, std::string& out, const CmdLineStruct& cmd,
                              const UniformComputeResourcesStruct& uni, const ISchedulerResourceSpecifier& resources,
                              const JobOptionsStruct& options, const JobAttributesStruct& attributes,
                              const SubmissionUserStruct& user, const IJobParameters& params)
{
    out.clear();
    Dump d{out};
    d.Of(resources);
    return 0;
}

// Appends to `out` without clearing it. The first definition has a quoted description, a negative
// minimum and two menu items; the second is default-constructed, so a caller meets both a filled
// and an all-default entry.
TESTSCHED_API int GetComputeResourceAttributes(std::string& err, AttributeDefinitionsStruct& out)
{
    AttributeDefStruct a;
    a.type = 2;
    a.optionalType = 1;
    a.name = "queue";
    a.description = "Queue \"to\" use";
    a.defaultValue = "normal";
    a.minValue = -3;
    a.maxValue = 40;
    a.menuItems = {"normal", "long"};
    a.isPrimary = true;
    out.definitions.push_back(a);
    out.definitions.push_back(AttributeDefStruct());
    return 0;
}

TESTSCHED_API int GetProxySpecs(std::string& err, SchedProxySpecVecStruct& out)
{
    SchedProxySpecStruct s;
    s.proxyName = "testsched";
    s.displayName = "Test scheduler";
    s.locSpecName = "head";
    s.enableServerBrowseButton = true;
    s.useAsyncCommands = true;
    s.disableNodeQtySel = true;
    out.specs.push_back(s);
    // The call returns 0 while also setting `err`, so a caller sees a success that carries an
    // error text.
    err = "warning only";
    return 0;
}

// Offsets and sizes of the records as this library was built: the test
// compares them with its own.
TESTSCHED_API void GetPlainLayout(std::string& out)
{
// Each TESTSCHED_FIELD use appends a line Type.field=offset, and each TESTSCHED_SIZE use appends
// Type=size, with the names stringized from the macro arguments. The included list decides which
// records and fields appear.
#define TESTSCHED_FIELD(T, f) out += #T "." #f "=" + std::to_string(offsetof(T, f)) + "\n"
#define TESTSCHED_SIZE(T) out += #T "=" + std::to_string(sizeof(T)) + "\n"
#include "../PlainLayout.inc"
#undef TESTSCHED_FIELD
#undef TESTSCHED_SIZE
}
