/*
 * Tests the configuration manager against a fresh temporary directory in each test. Each test
 * writes a configuration file beside a product path that is never created, initializes a manager
 * from that path, and checks what the manager reports, writes to disk and logs. TestManager
 * replaces the address lookup with a fixed list and a settable return code, so the communication
 * details it produces are predictable. ConfigTest creates the directory, sets the debug level for
 * the test, and undoes both in TearDown. Later fixtures override the file read, either to probe
 * which lock is held around it or to attempt a write from inside it.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "cxcore/Application.h"
#include "cxcore/Log.h"
#include "cxcore/Sync.h"
#include "KestroCOMConfigurationManager.h"
#include "TestSupport.h"

namespace {

// Wraps text in single quotes for the shell and turns each embedded quote into '\'' (close,
// escaped quote, reopen), so a'b becomes 'a'\''b'. TearDown's rm -rf then receives the directory
// as a single word.
std::string Quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The address selection is replaced so that these tests never depend on the
// machine's interfaces; the real selection is tested in network namespaces.
class TestManager : public KestroCOMConfigurationManager {
public:
    // The application defaults to null; CredentialsAndWindowHandle shows that GetUserCredentials
    // then leaves its outputs unchanged and returns 0.
    explicit TestManager(IKestroApplication* app = nullptr) : KestroCOMConfigurationManager(app) {}
    // Counts every call so tests can tell whether Initialize asked for addresses. It copies the
    // fixed list and returns rc; a non-zero rc is what Initialize itself returns in
    // AddressSelectionFailureIsReturned.
    int GetIPAddressesForConnectionToDesktop(std::vector<AString>& list, AString& error) const override
    {
        ++calls;
        list = addresses;
        return rc;
    }
    // Order matters. With no address from the file, the first entry becomes IPAddress and the rest
    // form IPAddressVector. An address the file names is dropped from the vector instead.
    std::vector<AString> addresses{"198.51.100.7", "203.0.113.9"};
    int rc = 0;
    // Mutable because the override is const.
    mutable int calls = 0;
};

class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so after the call tmpl holds the created directory's
        // name. ASSERT_NE ends SetUp if creation failed.
        char tmpl[] = "/tmp/kc_cfg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Only the path is used and no file is made there, so FilesInDir counts only the
        // configuration file and whatever a test adds.
        product = dir + "/engine.exe";
        cfg = dir + "/engine.cfg";
        // The level is saved here and restored in TearDown, so setting it to 3 does not carry over
        // into later tests.
        oldLevel = my_kes_debug_data.GetLevel();
        my_kes_debug_data.SetLevel(3);
    }
    void TearDown() override
    {
        my_kes_debug_data.SetLevel(oldLevel);
        // Removes the directory with everything tests put in it, including links and subfolders.
        std::system(("rm -rf " + Quote(dir)).c_str());
    }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line initializes or reads.
    void WriteCfg(const std::string& text) { std::ofstream(cfg) << text; }
    // Serializes a container of blocks into the text form that the manager parses.
    void WriteCfg(const io::CBlock& container) { WriteCfg(io::CBlock::WriteTextSequence(container)); }
    // engine:1.0 registered at /opt/engine/one.
    void WriteCfgWithOneEngine()
    {
        // A top-level container holding one server block; several tests rewrite this file between
        // rows to restore a known start.
        io::CBlock file;
        io::CBlock servers("Managed COM Servers");
        servers.AddText("engine:1.0", "/opt/engine/one");
        file.AddBlock(servers);
        WriteCfg(file);
    }
    std::string ReadCfg()
    {
        std::ifstream in(cfg);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Returns the CommDetails block as the manager currently reports it, whether built by
    // Initialize or published later.
    io::CBlock CommDetails(const KestroCOMConfigurationManager& m)
    {
        io::CBlock cd("CommDetails");
        m.GetCommunicationBlock(cd, "CommDetails");
        return cd;
    }
    // Builds the Default:CommDetails wrapper. A null ip or port omits that key, so the defaults
    // can be observed. Type 1 is the case where lookup runs; OtherTransportTypeSkipsAddressLookup
    // uses 2 and the lookup is never called.
    static io::CBlock DefaultComm(const char* ip, const char* port, int type = 1)
    {
        io::CBlock d("Default:CommDetails");
        io::CBlock cd("CommDetails");
        cd.AddInt("TransportType", type);
        if (ip)
            cd.AddText("IPAddress", ip);
        if (port)
            cd.AddText("ListenPort", port);
        d.AddBlock(cd);
        return d;
    }
    // Counts directory entries other than "." and "..": names that do not start with a dot pass at
    // once, and dot names are compared in full.
    size_t FilesInDir()
    {
        size_t n = 0;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.' || (std::string(e->d_name) != "." && std::string(e->d_name) != ".."))
                    ++n;
            closedir(d);
        }
        return n;
    }

    std::string dir, product, cfg;
    int oldLevel = 0;
    // Collects assertion reports raised during the test; several tests check their exact count and
    // text.
    AssertCapture asserts;
};

} // namespace

TEST_F(ConfigTest, FileNameIsBesideTheProductPath)
{
    TestManager m;
    m.Initialize(product);
    AString p;
    m.GetConfigurationFullPathAndName(p);
    EXPECT_EQ(p, cfg);
    m.GetProductFullPathAndName(p);
    EXPECT_EQ(p, product);
    // The bridge's form: working directory, a backslash and the library name.
    TestManager bridge;
    // A backslash separator, as the bridge passes it, still gives the .cfg name beside it, joined
    // with a forward slash.
    bridge.Initialize(dir + "\\DeskrelayLib.dll");
    bridge.GetConfigurationFullPathAndName(p);
    EXPECT_EQ(p, dir + "/DeskrelayLib.cfg");
}

TEST_F(ConfigTest, MissingEmptyOrMalformedFileGivesDefaults)
{
    // No file, an empty file, an unterminated block, unbalanced braces and unreadable bytes must
    // all give the same defaults.
    const char* variants[] = {nullptr, "", "Default:CommDetails {\n  CommDetails { TransportType = 7\n",
                              "this is not block text {{{", "\x01\x02\xff garbage"};
    for (const char* v : variants) {
        SCOPED_TRACE(v ? v : "<missing>");
        // Removes the previous iteration's file, so the null case really has none.
        unlink(cfg.c_str());
        if (v)
            WriteCfg(v);
        LogCapture log;
        TestManager m;
        EXPECT_EQ(m.Initialize(product), 0);
        io::CBlock cd = CommDetails(m);
        EXPECT_EQ(cd.GetInt("TransportType"), 1);
        EXPECT_EQ(cd.GetText("IPAddress"), "198.51.100.7");
        // ListenPort exists but is empty: with a fallback given, GetText returns "" rather than
        // "unset".
        EXPECT_EQ(cd.GetText("ListenPort", "unset"), "");
        EXPECT_EQ(cd.GetText("SubnetBroadcastMask"), "255.255.255.0");
        // With no address in the file, the first looked-up address is IPAddress and the second
        // goes to the vector.
        EXPECT_EQ(cd.GetTextVec("IPAddressVector"), std::vector<AString>{"203.0.113.9"});
        EXPECT_TRUE(log.Has("KestroCOMConfigurationManager::Initialize(): listening on all IP addresses."));
        EXPECT_TRUE(log.Has("*Info: IP address in config mgr is \"198.51.100.7\"."));
        if (!v) {
            EXPECT_TRUE(log.Has("no configuration file"));
        } else if (*v) {
            EXPECT_TRUE(log.Has("is not readable"));
        }
        // File operations refuse to work on a file that yields no blocks.
        io::CBlock b("Anything");
        // As long as the file yields no blocks, reads, writes, registration and path lookups all
        // return the same refusal code.
        EXPECT_EQ(m.ReadBlockFromConfigFile(b), -16);
        EXPECT_EQ(m.WriteBlockToConfigFile(b), -16);
        EXPECT_EQ(m.RegisterServer("eng", "1", "/x"), -16);
        AString path;
        EXPECT_EQ(m.GetExeFullPathAndName(path, "eng", "1"), -16);
    }
}

TEST_F(ConfigTest, FileAddressWinsAndIsNotRepeatedInVector)
{
    io::CBlock file;
    // The file gives address, port and an extra key at the wrapper level.
    io::CBlock d = DefaultComm("203.0.113.9", "4000");
    d.AddText("Extra", "kept");
    file.AddBlock(d);
    WriteCfg(file);
    io::CBlock defaults;
    // The product defaults differ in address and port but supply a mask that the file lacks.
    io::CBlock pd = DefaultComm("192.0.2.1", "5000");
    pd.FindBlock("CommDetails")->AddText("SubnetBroadcastMask", "255.255.0.0");
    defaults.AddBlock(pd);

    TestManager m;
    // Defaults are handed over before Initialize, which merges them under the file's values.
    m.SetProductDefaultsIntoConfigurationManager(defaults);
    ASSERT_EQ(m.Initialize(product), 0);
    io::CBlock cd = CommDetails(m);
    EXPECT_EQ(cd.GetText("IPAddress"), "203.0.113.9");
    EXPECT_EQ(cd.GetText("ListenPort"), "4000");
    EXPECT_EQ(cd.GetText("SubnetBroadcastMask"), "255.255.0.0");  // from the defaults, file has none
    // The file's address is removed from the looked-up list, so the vector keeps only the other
    // address.
    EXPECT_EQ(cd.GetTextVec("IPAddressVector"), std::vector<AString>{"198.51.100.7"});
    io::CBlock all("Default:CommDetails");
    // With false, the copy read at Initialize is returned rather than the file being read again.
    // Keys beside the CommDetails sub-block survive.
    ASSERT_EQ(m.GetConfigurationBlock(all, false), 0);
    EXPECT_EQ(all.GetText("Extra"), "kept");
    // Key order of the rebuilt block.
    ASSERT_EQ(cd.Size(), 5u);
    EXPECT_EQ(cd.Item(0).Name(), "TransportType");
    EXPECT_EQ(cd.Item(1).Name(), "IPAddress");
    EXPECT_EQ(cd.Item(2).Name(), "ListenPort");
    EXPECT_EQ(cd.Item(3).Name(), "IPAddressVector");
    EXPECT_EQ(cd.Item(4).Name(), "SubnetBroadcastMask");
}

TEST_F(ConfigTest, OnlyLoopbackOverridesFileAddress)
{
    io::CBlock file;
    file.AddBlock(DefaultComm("203.0.113.9", "4000"));
    WriteCfg(file);
    LogCapture log;
    TestManager m;
    // When the only address found is loopback, it replaces the file's address and no vector is
    // produced.
    m.addresses = {"127.0.0.1"};
    ASSERT_EQ(m.Initialize(product), 0);
    io::CBlock cd = CommDetails(m);
    EXPECT_EQ(cd.GetText("IPAddress"), "127.0.0.1");
    EXPECT_EQ(cd.FindValue("IPAddressVector"), nullptr);
    EXPECT_TRUE(log.Has("KestroCOMConfigurationManager::Initialize(): listening on loopback IP address only."));
}

TEST_F(ConfigTest, OtherTransportTypeSkipsAddressLookup)
{
    io::CBlock file;
    file.AddBlock(DefaultComm("203.0.113.9", "4000", 2));
    WriteCfg(file);
    TestManager m;
    ASSERT_EQ(m.Initialize(product), 0);
    // Transport 2 never calls the lookup, and IPAddress and ListenPort come out empty even though
    // the file set them.
    EXPECT_EQ(m.calls, 0);
    io::CBlock cd = CommDetails(m);
    EXPECT_EQ(cd.GetInt("TransportType"), 2);
    EXPECT_EQ(cd.GetText("IPAddress", "unset"), "");
    EXPECT_EQ(cd.GetText("ListenPort", "unset"), "");
    // This path raises exactly one assertion report, with the text checked below.
    auto r = asserts.Reports();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], "!ipvec.empty()");
}

TEST_F(ConfigTest, AddressSelectionFailureIsReturned)
{
    TestManager m;
    // A failed lookup makes Initialize return the same code. The caller's block passed to
    // GetCommunicationBlock is left as it was, and one assertion is reported.
    m.rc = -16;
    EXPECT_EQ(m.Initialize(product), -16);
    io::CBlock cd("CommDetails");
    cd.AddText("Marker", "untouched");
    EXPECT_EQ(m.GetCommunicationBlock(cd, "CommDetails"), 0);
    EXPECT_EQ(cd.GetText("Marker"), "untouched");
    EXPECT_EQ(asserts.Count(), 1u);
    EXPECT_EQ(asserts.Reports()[0], "0");
}

TEST_F(ConfigTest, PublishedBlockCarriesOldVector)
{
    TestManager m;
    ASSERT_EQ(m.Initialize(product), 0);
    io::CBlock listened("CommDetails");
    listened.AddInt("TransportType", 1);
    listened.AddText("IPAddress", "198.51.100.7");
    listened.AddText("ListenPort", "40123");
    // A published block without a vector gets the vector computed at Initialize, while its own
    // port replaces the old one.
    ASSERT_EQ(m.SetDefaultCommBlock(listened), 0);
    io::CBlock cd = CommDetails(m);
    EXPECT_EQ(cd.GetText("ListenPort"), "40123");
    EXPECT_EQ(cd.GetTextVec("IPAddressVector"), std::vector<AString>{"203.0.113.9"});
    // A second publication with its own vector keeps that one.
    listened.AddTextVec("IPAddressVector", {"192.0.2.5"});
    listened.SetText("ListenPort", "40124");
    m.SetDefaultCommBlock(listened);
    cd = CommDetails(m);
    EXPECT_EQ(cd.GetText("ListenPort"), "40124");
    EXPECT_EQ(cd.GetTextVec("IPAddressVector"), std::vector<AString>{"192.0.2.5"});
    // Publishing never writes the file.
    EXPECT_NE(access(cfg.c_str(), F_OK), 0);
}

TEST_F(ConfigTest, StubInstanceDefaultIDs)
{
    TestManager none;
    none.Initialize(product);
    int value = 5;
    // Without an InstanceIDDefaults block the call is refused and the caller's value is not
    // touched.
    EXPECT_EQ(none.GetStubInstanceDefaultID(value, 1, "Factory"), -16);
    EXPECT_EQ(value, 5);

    io::CBlock file;
    io::CBlock ids("InstanceIDDefaults");
    ids.AddInt("KestroCOMDaemonProxyStubFactory:1", 10);
    ids.AddInt("KestroCOMDaemonProxyStubFactory:2", 11);
    file.AddBlock(ids);
    WriteCfg(file);
    TestManager m;
    m.Initialize(product);
    // Keys take the form name:number; asking for 2 with an invalid value fetches 11.
    value = id::invalidID;
    EXPECT_EQ(m.GetStubInstanceDefaultID(value, 2, "KestroCOMDaemonProxyStubFactory"), 0);
    EXPECT_EQ(value, 11);
    value = id::invalidID;
    // With no entry for 3, the result depends on the value passed in: 1 when it is invalidID, 0
    // and unchanged when it already holds 77.
    EXPECT_EQ(m.GetStubInstanceDefaultID(value, 3, "KestroCOMDaemonProxyStubFactory"), 1);
    value = 77;
    EXPECT_EQ(m.GetStubInstanceDefaultID(value, 3, "KestroCOMDaemonProxyStubFactory"), 0);
    EXPECT_EQ(value, 77);
}

TEST_F(ConfigTest, RegisterAndWriteReadBackIdentically)
{
    io::CBlock file;
    io::CBlock daemon("Daemon CommDetails");
    daemon.AddInt("TransportType", 1);
    daemon.AddText("ListenPort", "32958");
    file.AddBlock(daemon);
    io::CBlock other("Other");
    // Quotes, braces, an equals sign and a backslash must survive the round trip, along with a
    // double at full precision and a vector holding a space and an empty item.
    other.AddText("Quoted", "a \"b\" = {c}\\d");
    other.AddDouble("Pi", 3.141592653589793);
    other.AddTextVec("Vec", {"x", "y z", ""});
    file.AddBlock(other);
    WriteCfg(file);
    // Set here so that the rewrite can be checked for keeping these bits.
    chmod(cfg.c_str(), 0640);

    TestManager m;
    m.Initialize(product);
    ASSERT_EQ(m.RegisterServer("engine", "2.1", "/opt/eng/bin/engine"), 0);
    ASSERT_EQ(m.RegisterServer("solver", "1.0", "/opt/solver with space/solver"), 0);
    AString path;
    EXPECT_EQ(m.GetExeFullPathAndName(path, "engine", "2.1"), 0);
    EXPECT_EQ(path, "/opt/eng/bin/engine");
    // An unregistered version returns -3 and clears the path.
    EXPECT_EQ(m.GetExeFullPathAndName(path, "engine", "9.9"), -3);
    EXPECT_EQ(path, "");

    io::CBlock updated("Other");
    updated.AddText("Replaced", "yes");
    // Replaces the file's Other block with different keys and a nested block.
    updated.AddBlock(daemon);
    ASSERT_EQ(m.WriteBlockToConfigFile(updated), 0);
    // Unregistering engine leaves only solver in the servers block.
    ASSERT_EQ(m.UnRegisterServer("engine", "2.1"), 0);
    EXPECT_EQ(m.GetExeFullPathAndName(path, "engine", "2.1"), -3);

    // A fresh reader of the file sees exactly what was written.
    TestManager reader;
    reader.Initialize(product);
    io::CBlock back("Other");
    ASSERT_EQ(reader.ReadBlockFromConfigFile(back), 0);
    // A second manager reads the file afresh, so equality shows what is on disk and not a held
    // copy.
    EXPECT_EQ(back, updated);
    io::CBlock d("Daemon CommDetails");
    ASSERT_EQ(reader.GetKestroCOMDaemonCommDetails(d), 0);
    EXPECT_EQ(d, daemon);
    io::CBlock servers("Managed COM Servers");
    ASSERT_EQ(reader.ReadBlockFromConfigFile(servers), 0);
    ASSERT_EQ(servers.Size(), 1u);
    EXPECT_EQ(servers.GetText("solver:1.0"), "/opt/solver with space/solver");
    // Blocks keep their order, the replaced one moves to the end; no
    // temporary files are left; the permissions are the old file's.
    io::CBlock all;
    // Parses the raw file to check the order of its blocks.
    ASSERT_TRUE(io::CBlock::ReadTextSequence(ReadCfg(), all));
    ASSERT_EQ(all.Size(), 3u);
    EXPECT_EQ(all.Item(0).Block()->Name(), "Daemon CommDetails");
    EXPECT_EQ(all.Item(1).Block()->Name(), "Managed COM Servers");
    EXPECT_EQ(all.Item(2).Block()->Name(), "Other");
    // Only the configuration file remains, so the rewrite leaves no temporary file behind.
    EXPECT_EQ(FilesInDir(), 1u);
    struct stat st;
    ASSERT_EQ(stat(cfg.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A configuration file that links to a shared one: the registration
// reaches the shared file, and the link stays.
TEST_F(ConfigTest, RegisterWritesThroughALinkedFile)
{
    // A shared folder holds the real file with one block that must survive the registration.
    const std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    io::CBlock file;
    io::CBlock other("Other");
    other.AddText("Kept", "yes");
    file.AddBlock(other);
    std::ofstream(shared + "/site.cfg") << io::CBlock::WriteTextSequence(file);
    chmod((shared + "/site.cfg").c_str(), 0640);
    // Root (a launch daemon) writing a file of someone else's keeps it theirs.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((shared + "/site.cfg").c_str(), 4242, 4243), 0);
    }
    // A relative link from the configuration path to the shared file.
    ASSERT_EQ(symlink("shared/site.cfg", cfg.c_str()), 0);

    TestManager m;
    m.Initialize(product);
    ASSERT_EQ(m.RegisterServer("engine", "2.1", "/opt/eng/bin/engine"), 0);

    struct stat st;
    // lstat examines the link itself, which must still be a link and not have been replaced by a
    // regular file.
    ASSERT_EQ(lstat(cfg.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat((shared + "/site.cfg").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 4243u);
    }
    io::CBlock servers("Managed COM Servers");
    TestManager reader;
    reader.Initialize(product);
    ASSERT_EQ(reader.ReadBlockFromConfigFile(servers), 0);
    EXPECT_EQ(servers.GetText("engine:2.1"), "/opt/eng/bin/engine");
    io::CBlock kept("Other");
    ASSERT_EQ(reader.ReadBlockFromConfigFile(kept), 0);
    EXPECT_EQ(kept, other);
    // No temporary file is left in either folder.
    EXPECT_EQ(FilesInDir(), 2u);  // the link and the shared folder
    size_t inShared = 0;
    if (DIR* d = opendir(shared.c_str())) {
        while (dirent* e = readdir(d))
            inShared += std::string(e->d_name) != "." && std::string(e->d_name) != "..";
        closedir(d);
    }
    EXPECT_EQ(inShared, 1u);
}

TEST_F(ConfigTest, UnregisterWithoutFileCreatesNothing)
{
    TestManager m;
    m.Initialize(product);
    // Unregistering without a file is refused and creates neither the file nor anything else.
    EXPECT_EQ(m.UnRegisterServer("engine", "2.1"), -16);
    EXPECT_EQ(access(cfg.c_str(), F_OK), -1);
    EXPECT_EQ(FilesInDir(), 0u);
}

TEST_F(ConfigTest, GetConfigurationBlockFromFileSeesLaterChanges)
{
    io::CBlock file;
    file.AddBlock(io::CBlock("Daemon CommDetails"));
    file.FindBlock("Daemon CommDetails")->AddText("ListenPort", "1");
    WriteCfg(file);
    TestManager m;
    m.Initialize(product);
    file.FindBlock("Daemon CommDetails")->SetText("ListenPort", "2");
    WriteCfg(file);
    io::CBlock b("Daemon CommDetails");
    // With false, the copy read at Initialize is returned, so the later change to 2 is not seen.
    ASSERT_EQ(m.GetConfigurationBlock(b, false), 0);
    EXPECT_EQ(b.GetText("ListenPort"), "1");
    // With true, the file is read again and shows 2. A block the file lacks is refused.
    ASSERT_EQ(m.GetConfigurationBlock(b, true), 0);
    EXPECT_EQ(b.GetText("ListenPort"), "2");
    io::CBlock missing("Nope");
    EXPECT_EQ(m.GetConfigurationBlock(missing, true), -16);
}

namespace {

// A product's own reading of the file, which also notes how the file is
// locked while it runs: by a reader (others may share) or a writer (no one).
class ProbingManager : public TestManager {
public:
    // Whether each type of lock would be refused on a new descriptor. A reader's hold shows
    // exclusive refused and shared allowed; a writer's hold refuses both.
    struct Probe {
        bool exclusiveRefused;
        bool sharedRefused;
    };
    int PopulateConfigBlockFromFile(io::CBlock& block) const override
    {
        AString path;
        GetConfigurationFullPathAndName(path);
        // A separate open of the same file. OFD lock queries through a new open file description
        // see locks held through other descriptors even in this process, which a plain F_GETLK
        // would not report.
        const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            probes.push_back(Probe{!Free(fd, F_WRLCK), !Free(fd, F_RDLCK)});
            close(fd);
        }
        // The probe is taken before the base read, while the caller still holds its lock.
        return KestroCOMConfigurationManager::PopulateConfigBlockFromFile(block);
    }
    mutable std::vector<Probe> probes;

private:
    // Whether a lock of this type could be taken on another descriptor.
    static bool Free(int fd, short type)
    {
        // Zero start and length cover the whole file. F_UNLCK coming back means no conflicting
        // lock is held.
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        return fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type == F_UNLCK;
    }
};

} // namespace

TEST_F(ConfigTest, AnOverriddenReadRunsUnderTheFilesLock)
{
    WriteCfgWithOneEngine();
    struct Row {
        const char* name;
        std::function<int(ProbingManager&)> op;
        bool writer;
    };
    const Row rows[] = {
        {"Initialize", [this](ProbingManager& m) { return m.Initialize(product); }, false},
        {"GetExeFullPathAndName",
         [](ProbingManager& m) {
             AString path;
             return m.GetExeFullPathAndName(path, "engine", "1.0");
         },
         false},
        {"ReadBlockFromConfigFile",
         [](ProbingManager& m) {
             io::CBlock b("Managed COM Servers");
             return m.ReadBlockFromConfigFile(b);
         },
         false},
        {"RegisterServer", [](ProbingManager& m) { return m.RegisterServer("engine", "2.0", "/opt/engine/two"); },
         true},
        {"UnRegisterServer", [](ProbingManager& m) { return m.UnRegisterServer("engine", "2.0"); }, true},
        {"WriteBlockToConfigFile",
         [](ProbingManager& m) {
             io::CBlock b("Extra");
             b.AddText("Key", "value");
             return m.WriteBlockToConfigFile(b);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProbingManager m;
        // For every row but Initialize, the probe taken by Initialize is discarded, so exactly one
        // probe belongs to the operation itself.
        if (std::string(row.name) != "Initialize") {
            m.Initialize(product);
            m.probes.clear();
        }
        EXPECT_EQ(row.op(m), 0);
        ASSERT_EQ(m.probes.size(), 1u);
        EXPECT_TRUE(m.probes[0].exclusiveRefused);
        // Reads show a shared hold and writes an exclusive one; each write does exactly one read,
        // and it runs under the writer's hold.
        EXPECT_EQ(m.probes[0].sharedRefused, row.writer);
    }
    // The writers wrote through the override's reading.
    io::CBlock b("Extra");
    TestManager check;
    check.Initialize(product);
    ASSERT_EQ(check.ReadBlockFromConfigFile(b), 0);
    EXPECT_EQ(b.GetText("Key"), "value");
    AString path;
    EXPECT_EQ(check.GetExeFullPathAndName(path, "engine", "2.0"), -3);
    EXPECT_EQ(check.GetExeFullPathAndName(path, "engine", "1.0"), 0);
}

namespace {

// A product's reading that writes the file from inside the read, once armed.
class WritingReader : public TestManager {
public:
    // Runs the base read first. On the first armed call only, it then tries a write while the
    // outer hold is still taken, and keeps the result in inside.
    int PopulateConfigBlockFromFile(io::CBlock& block) const override
    {
        const int rc = KestroCOMConfigurationManager::PopulateConfigBlockFromFile(block);
        if (armed) {
            armed = false;
            io::CBlock extra("Extra");
            extra.AddText("Key", "value");
            // The override is const but the write is not, hence the cast.
            inside = const_cast<WritingReader*>(this)->WriteBlockToConfigFile(extra);
        }
        return rc;
    }
    mutable bool armed = false;
    mutable int inside = 0;
};

} // namespace

TEST_F(ConfigTest, AWriteFromInsideAHoldOfTheFileIsRefusedNotWaitedFor)
{
    // Inside a read, readers may share the file: a write under them could be
    // met half done, and waiting for them would wait for this thread. Inside
    // a write, the outer writer would write its older copy over it.
    struct Row {
        const char* name;
        std::function<int(WritingReader&)> outer;
        const char* refusal;
    };
    const Row rows[] = {
        {"inside a read",
         [](WritingReader& m) {
             AString path;
             const int rc = m.GetExeFullPathAndName(path, "engine", "1.0");
             return rc == 0 && path == "/opt/engine/one" ? 0 : -1;
         },
         "is being read by this thread; not written"},
        {"inside RegisterServer",
         [](WritingReader& m) { return m.RegisterServer("engine", "2.0", "/opt/engine/two"); },
         "is being written by this thread; not written"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // What the outer call alone makes of the file.
        WriteCfgWithOneEngine();
        {
            WritingReader plain;
            plain.Initialize(product);
            ASSERT_EQ(row.outer(plain), 0);
        }
        const std::string expected = ReadCfg();
        // Restores the starting file before the armed run.
        WriteCfgWithOneEngine();

        WritingReader m;
        m.Initialize(product);
        std::vector<std::string> lines;
        // Collects every log line emitted during the armed call.
        kes_debug_data::SetSink([&lines](int, const char*, const std::string& line) { lines.push_back(line); });
        m.armed = true;
        EXPECT_EQ(row.outer(m), 0);
        kes_debug_data::SetSink({});
        // armed being cleared shows that the read override ran.
        EXPECT_FALSE(m.armed);
        // The inner write is refused at once with -16; waiting for the outer hold would block this
        // same thread.
        EXPECT_EQ(m.inside, -16);
        // The file matches the unarmed baseline, so the refused write changed nothing.
        EXPECT_EQ(ReadCfg(), expected);
        int refused = 0;
        for (const std::string& line : lines)
            if (line.find(row.refusal) != std::string::npos && line.find(cfg) != std::string::npos)
                ++refused;
        // Exactly one refusal line, and it names this configuration path.
        EXPECT_EQ(refused, 1);
    }
}

namespace {
class CredentialApp : public IKestroApplication {
public:
    IMessageManager* GetIMessageManager() override { return nullptr; }
    void SetGlobalManager(const AString&, IGlobalManager*) override {}
    IGlobalManager* GetGlobalManager(const AString&) const override { return nullptr; }
    // Sets only the type and the user, leaving the password and extra outputs as the caller had
    // them.
    void GetLaunchingUserCredentials(LaunchAsUserType& type, AString& user, AString&, AString&) const override
    {
        type = kLaunchAsUserWithPassword;
        user = "alice";
    }
};
} // namespace

TEST_F(ConfigTest, CredentialsAndWindowHandle)
{
    int type = 2;
    AString user = "u", password = "p", extra = "e";
    TestManager noApp;
    // Without an application the call returns 0 and leaves every output unchanged.
    EXPECT_EQ(noApp.GetUserCredentials(type, user, password, extra), 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(user, "u");
    CredentialApp app;
    TestManager m(&app);
    EXPECT_EQ(m.GetKestroApplication(), &app);
    EXPECT_EQ(m.GetUserCredentials(type, user, password, extra), 0);
    EXPECT_EQ(type, 1);
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "p");  // not set by the application: unchanged
    EXPECT_EQ(extra, "e");

    // An arbitrary pointer value; only its identity is checked. Get returns null before any Set,
    // and afterwards returns what Set stored.
    void* w = reinterpret_cast<void*>(0x1234);
    void* out = nullptr;
    m.GetSingleThreadNotifyWindow(out);
    EXPECT_EQ(out, nullptr);
    m.SetSingleThreadNotifyWindow(w);
    m.GetSingleThreadNotifyWindow(out);
    EXPECT_EQ(out, w);
}
