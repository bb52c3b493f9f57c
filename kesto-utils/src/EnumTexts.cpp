/*
 * Turns enumeration values into texts and back, and writes a Wi-Fi login and a duration as text.
 * TextOf searches a table by value and ValueOf searches it by text; the public functions choose
 * the table and the answer for a miss, such as an empty string, "unknown" or the undefined member.
 * The login text takes its method name from the same tables and shows a mask in place of secrets
 * that are set.
 */
#include "kesto-utils/EnumTexts.h"

#include <cctype>
#include <cstdint>

namespace kesto {

namespace {

// The fixed length gives no hint of how long the secret is.
constexpr const char* kMask = "*****";

// Decimal form with at least two digits, zero-filled on the left.
std::string TwoDigits(std::int64_t value) {
    auto text = std::to_string(value);
    // The test also keeps 2 - size from wrapping round. Longer numbers stay whole, so 100 minutes
    // are written as "100".
    if (text.size() < 2) {
        text.insert(0, 2 - text.size(), '0');
    }
    return text;
}

// Each enumeration's texts stand once, for both directions.
template <class Enum>
struct EnumText {
    Enum value;
    const char* text;
};

// A null result marks a value without a row, which a cast from an integer can produce. Callers
// must test for it, because building a std::string from a null pointer is undefined.
template <class Enum, std::size_t N>
const char* TextOf(const EnumText<Enum> (&table)[N], Enum value) {
    for (const auto& entry : table) {
        if (entry.value == value) {
            return entry.text;
        }
    }
    return nullptr;
}

// The comparison is exact, with no trimming and no change of case; a caller that wants any case
// must convert the text first.
template <class Enum, std::size_t N>
Enum ValueOf(const EnumText<Enum> (&table)[N], const std::string& text, Enum otherwise) {
    for (const auto& entry : table) {
        if (text == entry.text) {
            return entry.value;
        }
    }
    return otherwise;
}

// The order of the rows does not matter to the search. A category without a row is written with
// its number, for example "Category 8".
constexpr EnumText<AuditTrailCategory> kCategoryTexts[] = {
    {AuditTrailCategory::kWarning, "Warning"},
    {AuditTrailCategory::kError, "Error"},
    {AuditTrailCategory::kSettings, "Settings"},
    {AuditTrailCategory::kUser, "User"},
    {AuditTrailCategory::kTechnical, "Technical"},
    {AuditTrailCategory::kSampling, "Sampling"},
    {AuditTrailCategory::kCalibration, "Calibration"},
};

// "undefined" is written but never read back as a state of its own.
constexpr EnumText<UserStatus> kUserStatusTexts[] = {
    {UserStatus::kActive, "active"},
    {UserStatus::kBlocked, "blocked"},
    {UserStatus::kArchived, "archived"},
    {UserStatus::kUndefined, "undefined"},
};

constexpr EnumText<UserType> kUserTypeTexts[] = {
    {UserType::kOperator, "Operator"},
    {UserType::kUserAdmin, "UserAdmin"},
    {UserType::kSysAdmin, "SysAdmin"},
    {UserType::kServiceEngineer, "ServiceEngineer"},
    {UserType::kUserlessMode, "UserlessMode"},
    {UserType::kUndefined, "Undefined"},
};

// The texts must be lower case, because StringToWifiAuthMethod lowers its input before the search.
// kUnknown has no row: both directions reach it through their fallback.
constexpr EnumText<WifiAuthMethod> kWifiAuthMethodTexts[] = {
    {WifiAuthMethod::kPsk, "psk"},
    {WifiAuthMethod::kEapTls, "eap-tls"},
};

}  // namespace

std::string AuditTrailCategoryToString(AuditTrailCategory category) {
    const char* text = TextOf(kCategoryTexts, category);
    return text != nullptr ? text : "Category " + std::to_string(static_cast<int>(category));
}

std::string UserStatusToString(UserStatus status) {
    const char* text = TextOf(kUserStatusTexts, status);
    // A value outside the table gives an empty text, whereas kUndefined has a row and gives
    // "undefined".
    return text != nullptr ? text : "";
}

UserStatus StringToUserStatus(const std::string& text) {
    return ValueOf(kUserStatusTexts, text, UserStatus::kUndefined);
}

std::string UserTypeToString(UserType type) {
    const char* text = TextOf(kUserTypeTexts, type);
    return text != nullptr ? text : "";
}

UserType StringToUserType(const std::string& text) {
    return ValueOf(kUserTypeTexts, text, UserType::kUndefined);
}

std::string WifiAuthMethodToString(WifiAuthMethod method) {
    const char* text = TextOf(kWifiAuthMethodTexts, method);
    return text != nullptr ? text : "unknown";
}

WifiAuthMethod StringToWifiAuthMethod(const std::string& text) {
    std::string lower = text;
    for (char& ch : lower) {
        // std::tolower is undefined for negative values other than EOF, so the character passes
        // through unsigned char first.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return ValueOf(kWifiAuthMethodTexts, lower, WifiAuthMethod::kUnknown);
}

// Identity and certificates appear in clear. The trailing ", " belongs to the text.
std::string WifiLoginToString(const WifiLogin& login) {
    std::string text;
    text += "Ssid: " + login.ssid + ", ";
    text += "Auth method: " + WifiAuthMethodToString(login.authMethod) + ", ";
    // A set passphrase is followed by a blank only, no comma.
    text += login.passphrase.empty() ? std::string("Passphrase: '', ") : "Passphrase: " + std::string(kMask) + " ";
    text += "Identity: " + login.identity + ", ";
    text += "CA cert: " + login.caCert + ", ";
    text += "Client cert: " + login.clientCert + ", ";
    // The private key is as secret as the passwords: only whether it is set is logged.
    text += "Private key: " + std::string(login.privateKey.empty() ? "" : kMask) + ", ";
    text += "Private key password: " + std::string(login.privateKeyPassword.empty() ? "" : kMask) + ", ";
    return text;
}

std::string FormatDurationMinutesSeconds(Duration duration) {
    // Whole seconds in integer arithmetic, so that a duration just below a minute
    // boundary cannot round up to ":60".
    const std::int64_t nanoseconds = duration.count();
    // Division cuts off the fraction: 59,999,999,999 ns give 59 s. Negative durations count as
    // zero, so no minus sign reaches TwoDigits.
    const std::int64_t seconds = nanoseconds > 0 ? nanoseconds / 1'000'000'000 : 0;
    // Minutes are not carried into hours: 3600 s give "60:00".
    return TwoDigits(seconds / 60) + ":" + TwoDigits(seconds % 60);
}

}  // namespace kesto
