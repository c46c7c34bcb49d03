// The Crypto++ side of the encryption helpers (see EncryptionPrimitives.h).
// Nothing may escape as an exception: the caller is another library.
#include "EncryptionPrimitives.h"

// MD5 stays for the digests other programs compare with.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/aes.h>
#include <cryptopp/md5.h>
#include <cryptopp/osrng.h>
#include <cryptopp/pwdbased.h>
#include <cryptopp/sha.h>

namespace {

// Processes `blocks` consecutive 16-byte blocks in place, each on its own (ECB), with one key
// schedule per call. A key length AES rejects throws from the constructor and, like any other
// exception, becomes -1.
int AesBlocks(const unsigned char* key, size_t keyLength, unsigned char* data, size_t blocks, int encrypt)
{
    try {
        if (encrypt) {
            CryptoPP::AES::Encryption aes(key, keyLength);
            for (size_t i = 0; i < blocks; ++i)
                aes.ProcessBlock(data + 16 * i);
        } else {
            CryptoPP::AES::Decryption aes(key, keyLength);
            for (size_t i = 0; i < blocks; ++i)
                aes.ProcessBlock(data + 16 * i);
        }
        return 0;
    } catch (...) {
        return -1;
    }
}

int Md5(const unsigned char* data, size_t n, unsigned char* digest)
{
    try {
        CryptoPP::Weak::MD5 md5;
        // A null or empty input still gives the digest of the empty message.
        if (data && n)
            md5.Update(data, n);
        md5.Final(digest);
        return 0;
    } catch (...) {
        return -1;
    }
}

int Pbkdf2Sha1(const unsigned char* password, size_t passwordLength, const unsigned char* salt, size_t saltLength,
               unsigned iterations, unsigned char* out, size_t outLength)
{
    try {
        CryptoPP::PKCS5_PBKDF2_HMAC<CryptoPP::SHA1> pbkdf;
        // Purpose byte 0 and time limit 0, so exactly `iterations` rounds run.
        pbkdf.DeriveKey(out, outLength, 0, password, passwordLength, salt, saltLength, iterations, 0);
        return 0;
    } catch (...) {
        return -1;
    }
}

int RandomBytes(unsigned char* out, size_t n)
{
    try {
        CryptoPP::AutoSeededRandomPool pool;
        // The fresh pool is reseeded with 32 more bytes from the system source, non-blocking,
        // before any output.
        pool.Reseed(false, 32);
        pool.GenerateBlock(out, n);
        return 0;
    } catch (...) {
        return -1;
    }
}

// A static table of the version followed by the four functions, in the order the struct declares
// them.
const KcCryptoPrimitives kPrimitives = {KC_CRYPTO_PRIMITIVES_VERSION, AesBlocks, Md5, Pbkdf2Sha1, RandomBytes};

}  // namespace

// C linkage and default visibility keep the symbol findable by its plain name. The returned
// pointer refers to static storage that lives as long as the library stays loaded.
extern "C" __attribute__((visibility("default"))) const KcCryptoPrimitives* KcGetCryptoPrimitives()
{
    return &kPrimitives;
}
