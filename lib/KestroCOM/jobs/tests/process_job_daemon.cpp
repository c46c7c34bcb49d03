// The seven job blocks through the test launch daemon's scheduler adapter
// (interface 2): the daemon reads each block as its record and writes it
// again, so every record crosses a real process boundary both ways. The
// submission user needs the same two settings on both sides, and no secret
// may show in either process's log or on the wire.
#include <gtest/gtest.h>
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "../../tests/LaunchTestSupport.h"
#include "Encryption.h"
#include "JobTestSupport.h"
#include "SchedulerDaemonTest.h"
#include "KestroCOMDaemonInterfaces.h"
#include "KestroCOMHelper.h"
#include "TestSupport.h"

namespace {

using namespace GenericScheduler;

class JobDaemon : public kcjobtest::SchedulerDaemonTest {
protected:
    [[nodiscard]] ::testing::AssertionResult StartDaemonAndConnect()
    {
        return SchedulerDaemonTest::StartDaemonAndConnect({"-echojobs"});
    }
    void TearDown() override
    {
        SchedulerDaemonTest::TearDown();
        KesResetDebug();  // logging as the variables now say
    }
    // Sends the seven blocks; the daemon's echo. `wire` receives the packed
    // texts that left this process and the reply.
    io::CBlock Submit(const std::vector<io::CBlock>& b, std::string* wire = nullptr)
    {
        int status = -1;
        AString error, output;
        EXPECT_EQ(0, adapter->SubmitJobEx(status, error, output, b[0], b[1], b[2], b[3], b[4], b[5], b[6]));
        EXPECT_EQ(0, status);
        if (wire) {
            for (const io::CBlock& block : b)
                *wire += block.Pack(std::ios_base::scientific, 16) + "\n";
            *wire += output + "\n";
        }
        io::CBlock echo;
        EXPECT_TRUE(echo.Unpack(output)) << output;
        return echo;
    }
    // Reads the echoed blocks into a fresh job.
    [[nodiscard]] static ::testing::AssertionResult ReadEcho(const io::CBlock& echo, kcjobtest::JobSet& job)
    {
        for (int i = 0; i < 7; ++i) {
            const io::CBlock* b = echo.FindBlock(job.Record(i)->GetItemName());
            if (!b)
                return ::testing::AssertionFailure() << "no " << job.Record(i)->GetItemName() << " in the echo";
            EXPECT_EQ(0, job.Record(i)->Read(*b)) << b->Pack();
        }
        return ::testing::AssertionSuccess();
    }

};

TEST_F(JobDaemon, EveryRecordCrossesToTheDaemonAndBackUnchanged)
{
    ASSERT_TRUE(StartDaemonAndConnect());
    for (bool full : {true, false}) {
        for (int method = 1; method <= 5; ++method) {
            SCOPED_TRACE(testing::Message() << "full=" << full << " method=" << method);
            kcjobtest::JobSet sent = kcjobtest::FilledJobSet(full, method);
            const io::CBlock echo = Submit(sent.Write());
            const io::CBlock* results = echo.FindBlock("ReadResults");
            ASSERT_NE(nullptr, results);
            ASSERT_EQ(7u, results->Size());
            for (const io::CBlock_item& r : *results)
                EXPECT_EQ(0, r.Value().RawInt()) << r.Name();
            EXPECT_TRUE(echo.GetBool("UserHasPassword"));
            kcjobtest::JobSet back;
            ASSERT_TRUE(ReadEcho(echo, back));
            kcjobtest::ExpectSameJob(sent, back);
        }
    }
}

TEST_F(JobDaemon, DaemonWithAnotherOuterKeyGetsNoPassword)
{
    env.Set("KESTROCOM_JOBUSER_OUTER_KEY", kcjobtest::kOtherOuterKey);
    ASSERT_TRUE(StartDaemonAndConnect());
    kcjobtest::SetJobUserSettings();
    kcjobtest::JobSet sent = kcjobtest::FilledJobSet(true, 3);
    const io::CBlock echo = Submit(sent.Write());
    const io::CBlock* results = echo.FindBlock("ReadResults");
    ASSERT_NE(nullptr, results);
    EXPECT_EQ(-2, results->GetInt("JobSubmissionUser"));
    EXPECT_EQ(0, results->GetInt("JobCmdLine", -1));
    EXPECT_FALSE(echo.GetBool("UserHasPassword", true));
    // What the daemon wrote back is under its own outer key: unreadable here.
    JobSubmissionUser user;
    EXPECT_EQ(-2, user.Read(*echo.FindBlock("JobSubmissionUser")));
    EXPECT_EQ("", user.GetPassword());
}

// One process, two rounds: a daemon, a connection and calls, the runtime
// stopped; then another daemon on another port, the runtime started again,
// and the same. Each round's calls reach that round's daemon.
TEST_F(JobDaemon, ASecondDaemonIsReachedAfterTheRuntimeStoppedAndStartedAgain)
{
    kcjobtest::DaemonConnection second;
    kcjobtest::DaemonConnection* rounds[] = {&connection, &second};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first round" : "second round");
        kcjobtest::DaemonConnection& c = *rounds[round];
        ASSERT_TRUE(c.Start({"-echojobs"}));
        const AString name = round == 0 ? "first" : "second";
        int status = -1;
        AString error;
        ASSERT_EQ(0, c.adapter->InitializeScheduler(status, error, name));
        kcjobtest::JobSet sent = kcjobtest::FilledJobSet(true, 2);
        AString output;
        const std::vector<io::CBlock> b = sent.Write();
        ASSERT_EQ(0, c.adapter->SubmitJobEx(status, error, output, b[0], b[1], b[2], b[3], b[4], b[5], b[6]));
        kcjobtest::JobSet back;
        io::CBlock echo;
        ASSERT_TRUE(echo.Unpack(output));
        ASSERT_TRUE(ReadEcho(echo, back));
        kcjobtest::ExpectSameJob(sent, back);
        EXPECT_EQ(1u, kclaunch::CountLines(c.daemon.Calls(), "InitializeScheduler " + name));
        EXPECT_EQ(0, c.Release());
        EXPECT_EQ(0, KestroCOM::CoFinalize());
        c.daemon.Kill();
    }
    EXPECT_EQ(0u, kclaunch::CountLines(connection.daemon.Calls(), "InitializeScheduler second"));
}

std::string ReadAllLogs(const AString& dir)
{
    std::string all;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return all;
    while (dirent* e = readdir(d)) {
        if (std::string(e->d_name).rfind("log.txt", 0) != 0)
            continue;
        std::ifstream in(dir + "/" + e->d_name);
        std::stringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    closedir(d);
    return all;
}

TEST_F(JobDaemon, NoSecretInEitherLogOrOnTheWire)
{
    // Level 8, one log file per process.
    env.Set("KESTRO_DEBUG_MODE", "8");
    env.Set("VUZURO_DEZED_EVO_LINUX", scratch.File("log.txt").c_str());
    env.Set("VUZURO_DEZED_EVO_SEPARATE", "1");
    KesResetDebug();
    LogCapture captured;
    ASSERT_TRUE(StartDaemonAndConnect());

    kcjobtest::JobSet sent = kcjobtest::FilledJobSet(true, 1);
    const AString password = "Pa55-w0rd-only-here";
    sent.user.SetPassword(password);
    std::string wire;
    const std::vector<io::CBlock> blocks = sent.Write();
    const io::CBlock echo = Submit(blocks, &wire);
    // The user's record also goes through an ordinary call that logs blocks.
    int status = 0;
    AString error, i1, i2, i3, i4;
    EXPECT_EQ(0, adapter->GetSchedulerInfo(status, error, i1, i2, i3, i4, blocks[5]));
    kcjobtest::JobSet back;
    ASSERT_TRUE(ReadEcho(echo, back));
    EXPECT_EQ(password, back.user.GetPassword());

    // The keys in play: the master key, and the per-record keys of the
    // client's write and of the daemon's.
    const std::string masterKey =
        kcjobtest::PythonMasterKey(kcjobtest::Hex(sent.user.GetUserName()), kcjobtest::kSalt, true);
    ASSERT_EQ(64u, masterKey.size());
    std::vector<std::string> secrets = {password, masterKey, kcjobtest::kSalt, AString(kcjobtest::kSalt).MakeLower(),
                                        kcjobtest::kOuterKey};
    for (const io::CBlock* stored : {&blocks[5], echo.FindBlock("JobSubmissionUser")}) {
        io::CBlock clear;
        ASSERT_TRUE(decode_block(kcjobtest::kOuterKey, *stored, clear));
        AString recordKey;
        ASSERT_TRUE(JobSubmissionUser::DecryptString(recordKey, masterKey, clear.GetText("Password1")));
        secrets.push_back(recordKey);
    }

    connection.Release();
    daemon.Kill();  // its log is complete once it is gone
    std::string logs = ReadAllLogs(scratch.path);
    for (const auto& line : captured.Lines())
        logs += line.text;
    // Both processes did log at level 8.
    ASSERT_NE(std::string::npos, logs.find("InterfaceID 2, instanceId 11 of stub called with message packet"));
    ASSERT_NE(std::string::npos, logs.find("CoInitialize called with mode"));
    for (const std::string& s : secrets) {
        ASSERT_FALSE(s.empty());
        EXPECT_EQ(std::string::npos, logs.find(s)) << "secret in the logs";
        EXPECT_EQ(std::string::npos, wire.find(s)) << "secret on the wire";
    }
    // The user block did cross, only encoded.
    EXPECT_NE(std::string::npos, wire.find("JobSubmissionUser{IsEncrypted=true"));
}

}  // namespace
