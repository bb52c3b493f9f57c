#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

#include "kesto-settings/SettingsJson.h"
#include "kesto-utils/Enums.h"

namespace kesto {

// The small records that settings hold whole: each one is changed, compared,
// approved, stored and signalled as one value, with one JSON object form.
// Passwords and private keys live only in the Secret records, which only the
// secret settings tree holds.

// Wi-Fi network, public half. Equality looks only at what the method uses
// (psk: Enable, Ssid; eap-tls: also Identity, CaCert, ClientCert); records of
// any other method are equal when all their members are.
struct PublicWifi {
    bool Enable = false;
    WifiAuthMethod AuthMethod = WifiAuthMethod::kUnknown;
    std::string Ssid;
    std::string Identity;
    std::string CaCert;      // Base64 of the CA certificate file
    std::string ClientCert;  // Base64 of the client certificate file
};

// Wi-Fi secrets. Equality: psk compares Passphrase; eap-tls PrivateKey and
// PrivateKeyPasswd; any other method all members.
struct SecretWifi {
    WifiAuthMethod AuthMethod = WifiAuthMethod::kPsk;
    std::string Passphrase;
    std::string PrivateKey;  // Base64 of the client private key file
    std::string PrivateKeyPasswd;
};

// Directory-service connection, public half; built from all its members.
struct PublicActiveDirectory {
    PublicActiveDirectory(bool enable, std::string serverName, int port, std::string authentication, bool useSecure,
                          std::string technicalUserDistinguishedName, std::string technicalUserSamAccountName,
                          std::string userBaseDistinguishedName, std::string ldapSearchFilter,
                          std::string tlsCaCertificateName, std::string tlsCaCertificateContent);

    bool Enable;
    std::string ServerName;
    int Port;
    std::string Authentication;
    bool UseSecure;
    std::string TechnicalUserDistinguishedName;
    std::string TechnicalUserSamAccountName;
    std::string UserBaseDistinguishedName;
    std::string LdapSearchFilter;
    std::string TlsCaCertificateName;
    std::string TlsCaCertificateContent;
};

struct SecretActiveDirectory {
    std::string TechnicalUserPassword;
};

struct MeshSynchronization {
    bool Enable = false;
};

struct RestAPI {
    bool AllowSamplingStart = false;
    bool AllowSamplingLastResult = false;
};

struct Delay {
    bool Enable = false;
    std::int64_t Duration = 0;  // seconds before sampling starts
};

struct Volume {
    bool Enable = false;
    float Volume = 0.0F;  // litres of air
};

struct CalibrationSlot {
    int Slot = 0;
    bool Enable = false;
};

bool operator==(const PublicWifi& a, const PublicWifi& b);
bool operator==(const SecretWifi& a, const SecretWifi& b);
bool operator==(const PublicActiveDirectory& a, const PublicActiveDirectory& b);
bool operator==(const SecretActiveDirectory& a, const SecretActiveDirectory& b);
bool operator==(const MeshSynchronization& a, const MeshSynchronization& b);
bool operator==(const RestAPI& a, const RestAPI& b);
bool operator==(const Delay& a, const Delay& b);
bool operator==(const Volume& a, const Volume& b);
bool operator==(const CalibrationSlot& a, const CalibrationSlot& b);

// JSON object forms. Reading takes absent keys as empty, false or 0, ignores keys
// the record does not know and raises the JSON library's logic error for a
// member it cannot convert. A Wi-Fi object whose "AuthMethod" names no known
// method is logged and read as the record's default.
#define KESTO_SETTINGS_RECORD_JSON(Record)                       \
    template <>                                                  \
    struct SettingsJson<Record> {                                \
        static Record FromJson(const Json::Value& json);         \
        static Json::Value ToJson(const Record& value);          \
    };

KESTO_SETTINGS_RECORD_JSON(PublicWifi)
KESTO_SETTINGS_RECORD_JSON(SecretWifi)
KESTO_SETTINGS_RECORD_JSON(PublicActiveDirectory)
KESTO_SETTINGS_RECORD_JSON(SecretActiveDirectory)
KESTO_SETTINGS_RECORD_JSON(MeshSynchronization)
KESTO_SETTINGS_RECORD_JSON(RestAPI)
KESTO_SETTINGS_RECORD_JSON(Delay)
KESTO_SETTINGS_RECORD_JSON(Volume)
KESTO_SETTINGS_RECORD_JSON(CalibrationSlot)

#undef KESTO_SETTINGS_RECORD_JSON

}  // namespace kesto
