// Framework-argument edits, the loopback switch, executable paths, the
// effective user's name and the integrated-debug-mode dump.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "cxcore/Application.h"
#include "cxcore/Block.h"
#include "cxcore/Files.h"
#include "cxcore/Token.h"
#include "KestroCOMLocalEngineStart.h"

using namespace batchtest;

namespace {

// Builds a "KestroCOM" framework block. CommDetails, added only when withComm is set, comes before
// Marshall, so the later check that CommDetails is last shows that the edit re-appends it. A null
// address or vec leaves that key out entirely.
io::CBlock MakeFramework(bool withComm, const char* address, std::vector<AString> const* vec)
{
    io::CBlock fw("KestroCOM");
    if (withComm) {
        io::CBlock& comm = fw.AddBlock("CommDetails");
        comm.AddText("TransportType", "TCP");
        if (address)
            comm.AddText("IPAddress", address);
        if (vec)
            comm.AddTextVec("IPAddressVector", *vec);
        comm.AddInt("ListenPort", 40123);
    }
    io::CBlock& marshall = fw.AddBlock("Marshall");
    marshall.AddInt("InstanceID", 17);
    return fw;
}

// One row of the loopback table. hasVec is kept apart from vec so that a missing IPAddressVector
// key can be told from an empty one. An empty expectVec means the key must be missing afterwards.
struct LoopbackCase {
    const char* name;
    bool withComm;
    const char* address;  // null: no "IPAddress"
    std::vector<AString> vec;
    bool hasVec;
    std::vector<AString> expectVec;  // empty: no vector afterwards
};

TEST(FrameworkEdits, LoopbackAddressGoesFirst)
{
    const std::vector<LoopbackCase> cases = {
        {"mixed", true, "192.0.2.3", {"192.0.2.3", "127.0.0.1", "198.51.100.7"}, true,
         {"192.0.2.3", "192.0.2.3", "198.51.100.7"}},
        {"loopback_only", true, "127.0.0.1", {}, false, {}},
        {"empty_address", true, "", {}, false, {}},
        {"no_address_vector_only", true, nullptr, {"203.0.113.9"}, true, {"203.0.113.9"}},
        {"several_loopbacks", true, "127.0.0.1", {"127.0.0.1", "192.0.2.1", "127.0.0.1"}, true, {"192.0.2.1"}},
        {"other_loopback_kept", true, "127.0.0.2", {}, false, {"127.0.0.2"}},
        {"no_comm_details", false, nullptr, {}, false, {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer into c.vec stays valid for this iteration, which is all MakeFramework needs.
        io::CBlock before = MakeFramework(c.withComm, c.address, c.hasVec ? &c.vec : nullptr);
        AString text = before.Pack();
        // The edit works in place on packed text, so the result is unpacked again before it is
        // checked.
        KestroCOM::AddLoobackAddressToFrameworkArg(text);
        io::CBlock after;
        ASSERT_TRUE(after.Unpack(text));
        EXPECT_EQ(after.Name(), "KestroCOM");
        const io::CBlock* comm = after.FindBlock("CommDetails");
        // Even the "no_comm_details" row must end with a CommDetails block, which the edit
        // creates.
        ASSERT_NE(comm, nullptr);
        EXPECT_EQ(comm->GetText("IPAddress"), "127.0.0.1");
        bool found = false;
        std::vector<AString> vec = comm->GetTextVec("IPAddressVector", &found);
        EXPECT_EQ(found, !c.expectVec.empty());
        EXPECT_EQ(vec, c.expectVec);
        // One of each key; the others keep their values.
        size_t addresses = 0;
        // Counting the items catches an edit that appends a second IPAddress instead of replacing
        // the first, which GetText alone would not show.
        for (auto const& item : *comm)
            addresses += item.Name() == "IPAddress";
        EXPECT_EQ(addresses, 1u);
        // Rows without CommDetails start with no TransportType or ListenPort, so there is nothing
        // to compare.
        if (c.withComm) {
            EXPECT_EQ(comm->GetText("TransportType"), "TCP");
            EXPECT_EQ(comm->GetInt("ListenPort"), 40123);
        }
        // The rest of the framework block is untouched; CommDetails comes last.
        ASSERT_NE(after.FindBlock("Marshall"), nullptr);
        EXPECT_EQ(after.FindBlock("Marshall")->GetInt("InstanceID"), 17);
        EXPECT_EQ(after.Item(after.Size() - 1).Name(), "CommDetails");
    }
}

TEST(FrameworkEdits, TextThatIsNoBlockIsLeftAlone)
{
    // Both unparsable text and the empty string must come back byte for byte from both edits.
    for (AString bad : {AString("not a block {"), AString("")}) {
        AString text = bad;
        KestroCOM::AddLoobackAddressToFrameworkArg(text);
        EXPECT_EQ(text, bad);
        KestroCOMLocalEngineStart::RemoveEnvVarBlock(text);
        EXPECT_EQ(text, bad);
    }
}

TEST(FrameworkEdits, RemoveEnvVarBlockDropsOnlyTheEnvironment)
{
    io::CBlock fw = MakeFramework(true, "192.0.2.3", nullptr);
    // The copy is taken before EnvBlock is added, so it is exactly what the edit should leave.
    io::CBlock expected = fw;
    io::CBlock& env = fw.AddBlock("EnvBlock");
    env.AddText("KESTRO_DEBUG_MODE", "5");
    AString text = fw.Pack();
    KestroCOMLocalEngineStart::RemoveEnvVarBlock(text);
    io::CBlock after;
    ASSERT_TRUE(after.Unpack(text));
    EXPECT_EQ(after, expected);
    // Searching the text as well as the block shows that no trace of the environment value
    // survives in the packed string.
    EXPECT_EQ(text.find("KESTRO_DEBUG_MODE"), std::string::npos);

    // Without one: same content.
    AString plain = expected.Pack();
    // Without an EnvBlock the text may be repacked, so blocks are compared instead of strings.
    KestroCOMLocalEngineStart::RemoveEnvVarBlock(plain);
    io::CBlock same;
    ASSERT_TRUE(same.Unpack(plain));
    EXPECT_EQ(same, expected);
}

TEST(LoopbackSwitch, OnlyExactZeroDisablesItReadAtEachCall)
{
    const char* name = "RADARIRO_USE_LOOPBACK_FOR_LOCAL_SOLVE";
    const char* saved = getenv(name);
    // The value is copied because setenv and unsetenv may invalidate the pointer that getenv
    // returned.
    std::string keep = saved ? saved : "";
    struct C {
        const char* value;  // null: unset
        bool expect;
    };
    // Only the exact string "0" turns the switch off: blanks around it, "00", "1", empty and unset
    // all leave it on. The second "0", after "00", shows that the variable is read again at each
    // call.
    for (C c : {C{nullptr, true}, C{"", true}, C{"0", false}, C{" 0", true}, C{"0 ", true}, C{"1", true},
                C{"00", true}, C{"0", false}}) {
        if (c.value)
            setenv(name, c.value, 1);
        else
            unsetenv(name);
        EXPECT_EQ(KestroCOM::EnableAddingLoopbackAddress(), c.expect) << (c.value ? c.value : "(unset)");
    }
    // Puts the caller's environment back so later tests see the original setting.
    if (saved)
        setenv(name, keep.c_str(), 1);
    else
        unsetenv(name);
}

TEST(ExePaths, NameInDirectory)
{
    // An empty directory gives the bare name, and a trailing slash is not doubled.
    EXPECT_EQ(KestroCOM::CreateExePathName("engine", ""), "engine");
    EXPECT_EQ(KestroCOM::CreateExePathName("engine", "/opt/kc"), "/opt/kc/engine");
    EXPECT_EQ(KestroCOM::CreateExePathName("engine", "/opt/kc/"), "/opt/kc/engine");
}

TEST(ExePaths, DirectStartSearch)
{
    // A given directory is used unchecked.
    EXPECT_EQ(KestroCOMLocalEngineStart::FindExePathForDirectStart("engine", "/nonexistent/dir"),
              "/nonexistent/dir/engine");
    // The running executable's directory, when the engine is there.
    EXPECT_EQ(KestroCOMLocalEngineStart::FindExePathForDirectStart("kc_batch_child", ""),
              BinDir() + "/kc_batch_child");
    // Not there: the installation directory (none configured: the bare name).
    EXPECT_EQ(KestroCOMLocalEngineStart::FindExePathForDirectStart("kc_no_such_engine", ""), "kc_no_such_engine");
    // A directory named like the engine does not count.
    std::string probe = "kc_localstart_probe_" + std::to_string(getpid());
    // The pid in the name keeps parallel runs apart. rmdir runs before the check, so the directory
    // is gone whatever the result.
    ASSERT_EQ(mkdir((BinDir() + "/" + probe).c_str(), 0755), 0);
    AString found = KestroCOMLocalEngineStart::FindExePathForDirectStart(probe, "");
    rmdir((BinDir() + "/" + probe).c_str());
    EXPECT_EQ(found, probe);
}

TEST(CurrentUser, NameOfEffectiveUser)
{
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // The expected name comes from the password entry of the effective uid, not the real uid.
    EXPECT_EQ(KestroCOM::GetCurrentUserName(), pw->pw_name);
}

// Minimal application for WriteDebugDump. Only SupportsFileBasedRegistry and GetTempDir return
// values, and these two choose where the dump goes.
class DumpApp : public IKestroApplication {
public:
    DumpApp(bool fileRegistry, std::string temp) : m_fileRegistry(fileRegistry), m_temp(std::move(temp)) {}
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
    bool SupportsFileBasedRegistry() const override { return m_fileRegistry; }
    AString GetTempDir() override { return m_temp; }

private:
    bool m_fileRegistry;
    std::string m_temp;
};

// The dump must hold the framework block and then a UserBlock whose single item is UserArgs, read
// in that order from one token stream.
void ExpectDumpReadsBack(std::string const& path, io::CBlock const& framework, AString const& userArgs)
{
    io::CToken_istream in(path);
    ASSERT_TRUE(in.is_open()) << path;
    io::CBlock fw;
    ASSERT_TRUE(in.ReadBlock(fw));
    EXPECT_EQ(fw, framework);
    io::CBlock user;
    ASSERT_TRUE(in.ReadBlock(user));
    EXPECT_EQ(user.Name(), "UserBlock");
    EXPECT_EQ(user.Size(), 1u);
    EXPECT_EQ(user.GetText("UserArgs"), userArgs);
}

TEST(DebugDump, WrittenInTempDirWithFileRegistry)
{
    TempDir dir;
    io::CBlock fw = MakeFramework(true, "192.0.2.3", nullptr);
    // The EnvBlock stays in the dump, since the block read back must equal fw including it.
    fw.AddBlock("EnvBlock").AddText("KESTRO_DEBUG_MODE", "3");
    AString userArgs = "-batch \"a file.prj\" -x";
    // The temp directory ends in a slash and the expected path has only one there, so the file
    // name is appended without another separator.
    DumpApp app(true, dir.Path() + "/");
    AString path = KestroCOMLocalEngineStart::WriteDebugDump(fw.Pack(), userArgs, &app);
    EXPECT_EQ(path, dir.Path() + "/DebugKestroCOM.kestroCOM");
    ExpectDumpReadsBack(path, fw, userArgs);
}

TEST(DebugDump, WrittenInWorkingDirectoryOtherwise)
{
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.Path().c_str()), 0);
    io::CBlock fw = MakeFramework(true, "192.0.2.3", nullptr);
    // Without a file-based registry the temp directory is ignored, which is why a directory that
    // does not exist is harmless here.
    DumpApp app(false, "/nonexistent/");
    AString path = KestroCOMLocalEngineStart::WriteDebugDump(fw.Pack(), "", &app);
    // The old working directory is restored before any check so later tests do not run inside the
    // temporary one.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(path, dir.Path() + "/DebugKestroCOM.kestroCOM");
    ExpectDumpReadsBack(dir.Path() + "/DebugKestroCOM.kestroCOM", fw, "");
}

}  // namespace
