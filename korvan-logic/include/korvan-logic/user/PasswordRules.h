#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/Enums.h"

namespace korvan {

class SettingsRepository;

// Password rule of a user group: 0 none, 1 easy, 2 medium, 3 secure; any other
// value passes nothing.
enum class PasswordPolicy : int {
    kNone = 0,
    kEasy = 1,
    kMedium = 2,
    kSecure = 3,
};

}  // namespace korvan

namespace korvan::user {

// Longer passwords are refused before any pattern runs: the pattern engine
// recurses per character, and no person types more.
constexpr std::size_t kMaxPasswordLength = 256;

// The three patterns (ECMAScript, whole-text match) and the common-password list
// are shared by every user store of the process; the user manager sets them once
// at start. A pattern that does not compile is logged and its policy then refuses
// every password.
void SetPasswordPatterns(const std::string& easy, const std::string& medium, const std::string& secure);
// Takes the strings of the member "CommonPasswords"; anything else is ignored.
void LoadCommonPasswords(const Json::Value& document);
void SetCommonPasswords(std::vector<std::string> passwords);
// The common-password list in force, in file order.
const std::vector<std::string>& CommonPasswords();
// Back to the patterns ".*" and an empty list.
void ResetPasswordRules();

bool MatchesEasyPasswordPolicy(const std::string& password);
bool MatchesMediumPasswordPolicy(const std::string& password);
bool MatchesSecurePasswordPolicy(const std::string& password);
bool IsCommonPassword(const std::string& password);
// 4 to 10 ASCII digits.
bool IsValidPin(const std::string& text);
// The combined rule: the policy's pattern, then the common-password list when
// preventCommon is set. Too long a password never passes.
bool MatchesPasswordPolicy(const std::string& password, PasswordPolicy policy, bool preventCommon);

// The rule the settings give a user type: "OperatorPasswordPolicy" for operators,
// "AdminPasswordPolicy" for every other type; none without settings or setting.
PasswordPolicy PasswordPolicyFor(const SettingsRepository* settings, kesto::UserType type);
// "PreventCommonPasswords": on without settings or setting.
bool PreventsCommonPasswords(const SettingsRepository* settings);

}  // namespace korvan::user
