/*
 * Starts engine processes on the local machine and reworks their framework argument, a packed
 * "KestroCOM" block. LaunchLocalProcess strips every "EnvBlock" from that argument, quotes the
 * executable path and both arguments, and hands them to KestroCOMBatchProcess to run as the
 * current user. FindExePathForDirectStart picks the executable path. The loopback helper rewrites
 * the block's "CommDetails" so that "IPAddress" is the loopback address and the former addresses
 * move to "IPAddressVector"; EnableAddingLoopbackAddress reads the environment switch for it.
 * WriteDebugDump writes the argument and the user arguments to a file.
 */
#include "KestroCOMLocalEngineStart.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "cxcore/Application.h"
#include "cxcore/Block.h"
#include "cxcore/Files.h"
#include "cxcore/Log.h"
#include "cxcore/Token.h"
#include "IKestroCOMConfigurationManager.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMGlobals.h"

namespace {

const char* const kZeroString = "0";
const char* const kLoopbackAddress = "127.0.0.1";
const char* const kExeExtension = "";
// Setting this to exactly "0" stops the loopback address being added; unset, empty or any other
// value leaves it on.
const char* const kLoopbackEnv = "RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE";

// Adds a double quote at each end and leaves the text inside unchanged.
AString Quoted(AString const& text)
{
    return "\"" + text + "\"";
}

IKestroApplication* ConfiguredApplication()
{
    IKestroCOMConfigurationManager* manager = g_ConfigManager;
    return manager ? manager->GetKestroApplication() : nullptr;
}

}  // namespace

const char* const KestroCOMLocalEngineStart::kDebugDumpFileName = "DebugKestroCOM.kestroCOM";

int KestroCOMLocalEngineStart::LaunchLocalProcess(int& pid, AString const& exePath, AString frameworkArg,
                                                  AString const& userArgs)
{
    // Empty when the effective uid has no password entry or the lookup fails; it is passed on
    // either way.
    AString userName = KestroCOM::GetCurrentUserName();
    AString framework = frameworkArg;
    // The copy is stripped before quoting, so a framework argument that unpacks as a block reaches
    // the child without "EnvBlock" entries.
    RemoveEnvVarBlock(framework);

    AString args[3] = {Quoted(exePath), Quoted(framework), Quoted(userArgs)};
    VadUvazo(1, "*Info: ProcessLauncher cmdline 0 =  %s\n", args[0].c_str());
    VadUvazo(1, "*Info: ProcessLauncher Framework arg  =  %s\n", Quoted(kes_debug_data::PackedTextForLog(framework)).c_str());
    VadUvazo(1, "*Info: ProcessLauncher user arg  =  %s\n", args[2].c_str());

    // This process asks for itself: its own uid is the verified one.
    return KestroCOMBatchProcess::CreateBatchProcess(kLaunchAsCurrentUser, exePath, args, 3, pid, userName,
                                                     AString(), AString(), false, AString(), -1, -1, -1, 0,
                                                     true, static_cast<int>(geteuid()));
}

void KestroCOMLocalEngineStart::RemoveEnvVarBlock(AString& frameworkArg)
{
    VadUvazo(3, "*Info: KestroProcessLauncher::RemoveEnvVarBlock called.\n");
    io::CBlock block("KestroCOM");
    if (!block.Unpack(frameworkArg)) {
        // Packing the empty block would wipe the whole argument.
        VadUvazo(1, "*Warning: KestroProcessLauncher::RemoveEnvVarBlock, the framework argument is no block; "
                    "left unchanged.\n");
        return;
    }
    // Removes every "EnvBlock" entry, not just the first, before packing again.
    block.EraseAll("EnvBlock");
    frameworkArg = block.Pack();
}

AString KestroCOMLocalEngineStart::FindExePathForDirectStart(AString const& exeName, AString const& exeDir)
{
    // An explicit directory is used without checking that the file exists there.
    if (!exeDir.empty())
        return KestroCOM::CreateExePathName(exeName, exeDir);
    AString exeDirectory = core::GetExeDirPath();
    if (!exeDirectory.empty()) {
        AString candidate = KestroCOM::CreateExePathName(exeName, exeDirectory);
        LongFileName file(candidate);
        LFN_SynchWithObject(file);
        // The program's own directory is used only if the file there exists and is not a
        // directory.
        if (!LFN_IsDirectory(file) && LFN_Exists(file))
            return candidate;
    }
    // Last resort: the installation directory, or the bare name plus kExeExtension when there is
    // no application or the directory is empty.
    AString installDir;
    if (IKestroApplication* app = ConfiguredApplication())
        installDir = app->GetInstallationDir();
    return KestroCOM::CreateExePathName(exeName, installDir);
}

AString KestroCOMLocalEngineStart::WriteDebugDump(AString const& frameworkArg, AString const& userArgs,
                                                  IKestroApplication* application)
{
    IKestroApplication* app = application ? application : ConfiguredApplication();
    AString dir;
    // The temp dir is used only for applications with a file-based registry; otherwise
    // LongFileName gets an empty directory.
    if (app && app->SupportsFileBasedRegistry())
        dir = app->GetTempDir();
    LongFileName file(AString(kDebugDumpFileName), dir);
    AString path = file.FilePath();

    io::CBlock framework("KestroCOM");
    framework.Unpack(frameworkArg);
    io::CBlock user("UserBlock");
    user.AddText("UserArgs", userArgs);
    {
        // Replace mode overwrites an earlier dump, and the inner scope ends the stream before the
        // path is logged.
        io::CToken_ostream out(path, io::CToken_ostream::kReplace);
        framework.write(out);
        user.write(out);
        out.Close();
    }
    VadUvazo(4, "*Info: KestroCOM:ProcessLauncher, Dumped the commandlines for the server to:%s \n", path.c_str());
    return path;
}

namespace KestroCOM {

bool EnableAddingLoopbackAddress()
{
    const char* value = getenv(kLoopbackEnv);
    if (!value || !*value)
        return true;
    return AString(value) != kZeroString;
}

void AddLoobackAddressToFrameworkArg(AString& frameworkArg)
{
    VadUvazo(2, "INFO: AddLoobackAddressToFrameworkArg called.\n");
    io::CBlock block("KestroCOM");
    if (!block.Unpack(frameworkArg)) {
        VadUvazo(1, "*Warning: AddLoobackAddressToFrameworkArg, the framework argument is no block; left "
                    "unchanged.\n");
        return;
    }
    io::CBlock comm("CommDetails");
    // Without a "CommDetails" block an empty one is used, so the result holds just the loopback
    // "IPAddress".
    if (const io::CBlock* found = block.FindBlock("CommDetails"))
        comm = *found;

    // Example: IPAddress A and IPAddressVector [B, loopback] give the list [A, B, loopback].
    // Filtering leaves [A, B], so the result has IPAddress loopback and IPAddressVector [A, B].
    // Every loopback copy is dropped, while other duplicates stay.
    AString address = comm.GetText("IPAddress");
    std::vector<AString> list = comm.GetTextVec("IPAddressVector");
    if (!address.empty())
        list.insert(list.begin(), address);
    comm.EraseAll("IPAddress");
    comm.EraseAll("IPAddressVector");

    std::vector<AString> rest;
    for (auto const& a : list)
        if (a != kLoopbackAddress)
            rest.push_back(a);
    comm.AddText("IPAddress", kLoopbackAddress);
    // With no other address the vector is left out rather than written empty.
    if (!rest.empty())
        comm.AddTextVec("IPAddressVector", rest);

    block.EraseAll("CommDetails");
    block.AddBlock(comm);
    frameworkArg = block.Pack();
}

AString GetCurrentUserName()
{
    // The buffer starts at the system's suggested size, or 2048 when none is given. It may grow up
    // to 2097152 bytes, or up to the suggested size if that is larger.
    long sz = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = sz > 0 ? size_t(sz) : 2048;
    size_t limit = 2097152;
    if (sz > 0 && size_t(sz) > limit)
        limit = size_t(sz);
    uid_t uid = geteuid();
    for (;;) {
        std::vector<char> buf(size);
        struct passwd pw;
        struct passwd* res = nullptr;
        int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (err == ERANGE) {
            // From 2048 the buffer doubles up to 2097152; one more ERANGE at that size returns an
            // empty name.
            if (size > limit / 2)
                return AString();
            size *= 2;
            continue;
        }
        if (err != 0 || !res || !pw.pw_name)
            return AString();
        return AString(pw.pw_name);
    }
}

AString CreateExePathName(AString const& exeName, AString const& dir)
{
    AString name = exeName + kExeExtension;
    if (dir.empty())
        return name;
    return LongFileName(name, dir).FilePath();
}

}  // namespace KestroCOM
