#include "kesto-utils/EnumTexts.h"

#include <cctype>
#include <cstdint>

namespace kesto {

namespace {

constexpr const char* kMask = "*****";

// Decimal form with at least two digits, zero-filled on the left.
std::string TwoDigits(std::int64_t value) {
    auto text = std::to_string(value);
    if (text.size() < 2) {
        text.insert(0, 2 - text.size(), '0');
    }
    return text;
}

}  // namespace

std::string AuditTrailCategoryToString(AuditTrailCategory category) {
    switch (category) {
        case AuditTrailCategory::kWarning:
            return "Warning";
        case AuditTrailCategory::kError:
            return "Error";
        case AuditTrailCategory::kSettings:
            return "Settings";
        case AuditTrailCategory::kUser:
            return "User";
        case AuditTrailCategory::kTechnical:
            return "Technical";
        case AuditTrailCategory::kSampling:
            return "Sampling";
        case AuditTrailCategory::kCalibration:
            return "Calibration";
    }
    return "Category " + std::to_string(static_cast<int>(category));
}

std::string UserStatusToString(UserStatus status) {
    switch (status) {
        case UserStatus::kUndefined:
            return "undefined";
        case UserStatus::kActive:
            return "active";
        case UserStatus::kBlocked:
            return "blocked";
        case UserStatus::kArchived:
            return "archived";
    }
    return "";
}

UserStatus StringToUserStatus(const std::string& text) {
    if (text == "active") {
        return UserStatus::kActive;
    }
    if (text == "blocked") {
        return UserStatus::kBlocked;
    }
    if (text == "archived") {
        return UserStatus::kArchived;
    }
    return UserStatus::kUndefined;
}

std::string UserTypeToString(UserType type) {
    switch (type) {
        case UserType::kUndefined:
            return "Undefined";
        case UserType::kOperator:
            return "Operator";
        case UserType::kUserAdmin:
            return "UserAdmin";
        case UserType::kSysAdmin:
            return "SysAdmin";
        case UserType::kServiceEngineer:
            return "ServiceEngineer";
        case UserType::kUserlessMode:
            return "UserlessMode";
    }
    return "";
}

UserType StringToUserType(const std::string& text) {
    if (text == "Operator") {
        return UserType::kOperator;
    }
    if (text == "UserAdmin") {
        return UserType::kUserAdmin;
    }
    if (text == "SysAdmin") {
        return UserType::kSysAdmin;
    }
    if (text == "ServiceEngineer") {
        return UserType::kServiceEngineer;
    }
    if (text == "UserlessMode") {
        return UserType::kUserlessMode;
    }
    return UserType::kUndefined;
}

std::string WifiAuthMethodToString(WifiAuthMethod method) {
    switch (method) {
        case WifiAuthMethod::kPsk:
            return "psk";
        case WifiAuthMethod::kEapTls:
            return "eap-tls";
        case WifiAuthMethod::kUnknown:
            break;
    }
    return "unknown";
}

WifiAuthMethod StringToWifiAuthMethod(const std::string& text) {
    std::string lower = text;
    for (char& ch : lower) {
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    if (lower == "psk") {
        return WifiAuthMethod::kPsk;
    }
    if (lower == "eap-tls") {
        return WifiAuthMethod::kEapTls;
    }
    return WifiAuthMethod::kUnknown;
}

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
    const std::int64_t seconds = nanoseconds > 0 ? nanoseconds / 1'000'000'000 : 0;
    return TwoDigits(seconds / 60) + ":" + TwoDigits(seconds % 60);
}

}  // namespace kesto
