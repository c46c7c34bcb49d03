// The long RFC 6070 vector: 16,777,216 iterations of PBKDF2-HMAC-SHA1.
#include <gtest/gtest.h>

#include "Encryption.h"

TEST(CryptoPbkdf2Slow, Rfc6070SixteenMillionIterations)
{
    CPBKDFKeyGenerator gen;
    AString key;
    ASSERT_EQ(gen.DeriveKey(key, "password", "salt", 16777216, CPBKDFKeyGenerator::AES128), 1);
    // The RFC's 20-byte result begins with these 16 bytes.
    EXPECT_EQ(bin2hex((unsigned)key.size(), (const unsigned char*)key.data()),
              "eefe3d61cd4da4e4e9945b3d6ba2158c");
}
