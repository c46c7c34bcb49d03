// The job-submission user: what its stored block holds, the two master key
// derivations (checked against an independent PBKDF2, Python's hashlib),
// blocks from other writers, and the settings it needs.
#include <gtest/gtest.h>

#include "Encryption.h"
#include "JobTestSupport.h"
#include "TestSupport.h"

namespace {

using namespace GenericScheduler;

// Encodes text as the one item of a block with the given key and returns only the cypher text.
// This is the form that the Password1 and Password2 items hold and that DecryptString accepts.
AString Encrypt(const AString& key, const AString& text)
{
    io::CBlock clear("data"), encoded;
    clear.AddText("data", text);
    EXPECT_TRUE(encode_block(key, clear, encoded));
    return encoded.GetText(kCypherText);
}

// Decodes a stored block with the outer key, which defaults to the test key. A failure is
// recorded, and the empty block is returned.
io::CBlock Decoded(const io::CBlock& stored, const char* outerKey = kcjobtest::kOuterKey)
{
    io::CBlock clear;
    EXPECT_TRUE(decode_block(outerKey, stored, clear));
    return clear;
}

class JobUser : public ::testing::Test {
protected:
    // The tests change the two settings in the environment and through the
    // API; both are put back for the next test.
    void SetUp() override
    {
        env.Set("KESTROCOM_JOBUSER_OUTER_KEY", kcjobtest::kOuterKey);
        env.Set("KESTROCOM_JOBUSER_SALT", kcjobtest::kSalt);
    }
    void TearDown() override
    {
        // Setting an empty text through the API clears that setting, so the environment applies
        // again. ScopedEnv then undoes every change made to the environment during the test.
        KestroCOM::SetJobUserOuterKey("");
        KestroCOM::SetJobUserSalt("");
        env.Restore();
    }
    kctest::ScopedEnv env;
    // Writes a user with the given name and password into a fresh block. The write must return 0.
    io::CBlock Written(const AString& name, const AString& password)
    {
        JobSubmissionUser user;
        user.SetUserName(name);
        user.SetPassword(password);
        io::CBlock b("JobSubmissionUser");
        EXPECT_EQ(0, user.Write(b));
        return b;
    }
};

TEST_F(JobUser, StoredBlockHoldsOnlyTheEncodedFormOfTheThreeKeys)
{
    // The same user is written twice, so the two results can be compared.
    const io::CBlock first = Written("alice", "s3cret pass");
    const io::CBlock second = Written("alice", "s3cret pass");
    for (const io::CBlock* b : {&first, &second}) {
        EXPECT_EQ("JobSubmissionUser", b->Name());
        ASSERT_EQ(2u, b->Size());
        EXPECT_EQ(kIsEncrypt, b->Item(0).Name());
        EXPECT_EQ(kCypherText, b->Item(1).Name());
        // The name must not appear anywhere in the packed form of the stored block.
        EXPECT_EQ(AString::npos, b->Pack().find("alice"));
    }
    const io::CBlock a = Decoded(first), c = Decoded(second);
    ASSERT_EQ(3u, a.Size());
    EXPECT_EQ("UserName", a.Item(0).Name());
    EXPECT_EQ("Password1", a.Item(1).Name());
    EXPECT_EQ("Password2", a.Item(2).Name());
    EXPECT_EQ("alice", a.GetText("UserName"));
    // A new per-record key on every write.
    EXPECT_NE(a.GetText("Password1"), c.GetText("Password1"));
    EXPECT_NE(a.GetText("Password2"), c.GetText("Password2"));

    for (const io::CBlock* b : {&first, &second}) {
        JobSubmissionUser back;
        EXPECT_EQ(0, back.Read(*b));
        EXPECT_EQ("alice", back.GetUserName());
        // Both writes read back to the same name and password.
        EXPECT_EQ("s3cret pass", back.GetPassword());
    }
}

TEST_F(JobUser, MasterKeyMatchesAnIndependentDerivation)
{
    const AString name("J\xc3\xbcrgen");
    const io::CBlock clear = Decoded(Written(name, "pw"));
    // True selects the masked derivation, and the name is passed as hex.
    const std::string masked = kcjobtest::PythonMasterKey(kcjobtest::Hex(name), kcjobtest::kSalt, true);
    ASSERT_EQ(64u, masked.size());
    AString recordKey, password;
    // The master key decrypts Password1 into a record key of 64 lowercase characters. That record
    // key in turn decrypts Password2 into the password.
    ASSERT_TRUE(JobSubmissionUser::DecryptString(recordKey, masked, clear.GetText("Password1")));
    EXPECT_EQ(64u, recordKey.size());
    // The record key equals its own lowercased copy.
    EXPECT_EQ(recordKey, AString(recordKey).MakeLower());
    ASSERT_TRUE(JobSubmissionUser::DecryptString(password, recordKey, clear.GetText("Password2")));
    EXPECT_EQ("pw", password);
}

TEST_F(JobUser, NamesThatDifferOnlyInATopBitShareTheMasterKey)
{
    // The name is encoded with a top-bit byte, then replaced with plain ASCII before the read.
    // Decryption still succeeds, so names whose bytes differ only in the top bit give the same
    // master key.
    io::CBlock clear = Decoded(Written("\xe1lice", "pw"));  // 0xe1 = 'a' with the top bit
    clear.SetText("UserName", "alice");
    JobSubmissionUser user;
    EXPECT_EQ(0, user.Read(clear));
    EXPECT_EQ("alice", user.GetUserName());
    EXPECT_EQ("pw", user.GetPassword());
}

TEST_F(JobUser, BlockOfTheEarlierUnmaskedDerivationIsRead)
{
    const AString name("J\xc3\xbcrgen");
    const std::string earlier = kcjobtest::PythonMasterKey(kcjobtest::Hex(name), kcjobtest::kSalt, false);
    ASSERT_EQ(64u, earlier.size());
    ASSERT_NE(earlier, kcjobtest::PythonMasterKey(kcjobtest::Hex(name), kcjobtest::kSalt, true));  // the fall-back is needed
    // The record key has the same 64-character lowercase form that DecryptString produced in the
    // masked test.
    const AString recordKey = "0f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a69780f1e2d3c4b5a6978";
    io::CBlock clear("JobSubmissionUser");
    clear.AddText("UserName", name);
    clear.AddText("Password1", Encrypt(earlier, recordKey));
    clear.AddText("Password2", Encrypt(recordKey, "old password"));
    io::CBlock stored;
    // The stored block is built by hand: Password1 is encrypted under the unmasked key. The read
    // falls back to that key and still returns 0.
    ASSERT_TRUE(encode_block(kcjobtest::kOuterKey, clear, stored));

    JobSubmissionUser user;
    EXPECT_EQ(0, user.Read(stored));
    EXPECT_EQ("old password", user.GetPassword());

    // Never encoded at all: read directly.
    JobSubmissionUser plain;
    EXPECT_EQ(0, plain.Read(clear));
    EXPECT_EQ("old password", plain.GetPassword());
}

TEST_F(JobUser, FailedDecryptionGivesMinusTwoAndNoPassword)
{
    const io::CBlock stored = Written("alice", "pw");
    // Only the environment's outer key changes. The fixture restores it afterwards.
    setenv("KESTROCOM_JOBUSER_OUTER_KEY", kcjobtest::kOtherOuterKey, 1);
    JobSubmissionUser user;
    user.SetPassword("previous");
    // With the wrong outer key the read gives -2, and the password held before the read is kept.
    EXPECT_EQ(-2, user.Read(stored));
    EXPECT_EQ("previous", user.GetPassword());
    EXPECT_EQ(-2, user.GetReadError());
    JobSubmissionUser fresh;
    EXPECT_EQ(-2, fresh.Read(stored));
    EXPECT_EQ("", fresh.GetPassword());

    // No "Password2": the name is read, the password is not.
    kcjobtest::SetJobUserSettings();
    io::CBlock clear = Decoded(stored);
    clear.Erase("Password2");
    JobSubmissionUser partial;
    // Without Password2 the read gives -2. The name is still read, but the password stays empty.
    EXPECT_EQ(-2, partial.Read(clear));
    EXPECT_EQ("alice", partial.GetUserName());
    EXPECT_EQ("", partial.GetPassword());
}

TEST_F(JobUser, MissingOrMalformedSettingsWriteNothingAndSayWhich)
{
    struct Case {
        const char* outer;
        const char* salt;
        const char* logged;
    } cases[] = {
        {nullptr, kcjobtest::kSalt, "KESTROCOM_JOBUSER_OUTER_KEY"},
        {"00112233445566778899aabbccddeeff", kcjobtest::kSalt, "KESTROCOM_JOBUSER_OUTER_KEY is not 64"},
        {"zz112233445566778899aabbccddeeff00112233445566778899aabbccddeeff", kcjobtest::kSalt,
         "KESTROCOM_JOBUSER_OUTER_KEY is not 64"},
        {kcjobtest::kOuterKey, nullptr, "KESTROCOM_JOBUSER_SALT"},
        {kcjobtest::kOuterKey, "F0E1D2C3B4A5968778695A4B3C2D1E0F0123456789ABCDEFFEDCBA987654321",
         "KESTROCOM_JOBUSER_SALT is not 64"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.logged);
        if (c.outer)
            setenv("KESTROCOM_JOBUSER_OUTER_KEY", c.outer, 1);
        else
            unsetenv("KESTROCOM_JOBUSER_OUTER_KEY");
        if (c.salt)
            setenv("KESTROCOM_JOBUSER_SALT", c.salt, 1);
        else
            unsetenv("KESTROCOM_JOBUSER_SALT");
        LogCapture log;
        JobSubmissionUser user;
        user.SetUserName("alice");
        user.SetPassword("pw");
        io::CBlock b("JobSubmissionUser");
        b.AddText("Marker", "kept");
        const io::CBlock before = b;
        // A missing or malformed setting makes Write return -2 and leave the block exactly as it
        // was, Marker included, and the same error is stored.
        EXPECT_EQ(-2, user.Write(b));
        EXPECT_EQ(before, b);
        EXPECT_EQ(-2, user.GetReadError());
        // Exactly one line is logged, at level 1. It names the setting but never contains its
        // value.
        ASSERT_EQ(1u, log.Lines().size());
        EXPECT_EQ(1, log.Lines()[0].level);
        EXPECT_NE(std::string::npos, log.Lines()[0].text.find(c.logged)) << log.Lines()[0].text;
        if (c.outer) {
            EXPECT_EQ(std::string::npos, log.Lines()[0].text.find(c.outer));
        }
        if (c.salt) {
            EXPECT_EQ(std::string::npos, log.Lines()[0].text.find(c.salt));
        }
        JobSubmissionUser reader;
        // The block holds only Marker and no encrypted items. Under the same bad settings it reads
        // as -2 and gives no name.
        EXPECT_EQ(-2, reader.Read(before));
        EXPECT_EQ("", reader.GetUserName());
    }
}

TEST_F(JobUser, SettingsThroughTheApiWinOverTheEnvironment)
{
    // A 32-character key is rejected, while a 64-character key is accepted and used for the write
    // over the environment's key.
    ASSERT_FALSE(KestroCOM::SetJobUserOuterKey("00112233445566778899aabbccddeeff"));
    ASSERT_TRUE(KestroCOM::SetJobUserOuterKey(kcjobtest::kOtherOuterKey));
    const io::CBlock stored = Written("alice", "pw");
    io::CBlock clear;
    EXPECT_TRUE(decode_block(kcjobtest::kOtherOuterKey, stored, clear));
    EXPECT_EQ("alice", clear.GetText("UserName"));
    ASSERT_TRUE(KestroCOM::SetJobUserOuterKey(""));
    JobSubmissionUser user;
    // After the API key is cleared, the environment's key applies again. It does not decode the
    // block, so the read gives -2.
    EXPECT_EQ(-2, user.Read(stored));  // the environment's key applies again
}

// For a remote submission, both a name and a password are needed. For a local one the name must be
// empty, and the password does not matter.
TEST(JobUserPlain, ToStructRules)
{
    struct Case {
        bool remote;
        const char* name;
        const char* password;
        bool ok;
        const char* error;
    } cases[] = {
        {true, "alice", "pw", true, ""},
        {true, "alice", "", false, "Remote job submission requires a user name and password."},
        {true, "", "pw", false, "Remote job submission requires a user name and password."},
        {true, "", "", false, "Remote job submission requires a user name and password."},
        {false, "", "", true, ""},
        {false, "", "pw", true, ""},
        {false, "alice", "pw", false, "Job submission as a different user only supported for remote submission."},
        {false, "alice", "", false, "Job submission as a different user only supported for remote submission."},
    };
    for (auto const& c : cases) {
        JobSubmissionUser user;
        user.SetUserName(c.name);
        user.SetPassword(c.password);
        SubmissionUserStruct plain{"stale", "stale"};
        AString error;
        EXPECT_EQ(c.ok, user.ToStruct(error, plain, c.remote)) << c.remote << c.name << c.password;
        EXPECT_EQ(c.error, error);
        // The plain struct is filled only for a successful remote submission. In every other case,
        // including failures, both stale fields are emptied.
        const bool filled = c.ok && c.remote;
        EXPECT_EQ(filled ? c.name : "", plain.userName);
        EXPECT_EQ(filled ? c.password : "", plain.password);
    }
    JobSubmissionUser back;
    // FromStruct cuts the password at its first NUL, so "p\0q" gives "p".
    back.FromStruct(SubmissionUserStruct{"bob", std::string("p\0q", 3)});
    EXPECT_EQ("bob", back.GetUserName());
    EXPECT_EQ("p", back.GetPassword());
}

TEST(JobUserPlain, ClearStringEmptiesTheText)
{
    AString secret = "abc";
    JobSubmissionUser::ClearString(secret);
    EXPECT_TRUE(secret.empty());
}

}  // namespace
