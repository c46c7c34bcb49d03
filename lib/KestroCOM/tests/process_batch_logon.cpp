// CreateBatchProcess as another user, checked in a private mount namespace
// whose /etc/passwd, /etc/shadow and /etc/group are test files: the helper
// kc_batch_logon makes the call there, the child kc_batch_child records who
// it runs as.
#include <crypt.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "BatchTestSupport.h"
#include "cxcore/Block.h"

using namespace batchtest;

namespace {

// Passed as key= to every helper run. The other-key test swaps in a different key to make an
// argument this key cannot read.
const char* const kKey = "00112233445566778899aabbccddeeff";
// Hashed into the shadow entries of kcuser, kcbang (after the "!"), kcdisabled, kclater and
// kctoday.
const char* const kGoodPassword = "s3cret-Pw with blank";
// Hashed into the passwd field of kcplain and kcplainold, and into kcplainold's shadow entry.
const char* const kPlainPassword = "plain-Pw2";

// One expected outcome of a helper run, compared field by field with result.txt, the two logs and
// child.txt.
struct Case {
    const char* name;
    // Passed as type=. Type-1 rows carry a password, and they are the only rows expected to map
    // libcrypt when run as root. Type-2 rows rely on peer and drop instead.
    int type;
    // An empty user, with drop set, asks for a child that keeps the helper's own identity.
    const char* user;
    std::string pw;       // the helper's pw= argument
    const char* peer;     // verified peer uid ("" none)
    const char* drop;     // uid to drop to before the call ("" stay root)
    // Compared with the rc the helper writes, which is separate from the helper's own exit code.
    int rc;
    int childUid;         // -1: no child may start
    const char* groups;   // expected groups of the child
    const char* service;  // expected service-log text ("" none)
    const char* debug;    // expected debug-log text
    const char* mask;     // expected file-creation mask of the child
};

class BatchLogon : public ::testing::Test {
protected:
    // Runs once for the suite. When root or a private mount namespace is unavailable, SetUp skips
    // every test.
    static void SetUpTestSuite()
    {
        s_usable = geteuid() == 0 && RunProgram({"unshare", "-m", "true"}) == 0;
    }

    void SetUp() override
    {
        if (!s_usable)
            GTEST_SKIP() << "needs root and 'unshare -m' (private mount namespaces)";
        // Holds the passwd, shadow and group files handed to the helper as etc=.
        m_etc = m_dir.Sub("etc", 0755);
        // Fixed salts keep the hashes the same from run to run.
        std::string good = Hash(kGoodPassword, "$6$kcsaltA1$");
        std::string plain = Hash(kPlainPassword, "$6$kcsaltB2$");
        // Setup fails if the hash does not use the "$6$" method, because every shadow line built
        // from it would then be wrong.
        ASSERT_EQ(good.compare(0, 3, "$6$"), 0);
        // Root keeps its entries so that the helper itself still works.
        std::string passwd = "root:x:0:0:root:/root:/bin/sh\n"
                             "kcuser:x:4242:4300:KC User:/home/kcuser:/bin/sh\n"
                             "kcplain:" + plain + ":4243:4300::/tmp:/bin/sh\n"
                             "kclocked:x:4244:4300::/tmp:/bin/sh\n"
                             "kcbang:x:4245:4300::/tmp:/bin/sh\n"
                             "kcstar:x:4246:4300::/tmp:/bin/sh\n"
                             "kcexpired:x:4247:4300::/tmp:/bin/sh\n"
                             "kcempty:x:4248:4300::/tmp:/bin/sh\n"
                             "kcnp:x:4249:4300::/tmp:/bin/sh\n"
                             "kcdisabled:x:4250:4300::/tmp:/bin/sh\n"
                             "kclater:x:4251:4300::/tmp:/bin/sh\n"
                             "kctoday:x:4252:4300::/tmp:/bin/sh\n"
                             "kcplainold:" + plain + ":4253:4300::/tmp:/bin/sh\n";
        // The second field gives each account a different marker: "*", "!", "!!", empty, "NP", or
        // a hash behind "!". The eighth field is the account expiry in days since the epoch: day 1
        // is past, 99999 is far ahead, and time(nullptr)/86400 is today's day number.
        std::string shadow = "root:*:19000:0:99999:7:::\n"
                             "kcuser:" + good + ":19000:0:99999:7:::\n"
                             "kclocked:!:19000:0:99999:7:::\n"
                             "kcbang:!" + good + ":19000:0:99999:7:::\n"
                             "kcstar:*:19000:0:99999:7:::\n"
                             "kcexpired:!!:19000:0:99999:7:::\n"
                             "kcempty::19000:0:99999:7:::\n"
                             "kcnp:NP:19000:0:99999:7:::\n"
                             // Disabled by date (day 1), the hash left as it was.
                             "kcdisabled:" + good + ":19000:0:99999:7::1:\n"
                             "kclater:" + good + ":19000:0:99999:7::99999:\n"
                             // Expires today; should midnight pass meanwhile, it is still in the past.
                             "kctoday:" + good + ":19000:0:99999:7::" + std::to_string(time(nullptr) / 86400) +
                             ":\n"
                             // The hash in passwd, the date here.
                             "kcplainold:" + plain + ":19000:0:99999:7::1:\n";
        // Every test user has primary group 4300. The listed members give kcuser 4301 and kcplain
        // 4302, so their children expect "4300,4301" and "4300,4302". Only root is a member of
        // 4303, so 4303 appearing in a child means root's groups leaked.
        std::string group = "root:x:0:\n"
                            "kcgroup:x:4300:\n"
                            "kcextra:x:4301:kcuser\n"
                            "kcother:x:4302:kcplain\n"
                            "kcunrelated:x:4303:root\n";
        ASSERT_TRUE(WriteFile(m_etc + "/passwd", passwd));
        ASSERT_TRUE(WriteFile(m_etc + "/shadow", shadow));
        ASSERT_TRUE(WriteFile(m_etc + "/group", group));
        // Restricted to the owner, as a system shadow file is.
        chmod((m_etc + "/shadow").c_str(), 0600);
        // The framework description names the transport and the address the service log reports as
        // the caller's machine.
        io::CBlock fw("KestroCOM");
        io::CBlock& comm = fw.AddBlock("CommDetails");
        comm.AddText("TransportType", "TCP");
        comm.AddText("IPAddress", "192.0.2.7");
        // Quoted so the packed text travels as one value of fw=.
        m_framework = "\"" + fw.Pack() + "\"";
    }

    // Runs the helper for one case in its own output directory.
    // `libraryPath`, when set, is searched first for the helper's libraries;
    // `callerMask` (octal) is the mask the call is made under, by default a
    // launch daemon's.
    std::string RunCase(Case const& c, int& exitCode, std::string const& libraryPath = "",
                        std::string const& callerMask = "0")
    {
        // Output goes to a folder named after the case, which is why the mask test gives each row
        // its own name.
        std::string out = m_dir.Sub(std::string("out_") + c.name);
        // Every run goes through "unshare -m", so the helper's mounts of the test files stay
        // private. The caller mask defaults to "0", a launch daemon's.
        std::vector<std::string> argv = {"unshare", "-m", BinDir() + "/kc_batch_logon", "etc=" + m_etc,
                                         "out=" + out, "type=" + std::to_string(c.type),
                                         std::string("user=") + c.user, "child=" + BinDir() + "/kc_batch_child",
                                         "fw=" + m_framework, std::string("key=") + kKey,
                                         "mask=" + callerMask};
        // An empty pw, peer or drop leaves that argument out entirely rather than passing an empty
        // value.
        if (!c.pw.empty())
            argv.push_back("pw=" + c.pw);
        if (*c.peer)
            argv.push_back(std::string("peer=") + c.peer);
        if (*c.drop)
            argv.push_back(std::string("drop=") + c.drop);
        // Put in front so LD_LIBRARY_PATH applies to unshare and to the helper it runs, letting a
        // fake libcrypt be found first.
        if (!libraryPath.empty())
            argv.insert(argv.begin(), {"env", "LD_LIBRARY_PATH=" + libraryPath});
        // Only the helper's exit status; the call's own result is read from result.txt.
        exitCode = RunProgram(argv);
        return out;
    }

    static bool s_usable;
    TempDir m_dir;
    std::string m_etc;
    std::string m_framework;
};

// Stays false until SetUpTestSuite has checked for root and unshare.
bool BatchLogon::s_usable = false;

TEST_F(BatchLogon, OutcomesOfLogonsAndCurrentUserRequests)
{
    // Only the rows with this prefix hand the helper a password that can match; "one:AAAA" and
    // "markers" are expected to fail decryption with rc 1.
    const std::string good = std::string("enc:") + kGoodPassword;
    const std::vector<Case> cases = {
        {"shadow_ok", 1, "kcuser", good, "", "", 0, 4242, "4300,4301",
         "Logon as user kcuser from machine 192.0.2.7 succeeded - shadow password OK. \n",
         "succeeded - shadow password OK.", "0022"},
        {"passwd_hash_ok", 1, "kcplain", std::string("enc:") + kPlainPassword, "", "", 0, 4243, "4300,4302",
         "Logon as user kcplain from machine 192.0.2.7 succeeded - password OK. \n", "succeeded - password OK.",
         "0022"},
        {"wrong_password", 1, "kcuser", "enc:not-the-password", "", "", -19, -1, "",
         "Logon as user kcuser from machine 192.0.2.7 failed, Authentication failure. \n",
         "failed, Authentication failure.", ""},
        {"placeholder_in_passwd_only", 1, "kcplain", good, "", "", -19, -1, "",
         "failed, Authentication failure. \n", "cannot find shadow pw entry.", ""},
        {"locked_bang", 1, "kclocked", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "account has no password.", ""},
        {"np", 1, "kcnp", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "account has no password.", ""},
        {"bang_before_hash", 1, "kcbang", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "crypt() failure for shadow password.", ""},
        {"star", 1, "kcstar", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "account is locked.", ""},
        {"expired", 1, "kcexpired", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "password has expired.", ""},
        {"account_expired", 1, "kcdisabled", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "account has expired.", ""},
        {"account_expires_today", 1, "kctoday", good, "", "", -19, -1, "", "failed, Authentication failure. \n",
         "account has expired.", ""},
        {"account_expires_later", 1, "kclater", good, "", "", 0, 4251, "4300",
         "Logon as user kclater from machine 192.0.2.7 succeeded - shadow password OK. \n",
         "succeeded - shadow password OK.", "0022"},
        {"passwd_hash_account_expired", 1, "kcplainold", std::string("enc:") + kPlainPassword, "", "", -19, -1, "",
         "failed, Authentication failure. \n", "account has expired.", ""},
        {"empty_shadow", 1, "kcempty", "enc:", "", "", -19, -1, "", "failed, Authentication failure. \n",
         "shadow pw is empty.", ""},
        {"unknown_user", 1, "kcnosuchuser", good, "", "", -19, -1, "",
         "Logon as user kcnosuchuser from machine 192.0.2.7 failed - unknown user. \n",
         "getpwnam_r() result failure.", ""},
        {"one_marker", 1, "kcuser", "one:AAAA", "", "", 1, -1, "",
         "Logon as user kcuser from machine 192.0.2.7 failed - error decrypting password. \n",
         "error decrypting password string.", ""},
        {"markers_only", 1, "kcuser", "markers", "", "", 1, -1, "", "failed - error decrypting password. \n",
         "error decrypting password string.", ""},
        {"type1_not_root", 1, "kcuser", good, "", "4242", -19, -1, "", "",
         "Service not started as root. Cannot create process as user kcuser.", ""},
        {"type2_unverified_other_user", 2, "kcuser", "", "", "", -17, -1, "",
         "Cannot launch process as user kcuser because the request is not verified to come from that user.",
         "is not verified to come from that user.", ""},
        {"type2_peer_is_someone_else", 2, "kcuser", "", "4243", "", -17, -1, "",
         "is not verified to come from that user.", "is not verified to come from that user.", ""},
        {"type2_verified_peer", 2, "kcuser", "", "4242", "", 0, 4242, "4300,4301", "",
         "checking current user (kcuser).", "0022"},
        {"type2_not_root_keeps_identity", 2, "", "", "", "4242", 0, 4242, "", "",
         "launching process as service user (uid = 4242).", "0000"},
    };
    // Each row is a separate helper run in its own namespace and output folder.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int exitCode = -1;
        std::string out = RunCase(c, exitCode);
        // A failing helper means the row tested nothing, so the row stops here.
        ASSERT_EQ(exitCode, 0) << "helper failed";
        auto result = ParseRecord(ReadFile(out + "/result.txt"));
        EXPECT_EQ(Value(result, "rc"), std::to_string(c.rc));
        // libcrypt is not mapped at start; only a logon by root opens it.
        EXPECT_EQ(Value(result, "crypt_before"), "0");
        // libcrypt is expected to be mapped only by a type-1 row run as root. unknown_user
        // therefore still expects "1", whereas type1_not_root (drop 4242) and every type-2 row
        // expect "0".
        EXPECT_EQ(Value(result, "crypt_after"), c.type == 1 && !*c.drop ? "1" : "0");
        std::string service = ReadFile(out + "/service.log");
        std::string debug = ReadFile(out + "/debug.log");
        // Rows with service text expect exactly one line, starting with a "[" time stamp.
        if (*c.service) {
            EXPECT_NE(service.find(c.service), std::string::npos) << service;
            // One time-stamped line per outcome.
            EXPECT_EQ(service.compare(0, 1, "["), 0) << service;
            EXPECT_EQ(std::count(service.begin(), service.end(), '\n'), 1) << service;
        } else {
            // Rows with no service text, such as type1_not_root and type2_verified_peer, require
            // an empty service log.
            EXPECT_EQ(service, "");
        }
        // Every row names debug text, so the debug log is always checked.
        EXPECT_NE(debug.find(c.debug), std::string::npos) << debug;

        // Neither the password nor its encrypted form may be logged.
        std::string pwArg = ReadFile(out + "/password_arg.txt");
        // Checks both passwords, and the argument exactly as it was handed to the helper.
        for (std::string const& secret : {std::string(kGoodPassword), std::string(kPlainPassword), pwArg}) {
            // Very short values, such as what an empty "enc:" may yield, would match ordinary log
            // text, so they are skipped.
            if (secret.size() < 4)
                continue;
            EXPECT_EQ(service.find(secret), std::string::npos);
            EXPECT_EQ(debug.find(secret), std::string::npos);
            // Partial leaks are caught too. kGoodPassword has 20 characters, so its 10-character
            // slice from index 2 is checked. kPlainPassword has 9 characters and is only searched
            // for whole.
            if (secret.size() > 12) {
                EXPECT_EQ(debug.find(secret.substr(2, 10)), std::string::npos);
                EXPECT_EQ(service.find(secret.substr(2, 10)), std::string::npos);
            }
        }

        // A refused launch must report pid -1.
        if (c.childUid < 0) {
            EXPECT_EQ(Value(result, "pid"), "-1");
            // Gives a child that was wrongly started 100 ms to write its file before its absence
            // is checked.
            usleep(100000);
            EXPECT_FALSE(Exists(out + "/child.txt")) << "a refused launch started a child";
            continue;
        }
        EXPECT_NE(Value(result, "pid"), "-1");
        ASSERT_TRUE(WaitForFile(out + "/child.txt"));
        auto child = ParseRecord(ReadFile(out + "/child.txt"));
        EXPECT_EQ(Value(child, "uid"), std::to_string(c.childUid));
        EXPECT_EQ(Value(child, "euid"), std::to_string(c.childUid));
        // Rows with no expected groups skip the gid and group checks.
        if (*c.groups) {
            EXPECT_EQ(Value(child, "gid"), "4300");
            EXPECT_EQ(Value(child, "egid"), "4300");
            // Never root's groups (0, 4303).
            EXPECT_EQ(Value(child, "groups"), c.groups);
        }
        // Only descriptors 0 to 2 reach the child.
        EXPECT_EQ(Value(child, "fds"), "3");
        // Another user's child gets the login mask, never the daemon's 0;
        // our own keeps ours.
        EXPECT_EQ(Value(child, "umask"), c.mask);
        // The child's argument list comes from the helper, and its last entry must arrive as one
        // argument despite the blank.
        auto argv = ChildArgv(ReadFile(out + "/child.txt"));
        ASSERT_EQ(argv.size(), 3u);
        // The blank inside this argument must not split it.
        EXPECT_EQ(argv[2], "user args");
    }
}

TEST_F(BatchLogon, LogonChildGetsTheUsersHome)
{
    // Only success and the uid are fixed here; the check that matters is the child's home field,
    // taken from kcuser's passwd entry.
    Case c{"home", 1, "kcuser", std::string("enc:") + kGoodPassword, "", "", 0, 4242, "", "", "", "0022"};
    int exitCode = -1;
    std::string out = RunCase(c, exitCode);
    ASSERT_EQ(exitCode, 0);
    ASSERT_TRUE(WaitForFile(out + "/child.txt"));
    EXPECT_EQ(Value(ParseRecord(ReadFile(out + "/child.txt")), "home"), "/home/kcuser");
}

// Another user's child gets the caller's mask with the login mask added: a
// daemon's 0 or a loose 002 becomes 022, a stricter mask stays. A child that
// keeps our identity inherits ours as is.
TEST_F(BatchLogon, ChildMaskIsTheCallersWithTheLoginMaskAdded)
{
    // These are three routes to uid 4242: a password logon, a type-2 request from a verified peer,
    // and a type-2 request without a user after dropping to 4242.
    const Case logon{"logon", 1, "kcuser", std::string("enc:") + kGoodPassword, "", "", 0, 4242, "", "", "", ""};
    const Case peer{"peer", 2, "kcuser", "", "4242", "", 0, 4242, "", "", "", ""};
    const Case own{"own", 2, "", "", "", "4242", 0, 4242, "", "", "", ""};
    // Worked through for another user's child: 0 and 002 each become 022, while 027 and 077 are
    // stricter than 022 and stay. The own-identity child keeps 002 as 0002.
    const struct {
        Case const* c;
        const char* callerMask;
        const char* seen;
    } rows[] = {{&peer, "0", "0022"},    {&peer, "002", "0022"},  {&peer, "027", "0027"},
                {&peer, "077", "0077"},  {&logon, "002", "0022"}, {&logon, "077", "0077"},
                {&own, "002", "0002"},   {&own, "077", "0077"}};
    for (auto const& r : rows) {
        // A copy, so the shared rows stay unchanged while the name is replaced.
        Case c = *r.c;
        const std::string name = std::string("mask_") + c.name + "_" + r.callerMask;
        // Points into name, which lives for the whole iteration, so c.name stays valid through
        // RunCase.
        c.name = name.c_str();
        SCOPED_TRACE(name);
        int exitCode = -1;
        // No library path; only the caller mask changes from row to row.
        const std::string out = RunCase(c, exitCode, "", r.callerMask);
        ASSERT_EQ(exitCode, 0) << "helper failed";
        EXPECT_EQ(Value(ParseRecord(ReadFile(out + "/result.txt")), "rc"), "0");
        ASSERT_TRUE(WaitForFile(out + "/child.txt"));
        const auto child = ParseRecord(ReadFile(out + "/child.txt"));
        EXPECT_EQ(Value(child, "uid"), "4242");
        // Stored as four octal digits, so a mask of 22 reads "0022".
        EXPECT_EQ(Value(child, "umask"), r.seen);
    }
}

// Both fakes must yield rc -20, which differs from the -19 of an authentication refusal. No child
// must start and no user look-up must be logged.
TEST_F(BatchLogon, UnusableLibcryptRefusesTheLogonWithItsOwnCode)
{
    // A libcrypt.so.1 found first that is no library at all, or a library
    // without crypt_r: the logon stops before any look-up, and says why.
    const std::string garbage = m_dir.Sub("garbage");
    // A plain text file, which the dynamic loader cannot load.
    ASSERT_TRUE(WriteFile(garbage + "/libcrypt.so.1", "not a shared library\n"));
    // The C library's empty compatibility stub: a valid library with no
    // code of its own to run when it loads.
    void* stub = dlopen("libutil.so.1", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(stub, nullptr) << dlerror();
    struct link_map* map = nullptr;
    // The link map's l_name gives the path of the stub file that was actually loaded, which is
    // then copied.
    ASSERT_EQ(dlinfo(stub, RTLD_DI_LINKMAP, &map), 0);
    const std::string noCryptR = m_dir.Sub("no_crypt_r");
    ASSERT_EQ(RunProgram({"cp", map->l_name, noCryptR + "/libcrypt.so.1"}), 0);
    // Only the copy is needed from here on.
    dlclose(stub);
    const struct {
        const char* name;
        std::string dir;
    } fakes[] = {{"garbage", garbage}, {"no_crypt_r", noCryptR}};
    for (auto const& f : fakes) {
        SCOPED_TRACE(f.name);
        Case c{f.name, 1, "kcuser", std::string("enc:") + kGoodPassword, "", "", -20, -1, "", "", "", ""};
        int exitCode = -1;
        // The fake's folder goes first in LD_LIBRARY_PATH, so the helper loads the fake instead of
        // the real libcrypt.
        const std::string out = RunCase(c, exitCode, f.dir);
        ASSERT_EQ(exitCode, 0) << "helper failed";
        const auto result = ParseRecord(ReadFile(out + "/result.txt"));
        EXPECT_EQ(Value(result, "rc"), "-20");
        EXPECT_EQ(Value(result, "pid"), "-1");
        const std::string service = ReadFile(out + "/service.log");
        EXPECT_NE(service.find("Logon as user kcuser from machine 192.0.2.7 failed - libcrypt.so.1 cannot be "
                               "loaded. \n"),
                  std::string::npos)
            << service;
        const std::string debug = ReadFile(out + "/debug.log");
        EXPECT_NE(debug.find("cannot load libcrypt.so.1 (crypt_r): "), std::string::npos) << debug;
        // No getpwnam_r text in the debug log shows the logon stopped before the user look-up.
        EXPECT_EQ(debug.find("getpwnam_r"), std::string::npos) << "looked the user up anyway";
        // Gives a wrongly started child time to write its file before absence is checked.
        usleep(100000);
        EXPECT_FALSE(Exists(out + "/child.txt"));
    }
}

// The first run only produces an argument; the second presents it where it cannot be decrypted.
TEST_F(BatchLogon, PasswordEncodedWithAnotherKeyIsRefusedBeforeAnyComparison)
{
    // First only make the argument under another key (type 99 starts nothing).
    std::string out = m_dir.Sub("out_other_key");
    // Type 99 starts nothing. The run only leaves password_arg.txt, made under a different key.
    std::vector<std::string> argv = {"unshare", "-m", BinDir() + "/kc_batch_logon", "etc=" + m_etc, "out=" + out,
                                     "type=99", "user=kcuser", "child=" + BinDir() + "/kc_batch_child",
                                     "fw=" + m_framework, "key=ffeeddccbbaa99887766554433221100",
                                     std::string("pw=enc:") + kGoodPassword};
    ASSERT_EQ(RunProgram(argv), 0);
    // Same password, but the argument is then checked under kKey.
    std::string pwArg = ReadFile(out + "/password_arg.txt");
    std::string out2 = m_dir.Sub("out_other_key2");
    std::vector<std::string> argv2 = {"unshare", "-m", BinDir() + "/kc_batch_logon", "etc=" + m_etc,
                                      "out=" + out2, "type=1", "user=kcuser",
                                      "child=" + BinDir() + "/kc_batch_child", "fw=" + m_framework,
                                      std::string("key=") + kKey, "pw=raw:" + pwArg};
    ASSERT_EQ(RunProgram(argv2), 0);
    // rc 1 is the same code as the decryption failures in the table.
    EXPECT_EQ(Value(ParseRecord(ReadFile(out2 + "/result.txt")), "rc"), "1");
    EXPECT_NE(ReadFile(out2 + "/service.log").find("failed - error decrypting password. \n"), std::string::npos);
    // No "Authentication failure" text shows that no password comparison was reached.
    EXPECT_EQ(ReadFile(out2 + "/debug.log").find("Authentication failure"), std::string::npos);
    EXPECT_FALSE(Exists(out2 + "/child.txt"));
}

}  // namespace
