// CreateBatchProcess paths that end before any child starts: result codes,
// log and service-log lines, the source of a logon, the password argument.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "cxcore/Block.h"
#include "Encryption.h"
#include "KestroCOMBatchProcess.h"
#include "KestroCOMServiceLog.h"

namespace {

// Hex key shared by the block encoding helpers and SetLaunchPasswordKey in these tests; the tests
// that set it reset the launch key to empty at their end.
const char* const kKey = "00112233445566778899aabbccddeeff";

// Collects service-log lines through a sink installed on construction. The destructor installs an
// empty sink, so a later capture replaces an earlier one's sink and whichever is destroyed first
// stops delivery to both.
class ServiceLogCapture {
public:
    ServiceLogCapture()
    {
        WindowsServiceUtils::SetSink([this](std::string const& line) {
            // The lock keeps appends and reads apart; Lines returns a copy so callers never see
            // the vector change under them.
            std::lock_guard<std::mutex> g(m_lock);
            m_lines.push_back(line);
        });
    }
    ~ServiceLogCapture() { WindowsServiceUtils::SetSink({}); }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> g(m_lock);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }

private:
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
};

class BatchUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved so TearDown can put back the process-wide debug level each test changes.
        m_oldLevel = my_kes_debug_data.GetLevel();
        my_kes_debug_data.SetLevel(7);
    }
    void TearDown() override { my_kes_debug_data.SetLevel(m_oldLevel); }

    // pid is preset to 4711 so a test can see the call reset it to -1 on refusal. The launch runs
    // /bin/true with the given arguments, and peer defaults to no verified peer, which the root
    // tests use as the unverified case.
    int Call(int type, AString const& user, AString const& password, std::vector<AString> const& args, int& pid,
             int peer = KestroCOMBatchProcess::kNoVerifiedPeer)
    {
        pid = 4711;
        return KestroCOMBatchProcess::CreateBatchProcess(type, "/bin/true", args.data(), int(args.size()), pid,
                                                         user, AString(), password, false, AString(), -1, -1, -1, 0,
                                                         true, peer);
    }

    LogCapture m_log;
    ServiceLogCapture m_service;
    int m_oldLevel = 0;
};

// "[<time>] <text>": the time stamp leads every service line.
::testing::AssertionResult StampedLine(std::string const& line, std::string const& text)
{
    // The line must start with '[' and hold "] " at least two characters in, so the brackets
    // enclose something; everything after "] " must equal the text exactly, trailing newline
    // included.
    size_t close = line.find("] ");
    if (line.empty() || line[0] != '[' || close == std::string::npos || close < 2)
        return ::testing::AssertionFailure() << "no time stamp: " << line;
    if (line.substr(close + 2) != text)
        return ::testing::AssertionFailure() << "got \"" << line.substr(close + 2) << "\"";
    return ::testing::AssertionSuccess();
}

TEST(BatchTimeStamp, BracketsTheLocalTime)
{
    AString stamp = KestroCOMBatchProcess::GetTimeStamp();
    ASSERT_GE(stamp.size(), 4u);
    EXPECT_EQ(stamp.front(), '[');
    EXPECT_EQ(stamp.substr(stamp.size() - 2), "] ");
    // The stamp should be '[' plus the %c rendering of local time plus "] ", three characters
    // longer; only lengths are compared because the time may tick between the two reads.
    char buf[1024];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(buf, sizeof buf, "%c", &local);
    // Same length as strftime's %c (the seconds may have moved on).
    EXPECT_EQ(stamp.size(), strlen(buf) + 3);
}

TEST_F(BatchUnit, UnknownLaunchTypeIsRefused)
{
    int pid;
    // Type 7 is not one the launcher knows: it returns 1 before any logon step, resets pid, logs
    // one error at level 1 and writes nothing to the service log.
    EXPECT_EQ(Call(7, "root", "", {"/bin/true"}, pid), 1);
    EXPECT_EQ(pid, -1);
    EXPECT_EQ(m_log.LevelOf("*Error: KestroCOMBatchProcess, Unknown launching request type 7.\n"), 1);
    EXPECT_TRUE(m_service.Lines().empty());
}

TEST_F(BatchUnit, RootRefusesCurrentUserLaunchWithoutName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    int pid;
    // Under root, a launch of type 2 without a user name is refused with -17, one stamped service
    // line and one level-1 log line.
    EXPECT_EQ(Call(2, "", "", {"/bin/true"}, pid), -17);
    EXPECT_EQ(pid, -1);
    auto lines = m_service.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(StampedLine(lines[0], "Cannot launch process because userName is missing.\n"));
    EXPECT_EQ(m_log.LevelOf("KestroCOM:KestroCOMBatchProcess Error: Cannot launch process because userName is "
                            "missing.\n"),
              1);
}

TEST_F(BatchUnit, RootRefusesUnknownCurrentUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    int pid;
    EXPECT_EQ(Call(2, "kc_no_such_user_x", "", {"/bin/true"}, pid), -17);
    auto lines = m_service.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(StampedLine(lines[0],
                            "Cannot launch process because the current user (kc_no_such_user_x) is not recognized. "
                            "Specify the user and password for remote launch using the Options dialog.\n"));
    EXPECT_TRUE(m_log.Has("*Error: KestroCOM:KestroCOMBatchProcess, username kc_no_such_user_x not found.\n"));
    EXPECT_EQ(m_log.LevelOf("*Error: Cannot launch process because the current user (kc_no_such_user_x) is not "
                            "recognized.\n"),
              1);
}

// A name alone is no proof of who asks: root must not switch to it.
TEST_F(BatchUnit, RootRefusesUnverifiedCurrentUserRequestForAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    if (!getpwnam("nobody"))
        GTEST_SKIP() << "no user 'nobody'";
    int pid;
    // The executable does not exist: a creation attempt would log a failure.
    EXPECT_EQ(KestroCOMBatchProcess::CreateBatchProcess(2, "/nonexistent/kc_should_not_run", nullptr, 0, pid,
                                                        "nobody", "", "", false, "", -1, -1, -1, 0, true),
              -17);
    EXPECT_EQ(pid, -1);
    auto lines = m_service.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(StampedLine(lines[0], "Cannot launch process as user nobody because the request is not verified "
                                      "to come from that user. Specify the user and password for remote launch "
                                      "using the Options dialog.\n"));
    EXPECT_EQ(m_log.LevelOf("is not verified to come from that user"), 1);
    EXPECT_FALSE(m_log.Has("Process creation failed"));
}

// Root's own name (or any name) with no verified peer, or with a verified
// peer of another uid, starts nothing: nobody may name root to run as root.
TEST_F(BatchUnit, RootRefusesCurrentUserRequestUnlessThePeerIsThatUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    if (!getpwnam("nobody"))
        GTEST_SKIP() << "no user 'nobody'";
    struct Case {
        const char* user;
        int peer;
    };
    // Three refusals: root with no verified peer, root asked for by a peer whose uid is not 0, and
    // nobody asked for by a uid-0 peer; each gives -17 and the not-verified service line.
    const Case cases[] = {
        {"root", KestroCOMBatchProcess::kNoVerifiedPeer},
        {"root", 65534},
        {"nobody", 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " peer " + std::to_string(c.peer));
        // The fixture's capture is cleared for each case so exactly one line is expected from it.
        m_service.Clear();
        int pid = 4711;
        EXPECT_EQ(KestroCOMBatchProcess::CreateBatchProcess(2, "/nonexistent/kc_should_not_run", nullptr, 0, pid,
                                                            c.user, "", "", false, "", -1, -1, -1, 0, true, c.peer),
                  -17);
        EXPECT_EQ(pid, -1);
        auto lines = m_service.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("because the request is not verified to come from that user"), std::string::npos);
    }
    EXPECT_FALSE(m_log.Has("Process creation failed"));
}

struct SourceCase {
    const char* name;
    std::vector<AString> args;
    const char* source;
};

// Packs a framework block like the one a launch request carries; its CommDetails address is what
// the logon lines name as the requesting machine, and withAddress false leaves the field out.
AString Framework(bool withAddress, AString const& address)
{
    io::CBlock fw("KestroCOM");
    io::CBlock& comm = fw.AddBlock("CommDetails");
    comm.AddText("TransportType", "TCP");
    if (withAddress)
        comm.AddText("IPAddress", address);
    return fw.Pack();
}

TEST_F(BatchUnit, LogonNamesTheRequestingMachine)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    // The address is read from the second argument only when a third follows, so two arguments
    // give unknown machine; a quoted block is still parsed, and a missing, empty or unparsable
    // address also gives unknown machine. The newline in the forged address comes out as '?',
    // keeping the line single.
    const std::vector<SourceCase> cases = {
        {"two_args", {"/bin/true", Framework(true, "192.0.2.9")}, "unknown machine"},
        {"plain", {"/bin/true", Framework(true, "192.0.2.9"), "u"}, "machine 192.0.2.9"},
        {"quoted", {"/bin/true", "\"" + Framework(true, "198.51.100.4") + "\"", "u"}, "machine 198.51.100.4"},
        {"no_address", {"/bin/true", Framework(false, ""), "u"}, "unknown machine"},
        {"empty_address", {"/bin/true", Framework(true, ""), "u"}, "unknown machine"},
        {"not_a_block", {"/bin/true", "garbage{", "u"}, "unknown machine"},
        // A forged address must not break the one-line log format.
        {"control_chars", {"/bin/true", Framework(true, "192.0.2.1\nforged line"), "u"},
         "machine 192.0.2.1?forged line"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.Clear();
        // Each case gets its own capture after the fixture's sink is removed, so the service lines
        // counted belong to this case alone.
        WindowsServiceUtils::SetSink({});
        ServiceLogCapture service;
        int pid;
        // A type-1 logon for an unknown user fails with -19 after getpwnam_r finds no entry, which
        // is logged at level 2.
        EXPECT_EQ(Call(1, "kc_no_such_user_x", "", c.args, pid), -19);
        EXPECT_EQ(pid, -1);
        auto lines = service.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(StampedLine(lines[0], std::string("Logon as user kc_no_such_user_x from ") + c.source +
                                              " failed - unknown user. \n"));
        EXPECT_EQ(m_log.LevelOf(std::string("KestroCOM:Logon as user kc_no_such_user_x from ") + c.source +
                                " failed - unknown user.\n"),
                  1);
        EXPECT_EQ(m_log.LevelOf("getpwnam_r() result failure."), 2);
    }
}

TEST_F(BatchUnit, UnusablePasswordArgumentStopsBeforeAnyComparison)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    ASSERT_TRUE(KestroCOM::SetLaunchPasswordKey(kKey));
    AString framework = Framework(true, "192.0.2.9");
    // Each is a password argument decryption cannot use: empty, missing the two-byte \x01\x01
    // prefix that MakeLaunchPassword writes, or carrying a body that does not decode with the key.
    const std::vector<AString> passwords = {
        "", "\x01", "\x01QUJD", "\x01\x01", "QUJDRA==", "\x01\x01not base64 !!", "\x01\x01QUJDREVGR0hJSktMTU5PUA==",
    };
    for (auto const& pw : passwords) {
        SCOPED_TRACE(pw);
        m_log.Clear();
        WindowsServiceUtils::SetSink({});
        ServiceLogCapture service;
        int pid;
        // Every case returns 1 with one service line, and no authentication step (crypt,
        // password-file lock, comparison) shows in the log, so the decryption failure ends the
        // logon before any of them.
        EXPECT_EQ(Call(1, "root", pw, {"/bin/true", framework, "u"}, pid), 1);
        EXPECT_EQ(pid, -1);
        EXPECT_TRUE(m_log.Has("Warning: *KestroCOM:Logon as user root failed, error decrypting password string."));
        EXPECT_FALSE(m_log.Has("Authentication failure"));
        EXPECT_FALSE(m_log.Has("crypt()"));
        EXPECT_FALSE(m_log.Has("lckpwdf"));
        auto lines = service.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(StampedLine(lines[0], "Logon as user root from machine 192.0.2.9 failed - error decrypting "
                                          "password. \n"));
    }
    // Reset so later tests run with no launch key.
    KestroCOM::SetLaunchPasswordKey("");
}

TEST_F(BatchUnit, BlockWithoutPasswordIsNoPassword)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    // Decodes with the right key but holds no "data".
    io::CBlock clear;
    clear.AddText("other", "x");
    io::CBlock encoded;
    // encode_block yields a block that decodes with kKey but holds only "other"; with the \x01\x01
    // prefix added it has the launch-password form, and the logon treats it as no password,
    // returning 1 without an authentication attempt.
    ASSERT_TRUE(encode_block(kKey, clear, encoded));
    ASSERT_TRUE(KestroCOM::SetLaunchPasswordKey(kKey));
    AString pw = "\x01\x01" + encoded.GetText(kCypherText);
    int pid;
    EXPECT_EQ(Call(1, "root", pw, {"/bin/true"}, pid), 1);
    EXPECT_FALSE(m_log.Has("Authentication failure"));
    KestroCOM::SetLaunchPasswordKey("");
}

TEST_F(BatchUnit, LaunchPasswordRoundTripsAndNeedsAKey)
{
    AString pw;
    // An empty or non-hex key is refused. The result is \x01\x01 followed by cypher text;
    // stripping the prefix and decoding with the same key gives back the exact text, space and
    // quote included, and the plain text never appears in the output.
    EXPECT_FALSE(KestroCOMBatchProcess::MakeLaunchPassword("", "secret", pw));
    EXPECT_FALSE(KestroCOMBatchProcess::MakeLaunchPassword("nothex", "secret", pw));
    ASSERT_TRUE(KestroCOMBatchProcess::MakeLaunchPassword(kKey, "se cret\"x", pw));
    ASSERT_GT(pw.size(), 2u);
    EXPECT_EQ(pw[0], '\x01');
    EXPECT_EQ(pw[1], '\x01');
    EXPECT_EQ(pw.find("se cret"), std::string::npos);
    io::CBlock in;
    in.AddText(kCypherText, pw.substr(2));
    io::CBlock out;
    ASSERT_TRUE(decode_block(kKey, in, out));
    EXPECT_EQ(out.GetText("data"), "se cret\"x");
}

TEST_F(BatchUnit, LogonLinesCarryNoControlCharactersOfTheUserName)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "root only";
    int pid;
    // The newline in the user name must not start a forged second service line: it is written as
    // '?', so the only newline left is the line's own terminator.
    EXPECT_EQ(Call(1, "evil\nLogon as user root succeeded", "", {"/bin/true"}, pid), -19);
    auto lines = m_service.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\n'), 1);
    EXPECT_NE(lines[0].find("evil?Logon as user root succeeded"), std::string::npos);
}

}  // namespace
