/*
 * Holds a token user's data as entries of a dictionary and turns them into typed values. Setters
 * write the entry, and for type, names and password expiration also a cached value that the
 * getters prefer; ImportFromMemory rebuilds those caches from the entries. Identity, training and
 * model values are read from signed entries, and an unsigned one counts as missing. Password and
 * PIN leave a verifier in the token and also serve to encrypt entries flagged for them. Both are
 * salted with the user's full name, so set the names first, then the secrets, and call Sign after
 * the last change to a signed entry.
 */
#include "korvan-logic/user/token/UserToken.h"

#include <cstring>
#include <limits>

#include <sodium.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/token/signing/RawTokenSigning.h"

namespace korvan::user::token {
namespace {

using korvan::token::TokenEntryFlags;

// The first three flags are signed, PIN-encrypted and password-encrypted, in that order. An entry
// written with kNone can change later without breaking the signature.
constexpr TokenEntryFlags kSigned{true, false, false, 0};
constexpr TokenEntryFlags kNone{};
// Dates above this limit are taken as milliseconds, the others as seconds; see
// GetTrainingExpiration.
constexpr kesto::DateTime kMillisecondThreshold = 32503676400;

struct TypeCode {
    kesto::UserType type;
    std::uint32_t code;
};
// Read in both directions: SetUserType looks up the code for a type, GetUserType the type for a
// code. A type without a row here cannot be stored.
constexpr TypeCode kTypeCodes[] = {
    {kesto::UserType::kOperator, 0x1B605603U},
    {kesto::UserType::kUserAdmin, 0xE515C48FU},
    {kesto::UserType::kSysAdmin, 0xA569C48FU},
    {kesto::UserType::kServiceEngineer, 0xA29E8196U},
};

kesto::Binary Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

template <typename T>
kesto::Binary LittleEndian(T value)
{
    kesto::Binary bytes(sizeof(T));
    auto raw = static_cast<std::uint64_t>(value);
    for (auto& byte : bytes) {
        byte = static_cast<std::uint8_t>(raw & 0xFFU);
        raw >>= 8;
    }
    return bytes;
}

// Shorter data than the type reads as if padded with zeros.
template <typename T>
T FromLittleEndian(const kesto::Binary& bytes)
{
    std::uint64_t raw = 0;
    // Starts at the highest byte in use and shifts down to the first, so {0x34, 0x12} gives
    // 0x1234. Bytes beyond the size of T are ignored and empty data gives 0.
    for (std::size_t i = std::min(bytes.size(), sizeof(T)); i > 0; --i) {
        raw = (raw << 8) | bytes[i - 1];
    }
    return static_cast<T>(raw);
}

// Hashes the secret followed by the salt into 32 bytes with libsodium's generic hash, used without
// a key. An empty secret gives an empty key, which callers must handle: Crypt checks for it
// beforehand, and the verifier checks treat it as no match.
kesto::Binary DeriveKey(const std::string& secret, const std::string& salt)
{
    if (secret.empty()) {
        return {};
    }
    std::string input = secret + salt;
    kesto::Binary key(32);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                       nullptr, 0);
    // The temporary string contains the secret in plain form, so it is wiped before its memory is
    // released.
    sodium_memzero(input.data(), input.size());
    return key;
}

}  // namespace

// Returns null both for a missing entry and for one without the signed flag, so callers treat the
// two alike. The pointer refers to data held by the dictionary; use it before changing or clearing
// entries.
const kesto::Binary* UserToken::SignedEntry(Id id) const
{
    const auto* entry = dictionary_.FindEntry(id);
    return entry != nullptr && entry->IsSigned() ? &entry->GetData() : nullptr;
}

std::string UserToken::SignedText(Id id) const
{
    const auto* data = SignedEntry(id);
    return data != nullptr ? std::string(data->begin(), data->end()) : std::string();
}

// Gives "Hans:Made" for first name Hans and last name Made. Changing either name after a password
// or PIN was set changes the salt, and the stored verifier no longer matches.
std::string UserToken::VerifierSalt()
{
    const auto name = GetFullName();
    return name ? name->first + ":" + name->second : GetUniqueName();
}

// XORs the data with a derived key, so the same call encrypts and decrypts. The 32 key bytes
// repeat, byte 32 using key byte 0 again. An empty secret returns the data unchanged.
kesto::Binary UserToken::Crypt(const kesto::Binary& data, const std::string& secret) const
{
    if (secret.empty()) {
        return data;
    }
    auto* self = const_cast<UserToken*>(this);
    // The suffix keeps this key different from the password verifier, which is derived from the
    // same secret and salt and stored in the token.
    const auto key = DeriveKey(secret, self->VerifierSalt() + ":vaultmarks");
    kesto::Binary result(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
        result[i] = static_cast<std::uint8_t>(data[i] ^ key[i % key.size()]);
    }
    return result;
}

kesto::ErrorCode UserToken::SetUniqueName(const std::string& name)
{
    dictionary_.SetMarkerData(kUniqueName, kSigned, Bytes(name));
    // The cached value must follow the entry, because GetUniqueName returns it in preference to
    // the entry.
    uniqueName_ = name;
    return kesto::kNoError;
}

kesto::ErrorCode UserToken::SetFirstName(const std::string& name)
{
    dictionary_.SetMarkerData(kFirstName, kSigned, Bytes(name));
    // The cache holds both names together. If it is still empty, the other half is taken from its
    // signed entry, or is empty text when there is none, so setting one name does not lose the
    // other.
    fullName_ = kesto::UserName{name, fullName_ ? fullName_->second : SignedText(kLastName)};
    return kesto::kNoError;
}

kesto::ErrorCode UserToken::SetLastName(const std::string& name)
{
    dictionary_.SetMarkerData(kLastName, kSigned, Bytes(name));
    fullName_ = kesto::UserName{fullName_ ? fullName_->first : SignedText(kFirstName), name};
    return kesto::kNoError;
}

kesto::ErrorCode UserToken::SetUserType(const kesto::UserType& type)
{
    for (const auto& entry : kTypeCodes) {
        if (entry.type == type) {
            // The user type is kept as the data of the kEnd entry, so setting a type also creates
            // that entry.
            dictionary_.SetMarkerData(kEnd, kSigned, LittleEndian(entry.code));
            userType_ = type;
            return kesto::kNoError;
        }
    }
    return static_cast<kesto::ErrorCode>(10457);
}

kesto::ErrorCode UserToken::SetUserStatus(const kesto::UserStatus&)
{
    // Refuses every status and leaves the token untouched.
    return static_cast<kesto::ErrorCode>(10106);
}

kesto::ErrorCode UserToken::SetCompanyTag(const std::string& tag)
{
    // Keeps at most the first five bytes, so "KESTOR" is stored as "KESTO".
    dictionary_.SetMarkerData(kCompanyTag, kSigned, Bytes(tag.substr(0, 5)));
    return kesto::kNoError;
}

kesto::ErrorCode UserToken::SetAllowedModels(const AllowedModels& models)
{
    dictionary_.SetMarkerData(kAllowedModels, kSigned, LittleEndian<std::uint32_t>(models));
    return kesto::kNoError;
}

kesto::ErrorCode UserToken::SetPasswordExpirationDate(kesto::DateTime date)
{
    // Stored unsigned, so that a new password can move the date without the service's private key.
    dictionary_.SetMarkerData(kPasswordExpiration, kNone, LittleEndian<std::int64_t>(date));
    passwordExpiration_ = date;
    return kesto::kNoError;
}

void UserToken::SetPasswordValidityMonths(std::uint8_t months)
{
    dictionary_.SetMarkerData(kPasswordValidityMonths, kSigned, kesto::Binary{months});
}

void UserToken::SetTrainingExpiration(kesto::DateTime date)
{
    dictionary_.SetMarkerData(kTrainingExpiration, kSigned, LittleEndian<std::int64_t>(date));
}

kesto::DateTime UserToken::GetTrainingExpiration() const
{
    const auto* data = SignedEntry(kTrainingExpiration);
    if (data == nullptr) {
        // A missing or unsigned date becomes 0, which CheckValidity sees as long expired.
        return 0;
    }
    const auto value = FromLittleEndian<std::int64_t>(*data);
    // For example 1700000000000 is above the threshold and becomes 1700000000, while 1700000000 is
    // returned as it is.
    return value > kMillisecondThreshold ? value / 1000 : value;
}

std::string UserToken::GetUniqueName()
{
    return uniqueName_ ? *uniqueName_ : SignedText(kUniqueName);
}

std::optional<std::string> UserToken::GetFirstName()
{
    return fullName_ ? fullName_->first : SignedText(kFirstName);
}

std::optional<std::string> UserToken::GetLastName()
{
    return fullName_ ? fullName_->second : SignedText(kLastName);
}

std::optional<kesto::UserName> UserToken::GetFullName()
{
    if (fullName_) {
        return fullName_;
    }
    // Without a cached name, a missing half reads as "N/A" here, whereas GetFirstName and
    // GetLastName give empty text.
    auto first = SignedEntry(kFirstName) ? SignedText(kFirstName) : std::string("N/A");
    auto last = SignedEntry(kLastName) ? SignedText(kLastName) : std::string("N/A");
    return kesto::UserName{first, last};
}

kesto::UserType UserToken::GetUserType()
{
    if (userType_) {
        return *userType_;
    }
    const auto* data = SignedEntry(kEnd);
    if (data == nullptr) {
        return kesto::UserType::kUndefined;
    }
    const auto code = FromLittleEndian<std::uint32_t>(*data);
    for (const auto& entry : kTypeCodes) {
        if (entry.code == code) {
            return entry.type;
        }
    }
    // A code that is not in the table is treated like a missing entry.
    return kesto::UserType::kUndefined;
}

std::optional<std::string> UserToken::GetCompanyTag()
{
    return SignedText(kCompanyTag);
}

AllowedModels UserToken::GetAllowedModels()
{
    const auto* data = SignedEntry(kAllowedModels);
    // The value is a bit mask; 0 stands for no model at all, so a token without this signed entry
    // fails the model check.
    return data != nullptr ? FromLittleEndian<std::uint32_t>(*data) : 0U;
}

std::optional<std::uint8_t> UserToken::GetPasswordValidityMonths()
{
    kesto::Binary data;
    if (!_readEntryData(kPasswordValidityMonths, data) || data.empty()) {
        // Zero months means that the password does not expire, see
        // CalculatePasswordExpirationDate.
        return std::uint8_t{0};
    }
    return data[0];
}

std::optional<kesto::DateTime> UserToken::GetPasswordExpirationDate()
{
    if (passwordExpiration_) {
        return passwordExpiration_;
    }
    kesto::Binary data;
    if (!_readEntryData(kPasswordExpiration, data)) {
        return kesto::DateTime{0};
    }
    return FromLittleEndian<std::int64_t>(data);
}

bool UserToken::HasPassword()
{
    const auto* entry = dictionary_.FindEntry(kPasswordVerifier);
    return entry != nullptr && !entry->GetData().empty();
}

bool UserToken::HasPin() const
{
    const auto* entry = dictionary_.FindEntry(kPinVerifier);
    return entry != nullptr && !entry->GetData().empty();
}

bool UserToken::IsPasswordCorrect(const std::string& password) const
{
    auto* self = const_cast<UserToken*>(this);
    if (!self->HasPassword()) {
        // With no verifier stored there is nothing to compare, and the result is true for every
        // input. Callers that require a password have to ask HasPassword as well.
        return true;
    }
    kesto::Binary stored;
    _readEntryData(kPasswordVerifier, stored);
    const auto candidate = DeriveKey(password, self->VerifierSalt());
    // The sizes are compared first because sodium_memcmp reads stored.size() bytes from both
    // buffers. An empty password derives an empty key and is refused here.
    return candidate.size() == stored.size() && !candidate.empty() &&
           sodium_memcmp(candidate.data(), stored.data(), stored.size()) == 0;
}

bool UserToken::IsPinCorrect(const std::string& pin) const
{
    if (!HasPin()) {
        return true;
    }
    kesto::Binary stored;
    _readEntryData(kPinVerifier, stored);
    auto candidate = DeriveKey(pin, const_cast<UserToken*>(this)->VerifierSalt());
    // The PIN verifier is just the first 8 bytes of the derived key; SetPin shortens it in the
    // same way, and the two must stay in step.
    candidate.resize(std::min<std::size_t>(candidate.size(), 8));
    return candidate.size() == stored.size() && !candidate.empty() &&
           sodium_memcmp(candidate.data(), stored.data(), stored.size()) == 0;
}

// Supplies the password for reading and writing encrypted entries. It neither re-encrypts existing
// entries nor touches the verifier; SetPassword does both.
void UserToken::SetPasswordSecret(const std::string& password)
{
    encryptionPassword_ = password;
    decryptionPassword_ = password;
}

void UserToken::SetPinSecret(const std::string& pin)
{
    encryptionPin_ = pin;
    decryptionPin_ = pin;
}

kesto::ErrorCode UserToken::SetPassword(const std::string& password)
{
    // Just the encryption side changes at first. When going from password "a" to "b", the loop
    // decrypts each entry with "a", still held in decryptionPassword_, and writes it back under
    // "b". Assigning both up front would decrypt the old data with the wrong key.
    encryptionPassword_ = password;
    for (const auto id : dictionary_.GetEntryIdsWithFlags({false, false, true, 0})) {
        kesto::Binary data;
        if (!_readEntryData(id, data)) {
            LOG(ERROR) << "Unable to read the Password decrypted data from id " << id;
            return static_cast<kesto::ErrorCode>(10159);
        }
        if (!_insertPWEncryptedEntryData(id, data)) {
            LOG(ERROR) << "Unable to write the Password encrypted data to token " << id;
            return static_cast<kesto::ErrorCode>(10159);
        }
    }
    decryptionPassword_ = password;
    // The verifier is unsigned, so a password change does not need a new signature.
    dictionary_.SetMarkerData(kPasswordVerifier, kNone, DeriveKey(password, VerifierSalt()));
    SetPasswordExpirationDate(CalculatePasswordExpirationDate(GetPasswordValidityMonths().value_or(0)));
    return kesto::kNoError;
}

void UserToken::SetPin(const std::string& pin)
{
    encryptionPin_ = pin;
    // Works like the loop in SetPassword, with the old PIN still in decryptionPin_, but an entry
    // that fails is logged and skipped instead of ending the call.
    for (const auto id : dictionary_.GetEntryIdsWithFlags({false, true, false, 0})) {
        kesto::Binary data;
        if (!_readEntryData(id, data)) {
            LOG(ERROR) << "Unable to read the PIN decrypted data from id " << id;
            continue;
        }
        if (!_insertEncryptedEntryData(id, data)) {
            LOG(ERROR) << "Unable to write the PIN encrypted data to token " << id;
        }
    }
    decryptionPin_ = pin;
    auto verifier = DeriveKey(pin, VerifierSalt());
    verifier.resize(std::min<std::size_t>(verifier.size(), 8));
    dictionary_.SetMarkerData(kPinVerifier, kNone, verifier);
    SetPasswordExpirationDate(CalculatePasswordExpirationDate(GetPasswordValidityMonths().value_or(0)));
}

bool UserToken::_insertEncryptedEntryData(Id id, const kesto::Binary& data)
{
    if (encryptionPin_.empty()) {
        LOG(WARNING) << "Encryption Pin not set, continuing without encrypting the data: ID = " << id;
    }
    dictionary_.SetMarkerData(id, {false, true, false, 0}, Crypt(data, encryptionPin_));
    return true;
}

bool UserToken::_insertPWEncryptedEntryData(Id id, const kesto::Binary& data)
{
    if (encryptionPassword_.empty()) {
        LOG(WARNING) << "Encryption Password not set, continuing without encrypting the data: ID = " << id;
    }
    dictionary_.SetMarkerData(id, {false, false, true, 0}, Crypt(data, encryptionPassword_));
    return true;
}

// Returns false just for a missing entry. The entry's own flags choose the secret, and with no
// secret set the stored bytes come back as they are, along with a warning.
bool UserToken::_readEntryData(Id id, kesto::Binary& out) const
{
    const auto* entry = dictionary_.FindEntry(id);
    if (entry == nullptr) {
        return false;
    }
    if (entry->IsPinEncrypted()) {
        if (decryptionPin_.empty()) {
            LOG(WARNING) << "Decryption Pin not set, continuing without decryption: ID = " << id;
        }
        out = Crypt(entry->GetData(), decryptionPin_);
    } else if (entry->IsPasswordEncrypted()) {
        if (decryptionPassword_.empty()) {
            LOG(WARNING) << "Decryption Password not set, continuing without decryption: ID = " << id;
        }
        out = Crypt(entry->GetData(), decryptionPassword_);
    } else {
        out = entry->GetData();
    }
    return true;
}

int UserToken::ImportFromMemory(korvan::token::IMemDevice& device)
{
    const int count = dictionary_.ImportFromMemory(device);
    if (count > 0) {
        // The caches are emptied before the getters run; otherwise the getters would return the
        // previous token's values instead of reading the new entries.
        userType_.reset();
        uniqueName_.reset();
        fullName_.reset();
        passwordExpiration_.reset();
        userType_ = GetUserType();
        uniqueName_ = GetUniqueName();
        fullName_ = kesto::UserName{SignedText(kFirstName), SignedText(kLastName)};
        passwordExpiration_ = GetPasswordExpirationDate();
    }
    return count;
}

bool UserToken::ExportToMemory(korvan::token::IMemDevice& device)
{
    return dictionary_.ExportToMemory(device);
}

void UserToken::Clear()
{
    dictionary_.Clear();
    userType_.reset();
    uniqueName_.reset();
    fullName_.reset();
    passwordExpiration_.reset();
    // The secrets go too, so the next token is not read with the password or PIN of the last one.
    encryptionPin_.clear();
    decryptionPin_.clear();
    encryptionPassword_.clear();
    decryptionPassword_.clear();
}

kesto::DateTime UserToken::CalculatePasswordExpirationDate(std::uint8_t months)
{
    if (months == 0) {
        LOG(TRACE) << "Validity of user token password: infinite";
        // The largest date stands for a password without expiry, so comparisons with the current
        // time need no special case.
        return std::numeric_limits<kesto::DateTime>::max();
    }
    const auto result = kesto::AddMonths(Now(), months);
    LOG(TRACE) << "Validity of user token password: " << static_cast<int>(months) << " months, expires "
               << kesto::DateTimeToLocalCompactString(result);
    return result;
}

// The first failing rule decides the code: operators are refused outright, then the training date
// is checked for service engineers alone, then the model for the remaining types. The signature is
// not looked at here; IsSignatureValid does that.
kesto::ErrorCode UserToken::CheckValidity(UserToken& token)
{
    const auto type = token.GetUserType();
    if (type == kesto::UserType::kOperator) {
        LOG(ERROR) << "Operator log in is not possible from web";
        return static_cast<kesto::ErrorCode>(10903);
    }
    if (type == kesto::UserType::kServiceEngineer && token.GetTrainingExpiration() < Now()) {
        LOG(ERROR) << "Training expired.";
        return static_cast<kesto::ErrorCode>(10316);
    }
    // One shared bit is enough, so a token may be allowed on several models at once.
    if ((token.GetAllowedModels() & kThisModel) == 0) {
        LOG(WARNING) << "Token not allowed on this model";
        return static_cast<kesto::ErrorCode>(10310);
    }
    return kesto::kNoError;
}

bool UserToken::IsSignatureValid(const kesto::Binary& publicKey) const
{
    return signing::RawTokenSigning::IsSignatureValid(dictionary_, publicKey);
}

void UserToken::Sign(const kesto::Binary& secretKey)
{
    // The signature entry is itself unsigned, so it is not part of the data it covers and the
    // token can be signed again. Changing a signed entry afterwards makes the signature invalid.
    dictionary_.SetMarkerData(kSignature, kNone, signing::RawTokenSigning::Sign(dictionary_, secretKey));
}

// Writes the entry as given and leaves the cached values alone. A unique name set this way would
// not show in GetUniqueName while an older one is cached.
void UserToken::SetEntry(Id id, const kesto::Binary& data, const korvan::token::TokenEntryFlags& flags)
{
    dictionary_.SetMarkerData(id, flags, data);
}

}  // namespace korvan::user::token
