#pragma once
// Shared pieces of the encryption helpers; not exported.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Encryption.h"

namespace kenc {

void SetStatus(EncryptionStatus status);

// Key bytes parsed from a key text, wiped on destruction.
class KeyBytes {
public:
    KeyBytes() = default;
    ~KeyBytes();
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    unsigned char* data() { return m_bytes; }
    const unsigned char* data() const { return m_bytes; }
    size_t size() const { return m_size; }
    void Pair();  // swaps bytes 0/1, 2/3, ...
private:
    friend bool ParseKey(AString const& keyText, KeyBytes& key, bool assertOnLength);
    unsigned char m_bytes[32] = {0};
    size_t m_size = 0;
};

// Checks and converts a key text. An empty text, a wrong length (with the
// key-length assertion when `assertOnLength`) or a non-hexadecimal character
// sets the status, logs and gives false.
bool ParseKey(AString const& keyText, KeyBytes& key, bool assertOnLength = true);

// ECB over `blocks` 16-byte blocks starting at `data`, in place. False
// (status kEncUnavailable) when the primitives cannot be loaded.
bool AesEncryptBlocks(KeyBytes const& key, unsigned char* data, size_t blocks);
bool AesDecryptBlocks(KeyBytes const& key, unsigned char* data, size_t blocks);

// Overwrites memory in a way the optimiser keeps.
void Wipe(void* p, size_t n);

// Zero-filled bytes for secrets, wiped when released.
class SecretBytes {
public:
    explicit SecretBytes(size_t n) : m_bytes(n, 0) {}
    ~SecretBytes() { Wipe(m_bytes.data(), m_bytes.size()); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    unsigned char* data() { return m_bytes.data(); }
    size_t size() const { return m_bytes.size(); }
    unsigned char& operator[](size_t i) { return m_bytes[i]; }
private:
    std::vector<unsigned char> m_bytes;
};

// Whether 16-bit text units are stored byte-swapped (the core byte-order flag).
bool UnitsSwapped();

// A hexadecimal digit's value; 0 for any other character.
int HexNibble(unsigned char c);
// Whether every character is a hexadecimal digit.
bool IsHexText(AString const& text);
// Base64 that refuses what is no base64 (foreign characters, misplaced "=",
// a lone last character): -1 then, nothing written. Otherwise as
// base64_decode, but with an output it returns how many bytes it wrote.
// For cipher text, where malformed input must be told from a wrong key.
int Base64DecodeStrict(AString const& text, unsigned int max, unsigned char* out);

}  // namespace kenc
