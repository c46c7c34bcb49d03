#pragma once
// The cryptographic primitives of the encryption helpers. They live in a
// library of their own ("libkestrocom_crypto.so", beside libkestrocom) that
// is opened on the first call needing one, so that a process which never
// encrypts never loads or relocates the crypto library. Plain C types only:
// both sides may be built apart.
#include <stddef.h>

extern "C" {

// Raised whenever the table changes its layout.
#define KC_CRYPTO_PRIMITIVES_VERSION 1

// Each returns 0, or -1 when the primitive failed.
struct KcCryptoPrimitives {
    int version;
    // AES (key of 16, 24 or 32 bytes) over `blocks` 16-byte blocks, in place.
    int (*aesBlocks)(const unsigned char* key, size_t keyLength, unsigned char* data, size_t blocks, int encrypt);
    // MD5 of `n` bytes into 16 bytes.
    int (*md5)(const unsigned char* data, size_t n, unsigned char* digest);
    // PBKDF2-HMAC-SHA1.
    int (*pbkdf2Sha1)(const unsigned char* password, size_t passwordLength, const unsigned char* salt,
                      size_t saltLength, unsigned iterations, unsigned char* out, size_t outLength);
    // Bytes from a freshly seeded generator.
    int (*randomBytes)(unsigned char* out, size_t n);
};

// The one symbol of the primitives library.
#define KC_CRYPTO_PRIMITIVES_SYMBOL "KcGetCryptoPrimitives"
typedef const KcCryptoPrimitives* (*KcGetCryptoPrimitivesFn)();
}

namespace kenc {
// The primitives, loaded on first use; null (logged once per call site's
// failure) when the library cannot be opened or does not match.
const KcCryptoPrimitives* Primitives();
// File name of the primitives library.
constexpr const char* kPrimitivesLibrary = "libkestrocom_crypto.so";
}
