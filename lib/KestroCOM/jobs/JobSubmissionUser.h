#pragma once
// The user on whose behalf a scheduler submits, watches or aborts a job,
// with that user's password. The block never holds the password in clear:
//   "Password2" = the password encrypted under a random per-record key,
//   "Password1" = that key encrypted under a master key (PBKDF2-HMAC-SHA1 of
//                 the user name and the configured salt),
// and the three keys with "UserName" are stored as one block encoded with the
// configured outer key. Outer key and salt are the settings
// KestroCOM::SetJobUserOuterKey / SetJobUserSalt (Encryption.h).
#include "cxcore/AString.h"
#include "cxcore/Record.h"
#include "JobPlainRecords.h"
#include "KestroCOMExport.h"

namespace GenericScheduler {

// A key could not be derived or configured, or a text not encrypted or
// decrypted.
constexpr io::ReadError kJobUserCryptoError = -2;

class KESTROCOM_API JobSubmissionUser : public io::CStreamio_block_object {
public:
    AString GetItemName() const override { return "JobSubmissionUser"; }
    // 0, the counted key results, or -2 (kJobUserCryptoError): settings
    // missing or invalid (nothing read or written), a key that cannot be
    // derived, or a text that cannot be encrypted or decrypted. A failed
    // write leaves no key in `block`.
    io::ReadError DoDataExchange(io::CBlock& block, bool reading) override;

    const AString& GetUserName() const { return m_UserName; }
    void SetUserName(const AString& v) { m_UserName = v; }
    const AString& GetPassword() const { return m_Password; }
    void SetPassword(const AString& v) { m_Password = v; }

    // Fills the plain record for a proxy library. `remote`: the adapter runs
    // as a service for a remote submitter, who must give name and password;
    // locally only the submitting user itself (an empty name) is allowed.
    bool ToStruct(AString& error, SubmissionUserStruct& out, bool remote) const;
    void FromStruct(const SubmissionUserStruct& in);

    // Decrypts the "CypherText" text `cipher` under `key` into `out`; true
    // only when decoding worked and the text held "data".
    static bool DecryptString(AString& out, const AString& key, const AString& cipher);
    // Overwrites a secret with x's, then empties it.
    static void ClearString(AString& secret);

private:
    io::ReadError WriteKeys(io::CBlock& block, const AString& outerKey, const AString& salt);
    io::ReadError ReadKeys(const io::CBlock& block, const AString& outerKey, const AString& salt);

    AString m_UserName;
    AString m_Password;
};

}  // namespace GenericScheduler
