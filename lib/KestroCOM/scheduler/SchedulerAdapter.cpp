/*
 * Loads a scheduler proxy shared library chosen by scheduler name from the schedulers folder,
 * looks up its entries by name and upper-cased prefix, and converts io::CBlock records to and from
 * the plain structs those entries take. InitializeSchedulerAsUser is the only method here that
 * sets m_Initialized to true, and it picks either the built-in "TQV" scheduler, which needs no
 * library, or a loaded library. Most job operations then either forward to TqvSchedulerAdapter or
 * run through LibraryCall, which checks the handle, finds the entry, reads the inputs, makes the
 * call and logs a non-zero result. SubmitOrPreview picks one of several submit entries from the
 * specifier's method and the scheduler name. Handle, name, prefix, path and both flags live in the
 * one instance, so a library call only works after a successful load.
 */
#include "SchedulerAdapter.h"

#include <sys/stat.h>

#include "cxcore/Assert.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/OS.h"
#include "GenericJobRecords.h"
#include "JobSubmissionUser.h"
#include "KestroCOMSchedulerDllUtility.h"
#include "SchedulerProxyEntries.h"
#include "SchedulerRecordRead.h"
#include "SchedulerResourceSpecifier.h"
#include "TqvSchedulerAdapter.h"

using namespace GenericScheduler;

// Defines a static member holding its own name as text: KC_ENTRY(AbortJob) gives kAbortJob =
// "AbortJob". Each string is both the entry looked up in the library, together with the prefix,
// and the operation name used in error text and log lines.
#define KC_ENTRY(n) const AString SchedulerAdapter::k##n = #n;
KC_ENTRY(Initialize)
KC_ENTRY(CheckEnvironment)
KC_ENTRY(GetSchedulerInfo)
KC_ENTRY(GetComputeResourceAttributes)
KC_ENTRY(AbortJob)
KC_ENTRY(GetJobState)
KC_ENTRY(SetHeadNode)
KC_ENTRY(SupportsDependentJobs)
KC_ENTRY(GetFilteredNodeList)
KC_ENTRY(SubmitUniformJob)
KC_ENTRY(PreviewUniformJob)
KC_ENTRY(SubmitNonUniformJob)
KC_ENTRY(PreviewNonUniformJob)
KC_ENTRY(SubmitJob)
KC_ENTRY(PreviewJob)
KC_ENTRY(SubmitJobEx)
KC_ENTRY(PreviewJobEx)
KC_ENTRY(ExecProxyFunc)
KC_ENTRY(GetProxySpecs)
#undef KC_ENTRY
const AString SchedulerAdapter::kTqvSchedulerName = "TQV";
// SubmitOrPreview compares "win" and "pbs" case-insensitively with the current scheduler name to
// route a job to the SubmitJob or PreviewJob entry.
const AString SchedulerAdapter::kWinSchedulerName = "win";
const AString SchedulerAdapter::kPbsSchedulerName = "pbs";

namespace {
const char* const kLogPrefix = "Info: SchedulerAdapter: ";
// Upper bound on the length that IsSafeSchedulerName accepts.
const size_t kMaxSchedulerNameLength = 64;

// LogStart and LogDone bracket each operation with level 4 lines through VadUvazo.
void LogStart(const char* op) { VadUvazo(4, "Info: SchedulerAdapter: %s starting.\n", op); }
void LogDone(const char* op) { VadUvazo(4, "Info: SchedulerAdapter: %s done.\n", op); }

// The comparison ignores case, so "tqv" and "Tqv" also select the built-in scheduler.
bool IsTqv(AString const& name) { return name.CompareNoCase(SchedulerAdapter::kTqvSchedulerName) == 0; }

// While "TQV" is selected the job operations go to the built-in scheduler.
#define KC_FORWARD_TQV(call)                              \
    if (IsTqv(m_SchedulerName))                           \
        return TqvSchedulerAdapter::Instance()->call

using kcsched::ReadRecord;

// Gives the std::string form that the library entries take, serialised with i18n::TEncoding(0).
std::string Plain(AString const& s) { return s.Serialize(i18n::TEncoding(0)); }

// Every failure is logged at level 2 with the operation or entry it
// concerns; err gives the cause.
int Fail(int code, AString const& name, AString const& err)
{
    // The code is returned unchanged, so callers can write `return Fail(...)` in one step.
    VadUvazo(2, "Error: SchedulerAdapter: %s error: %s.\n", name.c_str(), err.c_str());
    return code;
}

// Sets err to the text of `code` for `textName`, logged under `name`.
int FailWith(AString& err, int code, AString const& name, AString const& textName)
{
    // err is replaced by the standard text, so any earlier text in err is lost.
    err = SchedulerAdapter::CreateErrorMsg(code, textName);
    return Fail(code, name, err);
}

// An input block that does not read: err is the -4 text for `name`.
int UnreadableInput(AString& err, AString const& name)
{
    // This log line carries only the name; the error text itself goes to err.
    VadUvazo(2, "Error: SchedulerAdapter: %s error reading an input data block.\n", name.c_str());
    err = SchedulerAdapter::CreateErrorMsg(SchedulerAdapter::kBadInput, name);
    return SchedulerAdapter::kBadInput;
}

// A refused conversion gives the -4 text for `name` followed by the
// conversion's own reason.
int ConvertUser(AString& err, JobSubmissionUser const& user, bool serviceMode, AString const& name,
                SubmissionUserStruct& out)
{
    // ToStruct may leave a reason, which is appended only when it is non-empty.
    AString reason;
    if (user.ToStruct(reason, out, serviceMode))
        return SchedulerAdapter::kOk;
    err = SchedulerAdapter::CreateErrorMsg(SchedulerAdapter::kBadInput, name);
    // Example: a refusal with reason "x" in SubmitJobEx gives "Invalid input argument in function
    // 'SubmitJobEx': x".
    if (!reason.empty())
        err += ": " + reason;
    return Fail(SchedulerAdapter::kBadInput, name, err);
}

// Reads the user block (a failure names `readName`) and converts it (a
// failure names `convertName`).
int UserStruct(AString& err, io::CBlock const& block, bool serviceMode, AString const& readName,
               AString const& convertName, SubmissionUserStruct& out)
{
    // A default record is filled from the block; a read error stops the work before any
    // conversion.
    JobSubmissionUser user;
    if (ReadRecord(user, block) != io::kNoError)
        return UnreadableInput(err, readName);
    return ConvertUser(err, user, serviceMode, convertName, out);
}

// Turns the void* that an entry look-up returns into the entry's function-pointer type.
template <class Fn>
Fn As(void* proc)
{
    return reinterpret_cast<Fn>(proc);
}
}  // namespace

// Created on first use and never deleted, so the destructor never runs for this instance. When the
// executable's directory is empty, the folder stays empty, and InitializeSchedulerAsUser then
// reports every library as missing.
SchedulerAdapter* SchedulerAdapter::Instance()
{
    static SchedulerAdapter* s_instance = nullptr;  // lives until the process ends
    if (!s_instance) {
        const AString exeDir = core::GetExeDirPath();
        s_instance = new SchedulerAdapter(exeDir.empty() ? AString() : exeDir + "schedulers/");
    }
    return s_instance;
}

SchedulerAdapter::SchedulerAdapter(AString schedulersDir) : m_SchedulersDir(std::move(schedulersDir))
{
    // Adds the trailing '/' when missing, e.g. "libs" becomes "libs/", so appending a library file
    // name yields a path inside the folder.
    if (!m_SchedulersDir.empty() && m_SchedulersDir.back() != '/')
        m_SchedulersDir += '/';
}

// Closes any held library and resets the adapter's state.
SchedulerAdapter::~SchedulerAdapter() { UnLoadSchedulerLibrary(); }

bool SchedulerAdapter::IsSafeSchedulerName(AString const& name)
{
    // Examples: "pbs" and "a.b" pass; "../x" fails on "..", and "x/y" fails on '/'.
    if (name.empty() || name.size() > kMaxSchedulerNameLength || name.find("..") != std::string::npos)
        return false;
    // Each character is taken as unsigned char because std::isalnum has undefined behaviour for
    // negative values other than EOF.
    for (unsigned char c : name)
        if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.'))
            return false;
    return true;
}

// Maps the adapter's own codes to text, with `name` filling the %s. A library's own codes outside
// this enum fall to "Unknown error". Example: CreateErrorMsg(-2, "AbortJob") gives "Scheduler
// proxy library function 'AbortJob' not found".
AString SchedulerAdapter::CreateErrorMsg(int code, AString const& name)
{
    switch (code) {
    case kOk:
        return "No error";
    case kNotLoaded:
        return name.empty() ? AString("No scheduler proxy library loaded")
                            : AString::Formatted("Scheduler proxy library '%s' not loaded", name.c_str());
    case kEntryMissing:
        return AString::Formatted("Scheduler proxy library function '%s' not found", name.c_str());
    case kLibraryMissing:
        return AString::Formatted("Scheduler proxy library '%s' not found", name.c_str());
    case kBadInput:
        return AString::Formatted("Invalid input argument in function '%s'", name.c_str());
    case kBadOutput:
        return AString::Formatted("Invalid output argument in function '%s'", name.c_str());
    case kAlreadyInServiceMode:
        return "Scheduler adapter already initialized. Restart DurivoDUVService to initialize it again.";
    default:
        return "Unknown error";
    }
}

void* SchedulerAdapter::GetSchedProcFromPrefix(AString const& name, AString const& prefix, void* handle)
{
    // The utility takes its arguments in a different order: handle, prefix, name.
    return KestroCOMSchedulerDllUtility::GetSchedulerProcFromPrefix(handle, prefix, name);
}

void* SchedulerAdapter::GetSchedulerProc(AString const& name) const
{
    // Uses whatever handle and prefix are current, so it depends on an earlier
    // LoadSchedulerLibrary.
    return GetSchedProcFromPrefix(name, m_Prefix, m_LibraryHandle);
}

int SchedulerAdapter::LoadSchedulerLibrary(AString& err, AString const& path, AString const& prefix)
{
    LogStart("LoadSchedulerLibrary");
    struct stat st;
    // Rejects a missing path or a directory before any load is tried. On this early return, a
    // handle already held stays open.
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        VadUvazo(2, "Error: SchedulerAdapter: LoadSchedulerLibrary error: scheduler proxy library \"%s\"  not found.\n",
                 path.c_str());
        err = CreateErrorMsg(kLibraryMissing, path);
        return kLibraryMissing;
    }
    int result = kOk;
    // A handle already held (a library left loaded by a failed
    // initialisation) is closed before the load, so that it is never leaked
    // and the new library starts afresh even when it is the same file.
    if (m_LibraryHandle) {
        // After this close, a failed load leaves no library loaded, while m_LibraryPath and
        // m_Prefix keep their earlier values.
        KstrCloseDll(m_LibraryHandle);
        m_LibraryHandle = nullptr;
    }
    // Only a successful load records the path and prefix. m_Initialized is left alone, since the
    // caller decides when initialisation is complete.
    if (void* handle = KstrLoadDll(path)) {
        VadUvazo(4, "Info: SchedulerAdapter: LoadSchedulerLibrary loaded scheduler proxy library \"%s\".\n",
                 path.c_str());
        m_LibraryHandle = handle;
        m_LibraryPath = path;
        m_Prefix = prefix;
    } else {
        VadUvazo(2, "Error: SchedulerAdapter: LoadSchedulerLibrary error: unable to load scheduler proxy library \"%s\".\n",
                 path.c_str());
        err = CreateErrorMsg(kNotLoaded, path);
        result = kNotLoaded;
    }
    LogDone("LoadSchedulerLibrary");
    return result;
}

// Resets handle, name, path, prefix and m_Initialized, but not m_ServiceMode.
void SchedulerAdapter::UnLoadSchedulerLibrary()
{
    if (m_LibraryHandle)
        KstrCloseDll(m_LibraryHandle);
    m_LibraryHandle = nullptr;
    m_Initialized = false;
    m_SchedulerName.clear();
    m_LibraryPath.clear();
    m_Prefix.clear();
}

// Writes a default JobSubmissionUser into a block named "JobSubmissionUser" and delegates to the
// AsUser form. InitializeSchedulerLibrary and SetHeadNode below follow the same pattern.
int SchedulerAdapter::InitializeScheduler(AString& err, AString const& name, AString const& configuration,
                                          bool serviceMode)
{
    io::CBlock user("JobSubmissionUser");
    JobSubmissionUser().Write(user);
    return InitializeSchedulerAsUser(err, name, user, configuration, serviceMode);
}

int SchedulerAdapter::InitializeSchedulerLibrary(AString& err, AString const& configuration)
{
    io::CBlock user("JobSubmissionUser");
    JobSubmissionUser().Write(user);
    return InitializeSchedulerLibraryAsUser(err, configuration, user);
}

int SchedulerAdapter::SetHeadNode(AString& err, AString const& headNode)
{
    io::CBlock user("JobSubmissionUser");
    JobSubmissionUser().Write(user);
    return SetHeadNodeAsUser(err, headNode, user);
}

int SchedulerAdapter::InitializeSchedulerAsUser(AString& err, AString const& name, io::CBlock const& user,
                                                AString const& configuration, bool serviceMode)
{
    LogStart("InitializeScheduler");
    VadUvazo(4, "%sInitializeScheduler: current scheduler name = \"%s\".\n", kLogPrefix, m_SchedulerName.c_str());
    VadUvazo(4, "%sInitializeScheduler: new scheduler name = \"%s\".\n", kLogPrefix, name.c_str());
    // The body is a lambda so that every early return still passes through LogDone.
    const int result = [&]() -> int {
        // An adapter initialised in service mode refuses any later initialisation, even with the
        // same name. Otherwise the same name, ignoring case, is a no-op, and a different name
        // first unloads the old library. TQV holds no library, so leaving it needs no unload.
        if (m_Initialized) {
            if (m_ServiceMode) {
                VadUvazo(2, "Error: SchedulerAdapter: InitializeScheduler: scheduler already initialized in service mode.\n");
                err = CreateErrorMsg(kAlreadyInServiceMode, "");
                return kAlreadyInServiceMode;
            }
            if (name.CompareNoCase(m_SchedulerName) == 0) {
                VadUvazo(4, "%sInitializeScheduler: same scheduler, so nothing to do.\n", kLogPrefix);
                return kOk;
            }
            if (!IsTqv(m_SchedulerName)) {
                VadUvazo(4, "%sInitializeScheduler: unloading previous scheduler.\n", kLogPrefix);
                UnLoadSchedulerLibrary();
            }
        }
        // TQV needs no library: the state is set directly and the prefix and path are cleared.
        if (IsTqv(name)) {
            m_Initialized = true;
            m_ServiceMode = serviceMode;
            m_SchedulerName = name;
            m_Prefix.clear();
            m_LibraryPath.clear();
            return kOk;
        }
        // The prefix is the upper-cased name, e.g. "pbs" gives "PBS", and it is used for every
        // entry look-up.
        AString prefix = name;
        prefix.MakeUpper();
        VadUvazo(4, "%sInitializeScheduler: prefix = \"%s\".\n", kLogPrefix, prefix.c_str());
        // Two candidate file names inside the schedulers folder; `first` is tried before `second`.
        const AString first = m_SchedulersDir + AString::Formatted(KC_SCHEDULER_LIB_FORMAT, name.c_str());
        const AString second = m_SchedulersDir + AString::Formatted(KC_SCHEDULER_LIB64_FORMAT, name.c_str());
        VadUvazo(4, "%sInitializeScheduler: scheduler library pathname = \"%s\".\n", kLogPrefix, first.c_str());
        VadUvazo(4, "%sInitializeScheduler: config string = \"%s\".\n", kLogPrefix, configuration.c_str());
        // Starting from kLibraryMissing makes the unsafe-name branch report a missing library
        // without any load.
        int load = kLibraryMissing;
        // An unsafe name, or no known folder, opens nothing and reads as a
        // missing library.
        if (m_SchedulersDir.empty() || !IsSafeSchedulerName(name)) {
            err = CreateErrorMsg(kLibraryMissing, second);
        } else {
            // The second attempt overwrites err. When both fail, err names `second`, while the log
            // line below names `first`.
            load = LoadSchedulerLibrary(err, first, prefix);
            if (load != kOk)
                load = LoadSchedulerLibrary(err, second, prefix);
        }
        if (load != kOk) {
            VadUvazo(2, "Error: SchedulerAdapter: InitializeScheduler: Error loading library \"%s\": %s.\n",
                     first.c_str(), err.c_str());
            // This also clears an earlier TQV selection, so a failed switch away from TQV leaves
            // the adapter uninitialised.
            UnLoadSchedulerLibrary();
            return load;
        }
        // The library's Initialize entry runs before CheckEnvironment. The user conversion inside
        // uses the current m_ServiceMode; the new serviceMode is stored only once both calls
        // succeed.
        int r = InitializeSchedulerLibraryAsUser(err, configuration, user);
        if (r == kOk)
            r = CheckEnvironment(err);
        // On failure the library stays loaded but the adapter is not marked initialised; the next
        // LoadSchedulerLibrary closes that handle first.
        if (r != kOk)
            return r;
        m_Initialized = true;
        m_ServiceMode = serviceMode;
        m_SchedulerName = name;
        m_Prefix = prefix;
        m_LibraryPath = first;
        return kOk;
    }();
    LogDone("InitializeScheduler");
    return result;
}

int SchedulerAdapter::InitializeSchedulerLibraryAsUser(AString& err, AString const& configuration,
                                                       io::CBlock const& user)
{
    LogStart("InitializeSchedulerLibrary");
    static const AString kOperation = "InitializeSchedulerLibrary";
    const int result = [&]() -> int {
        // With no library the error text is the generic "No scheduler proxy library loaded".
        if (!m_LibraryHandle)
            return FailWith(err, kNotLoaded, kOperation, "");
        auto fn = As<SchedInitializeFn>(GetSchedulerProc(kInitialize));
        if (!fn)
            return FailWith(err, kEntryMissing, kOperation, kInitialize);
        SubmissionUserStruct plainUser;
        // An unreadable user block is reported under kInitialize, and a refused conversion under
        // "InitializeSchedulerLibrary".
        if (const int r = UserStruct(err, user, m_ServiceMode, kInitialize, kOperation, plainUser); r != kOk)
            return r;
        const std::string config = Plain(configuration);
        fn(config.c_str(), plainUser);  // its result is not looked at
        return kOk;
    }();
    LogDone("InitializeSchedulerLibrary");
    return result;
}

namespace {
// When an operation reads and converts its input records: after the entry
// is found, or (ExecProxyFunc) before it is looked for.
enum class InputsRead { AfterEntry, BeforeEntry };

// Steps shared by the library operations: a library, the entry and the
// inputs (`prepare`, which logs its own failure) in `order`, then
// `call(fn)`, whose non-zero result is logged.
template <class Fn, class Prepare, class Call>
int LibraryCall(const SchedulerAdapter& self, bool loaded, AString& err, AString const& entry, InputsRead order,
                Prepare prepare, Call call)
{
    // `loaded` is the handle converted to bool. The failure uses an empty name, so err reads "No
    // scheduler proxy library loaded".
    if (!loaded)
        return FailWith(err, SchedulerAdapter::kNotLoaded, entry, "");
    if (order == InputsRead::BeforeEntry)
        if (const int r = prepare(); r != SchedulerAdapter::kOk)
            return r;
    auto fn = As<Fn>(self.GetSchedulerProc(entry));
    // The entry name is both the log name and the text, e.g. "Scheduler proxy library function
    // 'GetJobState' not found".
    if (!fn)
        return FailWith(err, SchedulerAdapter::kEntryMissing, entry, entry);
    if (order == InputsRead::AfterEntry)
        if (const int r = prepare(); r != SchedulerAdapter::kOk)
            return r;
    // A library's own non-zero code passes through unchanged, and it is logged with the err text
    // that `call` copied from the library.
    const int result = call(fn);
    return result == SchedulerAdapter::kOk ? result : Fail(result, entry, err);
}

// An operation without input records.
template <class Fn, class Call>
int LibraryCall(const SchedulerAdapter& self, bool loaded, AString& err, AString const& entry, Call call)
{
    // A prepare step that always succeeds, for entries without input records.
    return LibraryCall<Fn>(self, loaded, err, entry, InputsRead::AfterEntry, [] { return int(SchedulerAdapter::kOk); },
                           call);
}

// Writes `record` filled from `plain` into `out`.
template <class Record, class PlainRecord>
int WriteOut(AString& err, AString const& entry, PlainRecord const& plain, io::CBlock& out)
{
    Record record;
    record.FromStruct(plain);
    // A failed write replaces err with the kBadOutput text. LibraryCall then logs it, since the
    // code is non-zero.
    if (record.Write(out) != io::kNoError) {
        err = SchedulerAdapter::CreateErrorMsg(SchedulerAdapter::kBadOutput, entry);
        return SchedulerAdapter::kBadOutput;
    }
    return SchedulerAdapter::kOk;
}

// An entry that reports one record: it is written into `out` on success.
template <class Fn, class Record, class PlainRecord>
int ReportCall(const SchedulerAdapter& self, bool loaded, AString& err, AString const& entry, io::CBlock& out)
{
    // err takes the library's text even when the call succeeds; the record is written only on
    // success.
    return LibraryCall<Fn>(self, loaded, err, entry, [&](Fn fn) {
        std::string e;
        PlainRecord plain;
        int r = fn(e, plain);
        err = e;
        if (r == SchedulerAdapter::kOk)
            r = WriteOut<Record>(err, entry, plain, out);
        return r;
    });
}

// An entry that takes the submission user: the user block is read and
// converted before `call(fn, user)`.
template <class Fn, class Call>
int UserCall(const SchedulerAdapter& self, bool loaded, bool serviceMode, AString& err, AString const& entry,
             io::CBlock const& user, Call call)
{
    // `u` lives in this frame: the prepare step fills it, and because it runs before `call`
    // (AfterEntry), the call sees the converted user. Read and conversion failures are both
    // reported under the entry name.
    SubmissionUserStruct u;
    return LibraryCall<Fn>(
        self, loaded, err, entry, InputsRead::AfterEntry,
        [&] { return UserStruct(err, user, serviceMode, entry, entry, u); }, [&](Fn fn) { return call(fn, u); });
}
}  // namespace

// Declares `result`, so each use must be the last statement of a function that has no other
// `result`.
#define KC_LOGGED(name, body)            \
    LogStart(name);                      \
    const int result = body;             \
    LogDone(name);                       \
    return result

int SchedulerAdapter::CheckEnvironment(AString& err) const
{
    // No TQV forwarding here, so this check always needs a loaded library.
    KC_LOGGED("CheckEnvironment", (LibraryCall<SchedCheckEnvironmentFn>(*this, m_LibraryHandle, err, kCheckEnvironment,
                                   [&](SchedCheckEnvironmentFn fn) {
                                       std::string e;
                                       const int r = fn(e);
                                       err = e;
                                       return r;
                                   })));
}

int SchedulerAdapter::GetSchedulerInfo(AString& err, AString& info1, AString& info2, AString& info3,
                                       io::CBlock const& user) const
{
    // Under TQV the built-in scheduler's result is returned and the library is never touched.
    KC_FORWARD_TQV(GetSchedulerInfo(err, info1, info2, info3, user));
    KC_LOGGED("GetSchedulerInfo", (UserCall<SchedGetSchedulerInfoFn>(*this, m_LibraryHandle, m_ServiceMode, err, kGetSchedulerInfo, user,
                   [&](SchedGetSchedulerInfoFn fn, SubmissionUserStruct const& u) {
                                       // The strings are copied back to the caller even when the
                                       // library reports an error.
                                       std::string e, a, b, c;
                                       const int r = fn(e, a, b, c, u);
                                       err = e;
                                       info1 = a;
                                       info2 = b;
                                       info3 = c;
                                       return r;
                                   })));
}

int SchedulerAdapter::GetComputeResourceAttributes(AString& err, io::CBlock& out) const
{
    KC_FORWARD_TQV(GetComputeResourceAttributes(err, out));
    KC_LOGGED("GetComputeResourceAttributes",
              (ReportCall<SchedGetComputeResourceAttributesFn, JobAttributeDefinitions, AttributeDefinitionsStruct>(
                  *this, m_LibraryHandle, err, kGetComputeResourceAttributes, out)));
}

int SchedulerAdapter::AbortJob(AString& err, AString const& jobId, bool flag, io::CBlock const& user)
{
    KC_FORWARD_TQV(AbortJob(err, jobId, flag, user));
    LogStart("AbortJob");  // no end line
    return UserCall<SchedAbortJobFn>(*this, m_LibraryHandle, m_ServiceMode, err, kAbortJob, user,
                   [&](SchedAbortJobFn fn, SubmissionUserStruct const& u) {
        std::string e;
        // The job id is passed as a plain string; `flag` goes through unchanged.
        const int r = fn(e, Plain(jobId), flag, u);
        err = e;
        return r;
    });
}

int SchedulerAdapter::GetFilteredNodeList(AString& err, io::CBlock& out, io::CBlock const& resources)
{
    KC_FORWARD_TQV(GetFilteredNodeList(err, out, resources));
    // Declared outside both lambdas so the prepare step fills it and the call reads it.
    UniformComputeResources in;
    KC_LOGGED("GetFilteredNodeList",
              (LibraryCall<SchedGetFilteredNodeListFn>(
                  *this, m_LibraryHandle, err, kGetFilteredNodeList, InputsRead::AfterEntry,
                  [&] {
                      return ReadRecord(in, resources) == io::kNoError ? int(kOk)
                                                                      : UnreadableInput(err, kGetFilteredNodeList);
                  },
                  [&](SchedGetFilteredNodeListFn fn) {
                      UniformComputeResourcesStruct plainIn;
                      in.ToStruct(plainIn);
                      FilteredNodesStruct nodes;
                      std::string e;
                      int r = fn(e, nodes, plainIn);
                      err = e;
                      if (r == kOk)
                          r = WriteOut<FilteredNodes>(err, kGetFilteredNodeList, nodes, out);
                      return r;
                  })));
}

int SchedulerAdapter::GetJobState(AString& err, int& state, AString const& jobId, AString const& stateFileBase,
                                  io::CBlock const& user)
{
    // stateFileBase reaches only the built-in scheduler; the library entry gets no such argument.
    KC_FORWARD_TQV(GetJobState(err, state, jobId, stateFileBase, user));
    KC_LOGGED("GetJobState", (UserCall<SchedGetJobStateFn>(*this, m_LibraryHandle, m_ServiceMode, err, kGetJobState, user,
                   [&](SchedGetJobStateFn fn, SubmissionUserStruct const& u) {
                                  std::string e;
                                  // `state` is in-out: its incoming value goes to the library and
                                  // is replaced by whatever the library leaves in it.
                                  int s = state;
                                  const int r = fn(e, s, Plain(jobId), u);
                                  err = e;
                                  state = s;
                                  return r;
                              })));
}

int SchedulerAdapter::SetHeadNodeAsUser(AString& err, AString const& headNode, io::CBlock const& user)
{
    KC_FORWARD_TQV(SetHeadNodeAsUser(err, headNode, user));
    KC_LOGGED("SetHeadNode", (UserCall<SchedSetHeadNodeFn>(*this, m_LibraryHandle, m_ServiceMode, err, kSetHeadNode, user,
                   [&](SchedSetHeadNodeFn fn, SubmissionUserStruct const& u) {
                                  std::string e;
                                  const int r = fn(e, Plain(headNode), u);
                                  err = e;
                                  return r;
                              })));
}

int SchedulerAdapter::SupportsDependentJobs(AString& err, bool& supports)
{
    LogStart("SupportsDependentJobs()");
    int result = kOk;
    // TQV answers false with kOk and leaves err untouched.
    if (IsTqv(m_SchedulerName)) {
        supports = false;  // the built-in scheduler has no dependent jobs
    } else {
        result = LibraryCall<SchedSupportsDependentJobsFn>(*this, m_LibraryHandle, err, kSupportsDependentJobs,
                                                           [&](SchedSupportsDependentJobsFn fn) {
                                                               std::string e;
                                                               bool flag = false;
                                                               const int r = fn(e, flag);
                                                               err = e;
                                                               supports = flag;
                                                               return r;
                                                           });
    }
    LogDone("SupportsDependentJobs()");
    return result;
}

int SchedulerAdapter::GetProxySpecs(AString& err, io::CBlock& out) const
{
    KC_FORWARD_TQV(GetProxySpecs(err, out));
    KC_LOGGED("GetProxySpecs", (ReportCall<SchedGetProxySpecsFn, CSelectSchedulerProxySpecVec, SchedProxySpecVecStruct>(
                                   *this, m_LibraryHandle, err, kGetProxySpecs, out)));
}

int SchedulerAdapter::ExecProxyFunc(AString& err, AString& output, int function, io::CBlock const& cmdLine,
                                    io::CBlock const& user, AString const& text)
{
    KC_FORWARD_TQV(ExecProxyFunc(err, output, function, cmdLine, user, text));
    LogStart("ExecProxyFunc");
    JobCmdLine cmd;
    SubmissionUserStruct u;
    // The input blocks are read before the entry is looked up, so an unreadable block gives
    // kBadInput even when the library lacks ExecProxyFunc.
    return LibraryCall<SchedExecProxyFuncFn>(
        *this, m_LibraryHandle, err, kExecProxyFunc, InputsRead::BeforeEntry,
        [&] {
            JobSubmissionUser record;
            io::CReadError read;  // both blocks are read, whatever the first gave
            read += ReadRecord(cmd, cmdLine);
            read += ReadRecord(record, user);
            if (read.IsError())
                return UnreadableInput(err, kExecProxyFunc);
            return ConvertUser(err, record, m_ServiceMode, kExecProxyFunc, u);
        },
        [&](SchedExecProxyFuncFn fn) {
            CmdLineStruct plainCmd;
            cmd.ToStruct(plainCmd);
            std::string e, o;
            const int r = fn(e, o, function, plainCmd, u, Plain(text));
            err = e;
            output = o;
            return r;
        });
}

// Pointers to the caller's blocks, valid only for the duration of the SubmitOrPreview call they
// are passed to.
struct SchedulerAdapter::JobBlocks {
    io::CBlock const *cmdLine, *resources, *specifier, *options, *attributes, *user, *parameters;
};

int SchedulerAdapter::SubmitJobEx(AString& err, AString& output, io::CBlock const& cmdLine, io::CBlock const& resources,
                                  io::CBlock const& specifier, io::CBlock const& options, io::CBlock const& attributes,
                                  io::CBlock const& user, io::CBlock const& parameters)
{
    KC_FORWARD_TQV(SubmitJobEx(err, output, cmdLine, resources, specifier, options, attributes, user, parameters));
    LogStart("SubmitJobEx");  // no end line
    // `true` selects the submit entries; PreviewJobEx below passes `false`.
    return SubmitOrPreview(true, err, output,
                           {&cmdLine, &resources, &specifier, &options, &attributes, &user, &parameters});
}

int SchedulerAdapter::PreviewJobEx(AString& err, AString& preview, io::CBlock const& cmdLine,
                                   io::CBlock const& resources, io::CBlock const& specifier, io::CBlock const& options,
                                   io::CBlock const& attributes, io::CBlock const& user, io::CBlock const& parameters)
{
    KC_FORWARD_TQV(PreviewJobEx(err, preview, cmdLine, resources, specifier, options, attributes, user, parameters));
    LogStart("PreviewJobEx");
    return SubmitOrPreview(false, err, preview,
                           {&cmdLine, &resources, &specifier, &options, &attributes, &user, &parameters});
}

// Default parallelisation: exclusive use, one core per engine, and every engine allowed on one
// node. Example: engines 10 gives totalEngines 10 and maxEnginesPerNode 10.
static void InitializeJobParallelizationStruct(JobParallelizationStruct& p, int engines)
{
    p.exclusive = true;
    p.totalEngines = engines;
    p.coresPerEngine = 1;
    p.maxEnginesPerNode = engines;
}

int SchedulerAdapter::SubmitOrPreview(bool submit, AString& err, AString& output, JobBlocks const& b)
{
    // Names the log lines and error text, and is the entry tried for methods 3 and 5.
    const AString& op = submit ? kSubmitJobEx : kPreviewJobEx;
    if (!m_LibraryHandle)
        return FailWith(err, kNotLoaded, op, "");
    JobCmdLine cmd;
    UniformComputeResources uni;
    CSchedulerResourceSpecifier request;
    JobOptions options;
    JobAttributes attributes;
    JobSubmissionUser user;
    JobParameters parameters;
    io::CReadError read;  // every block is read, whatever the one before gave
    read += ReadRecord(cmd, *b.cmdLine);
    read += ReadRecord(uni, *b.resources);
    read += ReadRecord(request, *b.specifier);
    read += ReadRecord(options, *b.options);
    read += ReadRecord(attributes, *b.attributes);
    read += ReadRecord(user, *b.user);
    read += ReadRecord(parameters, *b.parameters);
    if (read.IsError())
        return UnreadableInput(err, op);
    SubmissionUserStruct plainUser;
    // The user is converted only after all seven blocks have read without error.
    if (const int r = ConvertUser(err, user, m_ServiceMode, op, plainUser); r != kOk)
        return r;
    CmdLineStruct plainCmd;
    cmd.ToStruct(plainCmd);
    UniformComputeResourcesStruct plainUni;
    uni.ToStruct(plainUni);
    JobOptionsStruct plainOptions;
    options.ToStruct(plainOptions);
    JobAttributesStruct plainAttributes;
    attributes.ToStruct(plainAttributes);
    CJobParameters params;
    parameters.ToInterface(params);

    // Routing by method: 3 or 5 go to the Ex entry; for "win" or "pbs" every other method goes to
    // SubmitJob or PreviewJob; otherwise 1 goes to the uniform entry and 2 or 4 to the non-uniform
    // one; any other method gives kBadInput. Example: "pbs" with method 3 takes the Ex entry,
    // because that branch is tested first.
    const int method = request.GetMethod();
    const bool winOrPbs =
        m_SchedulerName.CompareNoCase(kWinSchedulerName) == 0 || m_SchedulerName.CompareNoCase(kPbsSchedulerName) == 0;
    std::string e, o;
    int result = kOk;
    // Each look-up records the name it tried, so a missing entry or a failed call is reported
    // under that entry, not under op.
    const AString* entry = &op;  // the entry called, for the failure line
    auto lookUp = [&](AString const& name) {
        entry = &name;
        return GetSchedulerProc(name);
    };
    auto missing = [&] { return FailWith(err, kEntryMissing, *entry, *entry); };
    if (method == 3 || method == 5) {
        auto fn = As<SchedSubmitJobExFn>(lookUp(op));
        if (!fn)
            return missing();
        result = fn(e, o, plainCmd, plainUni, request, plainOptions, plainAttributes, plainUser, params);
    } else if (winOrPbs || method == 1 || method == 2 || method == 4) {
        JobParallelizationStruct par;
        NonUniformComputeResourcesStruct nodes;
        if (method != 1 && method != 2 && method != 4)
            KES_ASSERT_IMPL("0");  // win and pbs go ahead with the defaults
        if (method == 1)
            request.GetISpecifyJobParallelization().GetJobParallelizationStruct(par);
        else
            InitializeJobParallelizationStruct(par, submit || winOrPbs ? 10 : 100);
        if (method == 2 || method == 4)
            request.GetISpecifyNodeList().GetNonUniformComputeResourcesStruct(nodes);
        if (winOrPbs) {
            auto fn = As<SchedSubmitJobFn>(lookUp(submit ? kSubmitJob : kPreviewJob));
            if (!fn)
                return missing();
            result = fn(e, o, plainCmd, par, plainUni, nodes, plainOptions, plainAttributes, plainUser, params);
        } else if (method == 1) {
            auto fn = As<SchedSubmitUniformJobFn>(lookUp(submit ? kSubmitUniformJob : kPreviewUniformJob));
            if (!fn)
                return missing();
            result = fn(e, o, plainCmd, par, plainUni, plainOptions, plainAttributes, plainUser, params);
        } else {
            auto fn = As<SchedSubmitNonUniformJobFn>(lookUp(submit ? kSubmitNonUniformJob : kPreviewNonUniformJob));
            if (!fn)
                return missing();
            result = fn(e, o, plainCmd, par, nodes, plainOptions, plainAttributes, plainUser, params);
        }
    } else {
        KES_ASSERT_IMPL("0");
        // Unknown methods for schedulers other than win or pbs stop here without looking up any
        // entry.
        VadUvazo(2, "Error: SchedulerAdapter: %s: invalid resource specification method.\n", op.c_str());
        err = CreateErrorMsg(kBadInput, op);
        return kBadInput;
    }
    // The library's error text and output reach the caller even when it fails; a non-zero result
    // is logged under the last entry looked up.
    err = e;
    output = o;
    return result == kOk ? result : Fail(result, *entry, err);
}
