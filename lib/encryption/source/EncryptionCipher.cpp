// Key texts, AES over 16-byte blocks and the raw-buffer forms.
#include <cstring>

#include "EncryptionInternal.h"
#include "EncryptionPrimitives.h"
#include "cxcore/Assert.h"
#include "cxcore/Log.h"

namespace kenc {

// The unit byte order follows io::GByteOrder at the moment of the call.
bool UnitsSwapped() { return io::GByteOrder; }

// Wipes the whole buffer, not just the m_size bytes in use.
KeyBytes::~KeyBytes() { Wipe(m_bytes, sizeof m_bytes); }

// Swaps neighbouring bytes: 00 11 22 33 becomes 11 00 33 22. Key sizes are always even, and
// calling it twice restores the key.
void KeyBytes::Pair()
{
    for (size_t i = 0; i + 1 < m_size; i += 2) {
        unsigned char t = m_bytes[i];
        m_bytes[i] = m_bytes[i + 1];
        m_bytes[i + 1] = t;
    }
}

// Checks in order that the text is not empty, that it has 32, 48 or 64 characters, and that it is
// hexadecimal and converts to exactly n/2 bytes. Each check sets its own status, and only the
// length failure goes unlogged, asserting instead when assertOnLength is set.
bool ParseKey(AString const& keyText, KeyBytes& key, bool assertOnLength)
{
    if (keyText.empty()) {
        SetStatus(kEncNoKey);
        VadUvazo(1, "*Error: encryption, no key configured\n");
        return false;
    }
    size_t n = keyText.size();
    if (n != 32 && n != 48 && n != 64) {
        SetStatus(kEncBadKeyLength);
        if (assertOnLength)
            KES_ASSERT_MSG("Invalid Key Length. Must be 128, 192, or 256 bits");
        return false;
    }
    if (!IsHexText(keyText) || hex2bin(keyText, sizeof key.m_bytes, key.m_bytes) != int(n / 2)) {
        SetStatus(kEncBadKeyText);
        VadUvazo(1, "*Error: encryption, key is not hexadecimal text\n");
        return false;
    }
    // m_size is set only on success: 64 characters give 32 bytes.
    key.m_size = n / 2;
    return true;
}

namespace {
bool aesBlocks(KeyBytes const& key, unsigned char* data, size_t blocks, bool encrypt)
{
    const KcCryptoPrimitives* p = Primitives();
    // A null primitives table and a nonzero result from the primitive both become kEncUnavailable.
    if (!p || p->aesBlocks(key.data(), key.size(), data, blocks, encrypt ? 1 : 0) != 0) {
        SetStatus(kEncUnavailable);
        return false;
    }
    return true;
}
}  // namespace

bool AesEncryptBlocks(KeyBytes const& key, unsigned char* data, size_t blocks)
{
    return aesBlocks(key, data, blocks, true);
}

bool AesDecryptBlocks(KeyBytes const& key, unsigned char* data, size_t blocks)
{
    return aesBlocks(key, data, blocks, false);
}

}  // namespace kenc

namespace {
bool rawBuffer(AString const& key, char* data, unsigned int size, bool encrypt)
{
    kenc::KeyBytes k;
    if (!kenc::ParseKey(key, k))
        return false;
    // A null buffer is accepted only with size 0.
    if (!data && size) {
        kenc::SetStatus(kEncBadInput);
        return false;
    }
    // Only size/16 whole blocks are processed: 40 bytes give 2 blocks with the last 8 bytes
    // untouched. Under 16 bytes nothing changes, yet the call still succeeds.
    if (size >= 16) {
        auto* bytes = reinterpret_cast<unsigned char*>(data);
        if (!(encrypt ? kenc::AesEncryptBlocks(k, bytes, size / 16) : kenc::AesDecryptBlocks(k, bytes, size / 16)))
            return false;
    }
    kenc::SetStatus(kEncOk);
    return true;
}
}  // namespace

bool encode_string(AString const& key, char* data, unsigned int size)
{
    return rawBuffer(key, data, size, true);
}

bool decode_string(AString const& key, char* data, unsigned int size)
{
    return rawBuffer(key, data, size, false);
}
