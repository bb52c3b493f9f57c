/*
 * Holds the users who come from tokens and answers questions about them by unique name. A token
 * enters by two routes: AddUserFromTokenData parses an image through the cached, CRC checked
 * memory, and CreateNewToken fills and signs a token from given fields. Both put it through the
 * store's CheckValidity, which judges the signature with the service key from the configuration,
 * before it joins tokens_. GetTokenData goes the opposite way and turns a held token into an image
 * with the same page layout.
 */
#include "korvan-logic/user/token/TokenUserStore.h"

#include <algorithm>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/token/TokenMemory.h"

namespace korvan::user {
namespace {

constexpr kesto::ErrorCode kNotAllowed = static_cast<kesto::ErrorCode>(10427);
constexpr kesto::ErrorCode kUnreadable = static_cast<kesto::ErrorCode>(10254);
constexpr kesto::ErrorCode kForeign = static_cast<kesto::ErrorCode>(10817);
constexpr kesto::ErrorCode kUserNotFound = static_cast<kesto::ErrorCode>(10940);
constexpr kesto::ErrorCode kViolatesConstraints = static_cast<kesto::ErrorCode>(10533);

}  // namespace

TokenUserStore::TokenUserStore(std::shared_ptr<settings::configuration::UserManager> configuration,
                               std::shared_ptr<SettingsRepository> settings, sigc::slot<void()> changeCallback) :
    settings_(std::move(settings)), changeCallback_(std::move(changeCallback))
{
    // Without a configuration the members keep their initial values. The key is configured as hex
    // text and held as bytes.
    if (configuration) {
        if (const auto key = configuration->GetServiceKey()) {
            serviceKey_ = kesto::HexStringToBinary(*key);
        }
        companyTag_ = configuration->GetServiceEngineerCompanyTag();
        userAdminIgnoresDeviceFlags_ = configuration->GetUserAdminIgnoresDeviceFlags();
        tokenCreationAllowed_ = configuration->GetAllowServiceEngineerTokenCreationForUserAdmin();
    }
}

// Returns the first match in tokens_, or null for an unknown name, which callers must test for.
std::shared_ptr<token::UserToken> TokenUserStore::Find(const std::string& uniqueName) const
{
    for (const auto& held : tokens_) {
        if (held->GetUniqueName() == uniqueName) {
            return held;
        }
    }
    return nullptr;
}

// More than a test: a correct password is also handed to the token through SetPasswordSecret. An
// unknown name, an overlong password and a wrong one all give the same false, and the length is
// checked before the token has to work on the password.
bool TokenUserStore::IsPasswordCorrect(const std::string& uniqueName, const std::string& password)
{
    const auto held = Find(uniqueName);
    if (!held || password.size() > kMaxPasswordLength || !held->IsPasswordCorrect(password)) {
        return false;
    }
    held->SetPasswordSecret(password);
    return true;
}

bool TokenUserStore::CheckPasswordPolicy(const std::string& uniqueName, const std::string& password)
{
    // A token cannot hold an empty password: its verifier would be an empty
    // entry, which no reader accepts.
    if (password.empty()) {
        return false;
    }
    // Operators have a policy of their own. Any other type, and also a name that is not held, is
    // measured against the one for user admins.
    const bool operatorUser = IsUserOfType(uniqueName, kesto::UserType::kOperator);
    return MatchesPasswordPolicy(
        password,
        PasswordPolicyFor(settings_.get(), operatorUser ? kesto::UserType::kOperator : kesto::UserType::kUserAdmin),
        PreventsCommonPasswords(settings_.get()));
}

// The policy comes before the lookup, so an unknown name with a refused password reports
// kViolatesConstraints; kUserNotFound appears when the password itself would do.
kesto::ErrorCode TokenUserStore::SetPassword(const std::string& uniqueName, const std::string& password)
{
    if (!CheckPasswordPolicy(uniqueName, password)) {
        LOG(ERROR) << "Password violates constraints";
        return kViolatesConstraints;
    }
    const auto held = Find(uniqueName);
    if (!held) {
        return kUserNotFound;
    }
    return held->SetPassword(password);
}

// An unknown name has no type at all, so even a question for kUndefined is answered with false.
bool TokenUserStore::IsUserOfType(const std::string& uniqueName, const kesto::UserType& type)
{
    const auto held = Find(uniqueName);
    return held && held->GetUserType() == type;
}

bool TokenUserStore::IsUserOfType(const std::string& uniqueName, const std::set<kesto::UserType>& types)
{
    const auto held = Find(uniqueName);
    return held && types.count(held->GetUserType()) != 0;
}

// An empty result can mean an unknown name as well as a token that states no validity.
std::optional<std::uint8_t> TokenUserStore::GetPasswordValidityMonths(const std::string& uniqueName)
{
    const auto held = Find(uniqueName);
    return held ? held->GetPasswordValidityMonths() : std::nullopt;
}

// Fills the token and signs it, which succeeds for service engineers alone, and for them if the
// configuration allows it. The fields are set before the type is judged, so after an error the
// token is filled but not signed by this call, and the caller must discard it as CreateNewToken
// does.
kesto::ErrorCode TokenUserStore::WriteDataToToken(const std::string& uniqueName, const std::string& firstName,
                                                  const std::string& lastName, const kesto::UserType& type,
                                                  AllowedModels allowedModels, std::uint8_t validityMonths,
                                                  const std::string& password, kesto::DateTime trainingExpiration,
                                                  const kesto::Binary& secretKey, token::UserToken* token) const
{
    token->Clear();
    token->SetUserType(type);
    token->SetUniqueName(uniqueName);
    token->SetFirstName(firstName);
    token->SetLastName(lastName);
    token->SetAllowedModels(allowedModels);
    token->SetPasswordValidityMonths(validityMonths);
    token->SetPassword(password);
    switch (type) {
    case kesto::UserType::kOperator:
        LOG(ERROR) << "Invalid user type operator for token";
        return kNotAllowed;
    case kesto::UserType::kUserAdmin:
        LOG(ERROR) << "Invalid user type UA for token";
        return kNotAllowed;
    case kesto::UserType::kSysAdmin:
        LOG(ERROR) << "Invalid user type SA for token";
        return kNotAllowed;
    case kesto::UserType::kServiceEngineer:
        if (!tokenCreationAllowed_) {
            LOG(ERROR) << "Creation of service engineer tokens not allowed.";
            return static_cast<kesto::ErrorCode>(10951);
        }
        token->SetTrainingExpiration(trainingExpiration);
        token->SetCompanyTag(companyTag_);
        // Signing comes last because a signature covers the data as it stands at that moment;
        // fields set later would not be part of it.
        token->Sign(secretKey);
        return kesto::kNoError;
    default:
        LOG(ERROR) << "Unexpected user type " << kesto::UserTypeToString(type) << " not allowed to write token";
        return kNotAllowed;
    }
}

bool TokenUserStore::IsSignatureValid(const token::UserToken& token) const
{
    return token.IsSignatureValid(serviceKey_);
}

// The first failing check decides the code. The signature is tested first, so a token from another
// site is reported as foreign whatever its fields hold.
kesto::ErrorCode TokenUserStore::CheckValidity(token::UserToken& token) const
{
    if (!IsSignatureValid(token)) {
        LOG(ERROR) << "Token is from wrong site";
        return kForeign;
    }
    if (token.GetUniqueName().empty()) {
        LOG(ERROR) << "Unique name is empty";
        return static_cast<kesto::ErrorCode>(10284);
    }
    if (token.GetFirstName().value_or("").empty()) {
        LOG(ERROR) << "First name is empty";
        return static_cast<kesto::ErrorCode>(10381);
    }
    if (token.GetLastName().value_or("").empty()) {
        LOG(ERROR) << "Last name is empty";
        return static_cast<kesto::ErrorCode>(10792);
    }
    const auto type = token.GetUserType();
    if (type == kesto::UserType::kUndefined) {
        LOG(ERROR) << "User type is undefined";
        return static_cast<kesto::ErrorCode>(10457);
    }
    // The training date matters for service engineers alone. One that equals the current time
    // still passes, as the comparison is strict.
    if (type == kesto::UserType::kServiceEngineer && token.GetTrainingExpiration() < Now()) {
        LOG(ERROR) << "Training expired";
        return static_cast<kesto::ErrorCode>(10316);
    }
    // Has to stand before the model check, which it skips. The signature, name and type checks
    // above still apply to a user admin.
    if (type == kesto::UserType::kUserAdmin && userAdminIgnoresDeviceFlags_) {
        LOG(INFO) << "UserAdmin ignores device flags";
        return kesto::kNoError;
    }
    // One shared bit is enough: if kThisModel were 4, allowed models of 6 would pass and 3 would
    // not.
    if ((token.GetAllowedModels() & token::UserToken::kThisModel) == 0) {
        LOG(WARNING) << "Token not allowed on this model";
        return static_cast<kesto::ErrorCode>(10310);
    }
    return kesto::kNoError;
}

// Checks the inputs first and the finished token afterwards. Nothing enters tokens_ until all
// checks have passed, so a failure leaves the store as it was. On success the caller gets the same
// object that the store holds.
std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> TokenUserStore::CreateNewToken(
    const kesto::Binary& secretKey, const std::string& uniqueName, const std::string& firstName,
    const std::string& lastName, const kesto::UserType& type, AllowedModels allowedModels, std::uint8_t validityMonths,
    kesto::DateTime trainingExpiration, const std::string& password)
{
    if (secretKey.empty()) {
        LOG(ERROR) << "No private site key set for token creation";
        return {static_cast<kesto::ErrorCode>(10382), nullptr};
    }
    if (password.empty()) {
        LOG(ERROR) << "Password does not fulfill password constraints";
        return {kViolatesConstraints, nullptr};
    }
    const auto code =
        UserBase::CheckValidity(uniqueName, firstName, lastName, type, std::nullopt, password,
                                PasswordPolicyFor(settings_.get(), type), PreventsCommonPasswords(settings_.get()));
    if (code != kesto::kNoError) {
        return {code, nullptr};
    }
    auto created = std::make_shared<token::UserToken>();
    auto written = WriteDataToToken(uniqueName, firstName, lastName, type, allowedModels, validityMonths, password,
                                    trainingExpiration, secretKey, created.get());
    if (written == kesto::kNoError) {
        written = token::UserToken::CheckValidity(*created);
    }
    if (written != kesto::kNoError) {
        LOG(ERROR) << "Failed to write data to token";
        return {written, nullptr};
    }
    // Shows that secretKey fits the configured service key. Tested ahead of CheckValidity, so keys
    // that do not belong together give kUnreadable here instead of kForeign.
    if (!IsSignatureValid(*created)) {
        LOG(ERROR) << "Data of new token is invalid";
        return {kUnreadable, nullptr};
    }
    // A new token must meet the same rules as a presented one, so a training date in the past or a
    // model mask without this model stops the creation.
    if (const auto valid = CheckValidity(*created); valid != kesto::kNoError) {
        return {valid, nullptr};
    }
    LOG(INFO) << "New token created (User type: " << kesto::UserTypeToString(type) << ")";
    tokens_.push_back(created);
    return {kesto::kNoError, created};
}

kesto::ErrorCode TokenUserStore::CreateUserTokenFromBinaryData(const kesto::Binary& image,
                                                               token::UserToken* token) const
{
    korvan::token::TokenMem memory(kImportSize, kPageSize);
    // A longer image is cut at kImportSize. A shorter one leaves zeros behind it, and such pages
    // fail the CRC if the parser gets that far.
    const int length = static_cast<int>(std::min<std::size_t>(image.size(), kImportSize));
    // An empty image may have a null data pointer, which must not reach the memcpy in Write.
    if (length > 0) {
        memory.Write(0, image.data(), length);
    }
    LOG(TRACE) << "Got token data with length = " << image.size();
    korvan::token::CrcToken crc(memory);
    // The cache is what allows reads at any byte offset, which CrcToken refuses. The devices build
    // on each other, so all three must stay alive until parsing is done.
    korvan::token::CachedToken cached(crc);
    // A page with a wrong CRC reaches the parser as zeros and does not refuse the image by itself.
    // Whether the signed content survived is settled later by the signature check in
    // CheckValidity.
    const bool parsed = token->ImportFromMemory(cached) > 0;
    // One line per image, whatever its pages hold.
    if (const int wrong = cached.GetWrongCrcLineCount(); !parsed) {
        LOG(ERROR) << "Unable to parse the token data (" << wrong << " pages with a wrong CRC)";
        return kUnreadable;
    } else if (wrong > 0) {
        LOG(WARNING) << "Token data read with " << wrong << " pages of a wrong CRC taken as zeros";
    }
    return kesto::kNoError;
}

std::pair<kesto::ErrorCode, std::shared_ptr<token::UserToken>> TokenUserStore::AddUserFromTokenData(
    const kesto::Binary& image)
{
    auto presented = std::make_shared<token::UserToken>();
    if (const auto code = CreateUserTokenFromBinaryData(image, presented.get()); code != kesto::kNoError) {
        return {code, nullptr};
    }
    // Checked before the held tokens are looked at: a forged image must not
    // borrow the standing of a genuine token of the same name.
    if (const auto code = CheckValidity(*presented); code != kesto::kNoError) {
        return {code, nullptr};
    }
    // The held token stays in place and the presented one is returned without being added, so the
    // caller then has a different object from the one that calls by name work on.
    if (Find(presented->GetUniqueName())) {
        return {kesto::kNoError, presented};
    }
    tokens_.push_back(presented);
    // The token has already been added here, so this code comes with a token and not with null.
    // Callers must not take every code other than kNoError for a refusal.
    if (!presented->HasPassword()) {
        return {static_cast<kesto::ErrorCode>(10423), presented};
    }
    return {kesto::kNoError, presented};
}

// Exports into fresh memory through the same layers and page size that the import uses, so the
// resulting image can be read back by CreateUserTokenFromBinaryData.
std::pair<kesto::ErrorCode, kesto::Binary> TokenUserStore::GetTokenData(const std::string& uniqueName) const
{
    const auto held = Find(uniqueName);
    if (!held) {
        return {kUserNotFound, {}};
    }
    korvan::token::TokenMem memory(kExportSize, kPageSize);
    korvan::token::CrcToken crc(memory);
    korvan::token::CachedToken cached(crc);
    if (!held->ExportToMemory(cached)) {
        return {kUnreadable, {}};
    }
    const auto& bytes = memory.GetBytes();
    // The image ends with the last page written, because CrcToken writes whole pages: with 14 data
    // bytes in pages of 16, an export of 40 bytes fills 3 pages and gives 48 bytes. The bytes are
    // read from memory directly, so the export must have flushed the cache by now.
    return {kesto::kNoError, kesto::Binary(bytes.begin(), bytes.begin() + memory.GetUsedSize())};
}

// An unknown name is ignored. The store drops its own shared pointer, so a token that someone else
// still holds lives on.
void TokenUserStore::RemoveUserToken(const std::string& uniqueName)
{
    const auto found = std::find_if(tokens_.begin(), tokens_.end(),
                                    [&](const auto& held) { return held->GetUniqueName() == uniqueName; });
    if (found != tokens_.end()) {
        tokens_.erase(found);
    }
}

// Has three outcomes: nullopt for an unknown name, an empty value for a held token with neither
// secret readable, and otherwise the secret data. Callers must tell the first two apart.
std::optional<kesto::Binary> TokenUserStore::GetTokenSecretData(const std::string& uniqueName)
{
    const auto held = Find(uniqueName);
    if (!held) {
        return std::nullopt;
    }
    kesto::Binary data;
    // The password entry takes precedence; the PIN entry is tried when the first cannot be read.
    if (!held->_readEntryData(token::UserToken::kSecretDataPassword, data) &&
        !held->_readEntryData(token::UserToken::kSecretDataPin, data)) {
        return kesto::Binary{};
    }
    return data;
}

}  // namespace korvan::user
