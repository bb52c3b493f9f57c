/*
 * Decides whether a password may be chosen: by its length, by the pattern of the policy in force
 * and, if wanted, by a list of common passwords. One set of rules, held in a function's static,
 * serves the whole program; the setters replace its parts and the checks read them. There is no
 * lock, so setting and checking must not overlap on different threads. The policy and the
 * common-password switch come from the settings, with fallbacks where these are absent.
 */
#include "korvan-logic/user/PasswordRules.h"

#include <optional>
#include <regex>
#include <utility>

#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::user {
namespace {

struct Rules {
    // The starting pattern accepts any text without line breaks, the empty one included. An empty
    // optional stands for a pattern that did not compile, and refuses every password.
    std::optional<std::regex> easy{std::regex(".*")};
    std::optional<std::regex> medium{std::regex(".*")};
    std::optional<std::regex> secure{std::regex(".*")};
    std::vector<std::string> commonPasswords;
};

Rules& TheRules()
{
    static Rules rules;
    return rules;
}

std::optional<std::regex> Compile(const char* name, const std::string& pattern)
{
    try {
        return std::regex(pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& error) {
        LOG(ERROR) << "Invalid " << name << " password pattern (" << error.what()
                   << "): every password of this policy is refused";
        return std::nullopt;
    }
}

bool Matches(const std::optional<std::regex>& pattern, const std::string& password)
{
    if (!pattern || password.size() > kMaxPasswordLength) {
        return false;
    }
    try {
        return std::regex_match(password, *pattern);
    } catch (const std::regex_error& error) {
        // Complexity limits of the engine: a pattern this costly refuses.
        LOG(ERROR) << "Password pattern failed: " << error.what();
        return false;
    }
}

}  // namespace

void SetPasswordPatterns(const std::string& easy, const std::string& medium, const std::string& secure)
{
    auto& rules = TheRules();
    rules.easy = Compile("easy", easy);
    rules.medium = Compile("medium", medium);
    rules.secure = Compile("secure", secure);
}

// Replaces the whole list, also when the document holds no usable one: the list is then empty and
// no password counts as common. Entries that are not texts are left out.
void LoadCommonPasswords(const Json::Value& document)
{
    std::vector<std::string> passwords;
    const Json::Value& list = document.isObject() ? document["CommonPasswords"] : Json::Value::nullSingleton();
    if (list.isArray()) {
        passwords.reserve(list.size());
        for (const auto& entry : list) {
            if (entry.isString()) {
                passwords.push_back(entry.asString());
            }
        }
    }
    SetCommonPasswords(std::move(passwords));
}

void SetCommonPasswords(std::vector<std::string> passwords)
{
    TheRules().commonPasswords = std::move(passwords);
}

const std::vector<std::string>& CommonPasswords()
{
    return TheRules().commonPasswords;
}

void ResetPasswordRules()
{
    TheRules() = Rules{};
}

bool MatchesEasyPasswordPolicy(const std::string& password)
{
    return Matches(TheRules().easy, password);
}

bool MatchesMediumPasswordPolicy(const std::string& password)
{
    return Matches(TheRules().medium, password);
}

bool MatchesSecurePasswordPolicy(const std::string& password)
{
    return Matches(TheRules().secure, password);
}

bool IsCommonPassword(const std::string& password)
{
    // Compared byte for byte, so "Secret" is not caught by an entry "secret".
    for (const auto& common : CommonPasswords()) {
        if (common == password) {
            return true;
        }
    }
    return false;
}

bool IsValidPin(const std::string& text)
{
    if (text.size() < 4 || text.size() > 10) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool MatchesPasswordPolicy(const std::string& password, PasswordPolicy policy, bool preventCommon)
{
    // Checked ahead of the policy because kNone would otherwise accept any length.
    if (password.size() > kMaxPasswordLength) {
        return false;
    }
    // Stays false for a number that names no policy, so such a value refuses every password.
    bool passes = false;
    switch (policy) {
    case PasswordPolicy::kNone:
        passes = true;
        break;
    case PasswordPolicy::kEasy:
        passes = MatchesEasyPasswordPolicy(password);
        break;
    case PasswordPolicy::kMedium:
        passes = MatchesMediumPasswordPolicy(password);
        break;
    case PasswordPolicy::kSecure:
        passes = MatchesSecurePasswordPolicy(password);
        break;
    }
    return passes && !(preventCommon && IsCommonPassword(password));
}

PasswordPolicy PasswordPolicyFor(const SettingsRepository* settings, kesto::UserType type)
{
    if (settings == nullptr) {
        return PasswordPolicy::kNone;
    }
    // Every type other than kOperator falls under the admin setting; a setting that is not found
    // gives 0.
    const char* key = type == kesto::UserType::kOperator ? "OperatorPasswordPolicy" : "AdminPasswordPolicy";
    const auto* value = settings->FindSetting<kesto::SettingsValue<int>>(key);
    return static_cast<PasswordPolicy>(value != nullptr ? value->GetValidatedValue() : 0);
}

bool PreventsCommonPasswords(const SettingsRepository* settings)
{
    // Without settings the answer is the strict one, while PasswordPolicyFor falls back to kNone.
    if (settings == nullptr) {
        return true;
    }
    const auto* value = settings->FindSetting<kesto::SettingsValue<bool>>("PreventCommonPasswords");
    return value == nullptr || value->GetValidatedValue();
}

}  // namespace korvan::user
