#pragma once

#include <string>

#include "kesto-utils/Enums.h"

namespace kesto {

// The Wi-Fi credentials handed from the settings to the Wi-Fi interface.
// Certificates and the private key are the Base64 text of the file contents.
// Log it only through WifiLoginToString, which hides the secrets.
struct WifiLogin {
    bool enabled = false;
    std::string ssid;
    WifiAuthMethod authMethod = WifiAuthMethod::kUnknown;
    std::string passphrase;
    std::string identity;
    std::string caCert;
    std::string clientCert;
    std::string privateKey;
    std::string privateKeyPassword;

    bool operator==(const WifiLogin&) const = default;
};

}  // namespace kesto
