#pragma once

#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/Types.h"
#include "kesto-utils/WifiLogin.h"

namespace kesto {

// Fixed texts of the shared enumerations, as stored in files, exports and JSON.
// None of them passes through the message catalogue. All functions are free of
// state and may be called from any thread.

// "Warning", "Error", "Settings", "User", "Technical", "Sampling", "Calibration";
// any other value gives "Category " and the number, e.g. "Category 0".
std::string AuditTrailCategoryToString(AuditTrailCategory category);

// "undefined", "active", "blocked", "archived"; any other value gives "".
std::string UserStatusToString(UserStatus status);
// Exact, case-sensitive; any text other than the three defined states, "undefined"
// included, gives kUndefined.
UserStatus StringToUserStatus(const std::string& text);

// "Undefined", "Operator", "UserAdmin", "SysAdmin", "ServiceEngineer",
// "UserlessMode"; any other value gives "".
std::string UserTypeToString(UserType type);
// Exact, case-sensitive; anything else, "Undefined" included, gives kUndefined.
UserType StringToUserType(const std::string& text);

// "psk", "eap-tls"; any other value, kUnknown included, gives "unknown".
std::string WifiAuthMethodToString(WifiAuthMethod method);
// Read in any letter case; anything but "psk" and "eap-tls" gives kUnknown.
WifiAuthMethod StringToWifiAuthMethod(const std::string& text);

// One line for logs. The SSID, identity and certificates appear in full; the
// passphrase, the private key and its password only as "*****" when set.
std::string WifiLoginToString(const WifiLogin& login);

// Whole minutes and seconds, each at least two digits: 61.9 s gives "01:01",
// 100 minutes "100:00". Truncates; a negative duration gives "00:00".
std::string FormatDurationMinutesSeconds(Duration duration);

}  // namespace kesto
