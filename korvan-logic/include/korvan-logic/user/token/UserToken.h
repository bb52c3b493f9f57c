/*
 * Maps the fields of a user onto the tagged entries of a TokenDataDictionary. A token being read
 * is filled by ImportFromMemory, checked with IsSignatureValid and then queried through the
 * getters; one being written gets its entries, then Sign, then ExportToMemory. Sign has to follow
 * the last change to a signed entry, because the signature covers their data. The object stores no
 * verification key, so the check against a public key is a separate step that the caller must
 * make.
 */
#pragma once

#include <optional>
#include <string>

#include "korvan-logic/user/IUser.h"
#include "korvan-logic/user/token/TokenDataDictionary.h"

namespace korvan::user::token {

// A user whose data lives in the entry dictionary of a user-key token. The
// type, names, allowed models, training expiration and company tag count only
// from entries covered by the signature; an unsigned copy reads as absent.
class UserToken : public UserBase {
public:
    using Id = korvan::token::TokenEntryMarker_t;
    // These ids are written into each entry's header and so belong to the stored format. With a
    // changed value, FindEntry would no longer find that entry on existing tokens.
    static constexpr Id kUniqueName = 0xE70C;
    static constexpr Id kFirstName = 0xB2A9;
    static constexpr Id kLastName = 0x4D03;
    static constexpr Id kCompanyTag = 0x70CE;
    static constexpr Id kAllowedModels = 0x0D5B;
    static constexpr Id kPasswordValidityMonths = 0x6BD3;
    static constexpr Id kTrainingExpiration = 0x0C2E;
    static constexpr Id kPasswordExpiration = 0x6CB1;
    static constexpr Id kPasswordVerifier = 0x6E64;
    static constexpr Id kPinVerifier = 0x6B0D;
    static constexpr Id kSecretDataPin = 0x6A99;
    static constexpr Id kSecretDataPassword = 0x6AB4;
    static constexpr Id kAdditionalData = 0x6F27;
    // Must stay equal to RawTokenSigning::kSignatureEntry, which is defined separately with the
    // same value.
    static constexpr Id kSignature = 0xA317;
    // Reserved as the terminator of the entry list, so it cannot serve as the id of a data entry.
    static constexpr Id kEnd = korvan::token::TokenDataDictionary::kEndEntry;
    // The bit of this instrument model in the allowed models.
    static constexpr AllowedModels kThisModel = 2;

    kesto::ErrorCode SetUniqueName(const std::string& name) override;
    kesto::ErrorCode SetFirstName(const std::string& name) override;
    kesto::ErrorCode SetLastName(const std::string& name) override;
    kesto::ErrorCode SetUserType(const kesto::UserType& type) override;
    kesto::ErrorCode SetUserStatus(const kesto::UserStatus& status) override;
    kesto::ErrorCode SetCompanyTag(const std::string& tag) override;
    kesto::ErrorCode SetAllowedModels(const AllowedModels& models) override;
    kesto::ErrorCode SetPassword(const std::string& password) override;
    kesto::ErrorCode SetPasswordExpirationDate(kesto::DateTime date) override;
    std::string GetUniqueName() override;
    std::optional<std::string> GetFirstName() override;
    std::optional<std::string> GetLastName() override;
    std::optional<kesto::UserName> GetFullName() override;
    kesto::UserType GetUserType() override;
    // A fixed answer: whatever is passed to SetUserStatus, this getter does not show it.
    kesto::UserStatus GetUserStatus() override { return kesto::UserStatus::kUndefined; }
    std::optional<std::string> GetCompanyTag() override;
    AllowedModels GetAllowedModels() override;
    std::optional<std::uint8_t> GetPasswordValidityMonths() override;
    std::optional<kesto::DateTime> GetPasswordExpirationDate() override;
    bool HasPassword() override;

    // The dictionary's own import counts the end entry and gives -1 on failure: three data entries
    // make 4, and a token with none makes 1. A count above zero therefore does not prove that user
    // data was found.
    int ImportFromMemory(korvan::token::IMemDevice& device);
    bool ExportToMemory(korvan::token::IMemDevice& device);
    void Clear();
    static kesto::DateTime CalculatePasswordExpirationDate(std::uint8_t months);
    static kesto::ErrorCode CheckValidity(UserToken& token);
    bool IsPasswordCorrect(const std::string& password) const;
    bool IsPinCorrect(const std::string& pin) const;
    bool HasPin() const;
    // HasPin is asked first, so a token without a PIN gives false for every input, the empty
    // string included, whatever IsPinCorrect would say.
    bool CheckPin(const std::string& pin) const { return HasPin() && IsPinCorrect(pin); }
    void SetPasswordSecret(const std::string& password);
    void SetPinSecret(const std::string& pin);
    void SetPin(const std::string& pin);
    void SetPasswordValidityMonths(std::uint8_t months);
    void SetTrainingExpiration(kesto::DateTime date);
    kesto::DateTime GetTrainingExpiration() const;
    bool IsSignatureValid(const kesto::Binary& publicKey) const;
    // RawTokenSigning::Sign works with a 64-byte secret key and yields an empty signature for
    // another length.
    void Sign(const kesto::Binary& secretKey);
    // Looks at presence only, not at the signed flag: with an unsigned kFirstName entry this is
    // true while GetFirstName reports no name.
    bool HasEntry(Id id) const { return dictionary_.FindEntry(id) != nullptr; }
    void SetEntry(Id id, const kesto::Binary& data, const korvan::token::TokenEntryFlags& flags);
    const korvan::token::TokenDataDictionary& GetDictionary() const { return dictionary_; }
    // Changes made through this reference bypass the class: the optional members below are not
    // updated, and a changed signed entry needs a new Sign.
    korvan::token::TokenDataDictionary& GetDictionary() { return dictionary_; }

    // Takes no secret as argument, so the one to encrypt with must have been set on the object
    // beforehand.
    bool _insertEncryptedEntryData(Id id, const kesto::Binary& data);
    bool _insertPWEncryptedEntryData(Id id, const kesto::Binary& data);
    bool _readEntryData(Id id, kesto::Binary& out) const;

private:
    // The data of a signed entry, or null.
    const kesto::Binary* SignedEntry(Id id) const;
    // Returns a plain string, so unlike the null of SignedEntry it has no separate value for a
    // missing entry.
    std::string SignedText(Id id) const;
    // Not const, so the const checks IsPasswordCorrect and IsPinCorrect cannot call it on this
    // object.
    std::string VerifierSalt();
    kesto::Binary Crypt(const kesto::Binary& data, const std::string& secret) const;

    // Holds its entries in a vector: adding, removing or clearing entries can invalidate a pointer
    // obtained from FindEntry or SignedEntry, so copy the data before changing the dictionary.
    korvan::token::TokenDataDictionary dictionary_;
    std::optional<kesto::UserType> userType_;
    std::optional<std::string> uniqueName_;
    // Combines what the token keeps as two entries, kFirstName and kLastName, so a change to
    // either one concerns this value.
    std::optional<kesto::UserName> fullName_;
    std::optional<kesto::DateTime> passwordExpiration_;
    // Separate encryption and decryption secrets let a token be read with one PIN or password and
    // written with another.
    std::string encryptionPin_;
    std::string decryptionPin_;
    std::string encryptionPassword_;
    std::string decryptionPassword_;
};

}  // namespace korvan::user::token
