/*
 * Compares the settings records and converts them to and from JSON. Equality decides whether a
 * write counts as a change, so the Wi-Fi records compare only the members their authentication
 * method uses. Each FromJson builds a fresh record and returns it at the end, so a member that
 * raises leaves no half-filled record behind. Absent or null members read as false, zero or empty
 * text through the JSON library, and texts pass through CheckedSettingsText before they are kept.
 */
#include "kesto-settings/SettingsRecords.h"

#include <stdexcept>
#include <tuple>
#include <utility>

#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"

namespace kesto {

// Takes the strings by value and moves them in, so a caller that passes temporaries pays for no
// second copy. Nothing is checked here; the port range is enforced in FromJson.
PublicActiveDirectory::PublicActiveDirectory(bool enable, std::string serverName, int port,
                                             std::string authentication, bool useSecure,
                                             std::string technicalUserDistinguishedName,
                                             std::string technicalUserSamAccountName,
                                             std::string userBaseDistinguishedName, std::string ldapSearchFilter,
                                             std::string tlsCaCertificateName, std::string tlsCaCertificateContent) :
    Enable(enable),
    ServerName(std::move(serverName)),
    Port(port),
    Authentication(std::move(authentication)),
    UseSecure(useSecure),
    TechnicalUserDistinguishedName(std::move(technicalUserDistinguishedName)),
    TechnicalUserSamAccountName(std::move(technicalUserSamAccountName)),
    UserBaseDistinguishedName(std::move(userBaseDistinguishedName)),
    LdapSearchFilter(std::move(ldapSearchFilter)),
    TlsCaCertificateName(std::move(tlsCaCertificateName)),
    TlsCaCertificateContent(std::move(tlsCaCertificateContent))
{
}

// Two kPsk records that differ only in Identity or a certificate are equal, as that method does
// not use them. A new member has to be added to each case it matters for, or changes to it go
// unnoticed.
bool operator==(const PublicWifi& a, const PublicWifi& b)
{
    // Comes first so that the switch on a's method speaks for both records.
    if (a.AuthMethod != b.AuthMethod) {
        return false;
    }
    switch (a.AuthMethod) {
    case WifiAuthMethod::kPsk:
        return std::tie(a.Enable, a.Ssid) == std::tie(b.Enable, b.Ssid);
    default:
        // eap-tls uses every member. An unconfigured network compares whole too, so
        // writing the same record again is no change (and restarts nothing).
        return std::tie(a.Enable, a.Ssid, a.Identity, a.CaCert, a.ClientCert) ==
               std::tie(b.Enable, b.Ssid, b.Identity, b.CaCert, b.ClientCert);
    }
}

// Works like the public record: a leftover PrivateKey makes no difference under kPsk, nor does a
// leftover Passphrase under kEapTls. With any other method all three secrets count.
bool operator==(const SecretWifi& a, const SecretWifi& b)
{
    if (a.AuthMethod != b.AuthMethod) {
        return false;
    }
    switch (a.AuthMethod) {
    case WifiAuthMethod::kPsk:
        return a.Passphrase == b.Passphrase;
    case WifiAuthMethod::kEapTls:
        return std::tie(a.PrivateKey, a.PrivateKeyPasswd) == std::tie(b.PrivateKey, b.PrivateKeyPasswd);
    default:
        return std::tie(a.Passphrase, a.PrivateKey, a.PrivateKeyPasswd) ==
               std::tie(b.Passphrase, b.PrivateKey, b.PrivateKeyPasswd);
    }
}

bool operator==(const PublicActiveDirectory& a, const PublicActiveDirectory& b)
{
    // One list serves both sides, so they cannot get out of step. The record must be taken by
    // reference: std::tie keeps references to its members, and those of a by-value parameter would
    // dangle after the return.
    auto members = [](const PublicActiveDirectory& r) {
        return std::tie(r.Enable, r.ServerName, r.Port, r.Authentication, r.UseSecure,
                        r.TechnicalUserDistinguishedName, r.TechnicalUserSamAccountName, r.UserBaseDistinguishedName,
                        r.LdapSearchFilter, r.TlsCaCertificateName, r.TlsCaCertificateContent);
    };
    return members(a) == members(b);
}

bool operator==(const SecretActiveDirectory& a, const SecretActiveDirectory& b)
{
    return a.TechnicalUserPassword == b.TechnicalUserPassword;
}

bool operator==(const MeshSynchronization& a, const MeshSynchronization& b)
{
    return a.Enable == b.Enable;
}

bool operator==(const RestAPI& a, const RestAPI& b)
{
    return a.AllowSamplingStart == b.AllowSamplingStart && a.AllowSamplingLastResult == b.AllowSamplingLastResult;
}

// Duration counts even when both are disabled, so editing the time of a switched-off delay is
// still a change.
bool operator==(const Delay& a, const Delay& b)
{
    return a.Enable == b.Enable && a.Duration == b.Duration;
}

// The level is compared exactly, without a tolerance, so even the smallest step is a change.
bool operator==(const Volume& a, const Volume& b)
{
    return a.Enable == b.Enable && a.Volume == b.Volume;
}

bool operator==(const CalibrationSlot& a, const CalibrationSlot& b)
{
    return a.Slot == b.Slot && a.Enable == b.Enable;
}

namespace {

// The method of a Wi-Fi object; kUnknown (after the error log) when it names none.
WifiAuthMethod ReadAuthMethod(const Json::Value& json)
{
    // The text is checked before it is looked up, so one that fails the check raises and never
    // gets into the log line below.
    const std::string text = CheckedSettingsText(json["AuthMethod"].asString());
    const WifiAuthMethod method = StringToWifiAuthMethod(text);
    // "unknown" is what a record without a method is written as: reading it
    // back finds nothing amiss. Any other unrecognised text is a fault.
    if (method == WifiAuthMethod::kUnknown && text != WifiAuthMethodToString(WifiAuthMethod::kUnknown)) {
        LOG(ERROR) << "Unknown auth method found: " << text;
    }
    return method;
}

}  // namespace

// The method is read first because it decides about the rest: without a known one the result is a
// default record, whatever "Enable" or "Ssid" say, and those members are not even read, so a fault
// in them raises nothing.
PublicWifi SettingsJson<PublicWifi>::FromJson(const Json::Value& json)
{
    PublicWifi wifi;
    wifi.AuthMethod = ReadAuthMethod(json);
    if (wifi.AuthMethod == WifiAuthMethod::kUnknown) {
        return PublicWifi{};
    }
    // All members are kept whatever the method, including those operator== ignores, so
    // certificates stored beside a kPsk network survive loading and saving.
    wifi.Enable = json["Enable"].asBool();
    wifi.Ssid = CheckedSettingsText(json["Ssid"].asString());
    wifi.Identity = CheckedSettingsText(json["Identity"].asString());
    wifi.CaCert = CheckedSettingsText(json["CaCert"].asString());
    wifi.ClientCert = CheckedSettingsText(json["ClientCert"].asString());
    return wifi;
}

// The keys must match those in FromJson letter for letter: a key that is not found reads as a
// default without an error, so a misspelt one would quietly lose its setting.
Json::Value SettingsJson<PublicWifi>::ToJson(const PublicWifi& value)
{
    Json::Value json(Json::objectValue);
    json["Enable"] = value.Enable;
    json["AuthMethod"] = WifiAuthMethodToString(value.AuthMethod);
    json["Ssid"] = value.Ssid;
    json["Identity"] = value.Identity;
    json["CaCert"] = value.CaCert;
    json["ClientCert"] = value.ClientCert;
    return json;
}

// This record carries its own method, since operator== needs it to choose the secrets that count.
// With an unknown method the secrets in the document are dropped and an empty record comes back.
SecretWifi SettingsJson<SecretWifi>::FromJson(const Json::Value& json)
{
    SecretWifi wifi;
    wifi.AuthMethod = ReadAuthMethod(json);
    if (wifi.AuthMethod == WifiAuthMethod::kUnknown) {
        return SecretWifi{};
    }
    wifi.Passphrase = CheckedSettingsText(json["Passphrase"].asString());
    wifi.PrivateKey = CheckedSettingsText(json["PrivateKey"].asString());
    wifi.PrivateKeyPasswd = CheckedSettingsText(json["PrivateKeyPasswd"].asString());
    return wifi;
}

Json::Value SettingsJson<SecretWifi>::ToJson(const SecretWifi& value)
{
    Json::Value json(Json::objectValue);
    // Has to be written with the secrets: FromJson keeps them only when this names a known method.
    json["AuthMethod"] = WifiAuthMethodToString(value.AuthMethod);
    json["Passphrase"] = value.Passphrase;
    json["PrivateKey"] = value.PrivateKey;
    json["PrivateKeyPasswd"] = value.PrivateKeyPasswd;
    return json;
}

// Each member goes into a local before the constructor call. Arguments are evaluated in no fixed
// order, so reading them inside the call would leave open which of several bad members raises.
PublicActiveDirectory SettingsJson<PublicActiveDirectory>::FromJson(const Json::Value& json)
{
    // Members are read in declaration order, as the record lists them.
    bool enable = json["Enable"].asBool();
    std::string serverName = CheckedSettingsText(json["ServerName"].asString());
    // asInt already raises for text and for numbers beyond int; the check then narrows the range
    // to 0 through 65535. 65535 passes, 70000 raises, and an absent port reads as 0, which is
    // allowed.
    int port = json["Port"].asInt();
    if (port < 0 || port > 65535) {
        throw std::out_of_range("port out of range");
    }
    std::string authentication = CheckedSettingsText(json["Authentication"].asString());
    bool useSecure = json["UseSecure"].asBool();
    std::string technicalUserDn = CheckedSettingsText(json["TechnicalUserDistinguishedName"].asString());
    std::string technicalUserSam = CheckedSettingsText(json["TechnicalUserSamAccountName"].asString());
    std::string userBaseDn = CheckedSettingsText(json["UserBaseDistinguishedName"].asString());
    std::string searchFilter = CheckedSettingsText(json["LdapSearchFilter"].asString());
    std::string caName = CheckedSettingsText(json["TlsCaCertificateName"].asString());
    std::string caContent = CheckedSettingsText(json["TlsCaCertificateContent"].asString());
    // Reached only once every member has been read, so moving the strings away is harmless: none
    // of the locals is used again.
    return PublicActiveDirectory(enable, std::move(serverName), port, std::move(authentication), useSecure,
                                 std::move(technicalUserDn), std::move(technicalUserSam), std::move(userBaseDn),
                                 std::move(searchFilter), std::move(caName), std::move(caContent));
}

Json::Value SettingsJson<PublicActiveDirectory>::ToJson(const PublicActiveDirectory& value)
{
    Json::Value json(Json::objectValue);
    json["Enable"] = value.Enable;
    json["ServerName"] = value.ServerName;
    json["Port"] = value.Port;
    json["Authentication"] = value.Authentication;
    json["UseSecure"] = value.UseSecure;
    json["TechnicalUserDistinguishedName"] = value.TechnicalUserDistinguishedName;
    json["TechnicalUserSamAccountName"] = value.TechnicalUserSamAccountName;
    json["UserBaseDistinguishedName"] = value.UserBaseDistinguishedName;
    json["LdapSearchFilter"] = value.LdapSearchFilter;
    json["TlsCaCertificateName"] = value.TlsCaCertificateName;
    json["TlsCaCertificateContent"] = value.TlsCaCertificateContent;
    return json;
}

// asString also converts plain numbers, so a password written as 1234 without quotes is read as
// the text "1234"; an object or array raises.
SecretActiveDirectory SettingsJson<SecretActiveDirectory>::FromJson(const Json::Value& json)
{
    return SecretActiveDirectory{CheckedSettingsText(json["TechnicalUserPassword"].asString())};
}

Json::Value SettingsJson<SecretActiveDirectory>::ToJson(const SecretActiveDirectory& value)
{
    Json::Value json(Json::objectValue);
    json["TechnicalUserPassword"] = value.TechnicalUserPassword;
    return json;
}

// asBool takes numbers too, 0 as false and others as true, but raises for text, so "true" in
// quotes is refused.
MeshSynchronization SettingsJson<MeshSynchronization>::FromJson(const Json::Value& json)
{
    return MeshSynchronization{json["Enable"].asBool()};
}

Json::Value SettingsJson<MeshSynchronization>::ToJson(const MeshSynchronization& value)
{
    Json::Value json(Json::objectValue);
    json["Enable"] = value.Enable;
    return json;
}

// The two permissions are read independently, and one that is absent comes out as false, that is,
// not allowed.
RestAPI SettingsJson<RestAPI>::FromJson(const Json::Value& json)
{
    RestAPI api;
    api.AllowSamplingStart = json["AllowSamplingStart"].asBool();
    api.AllowSamplingLastResult = json["AllowSamplingLastResult"].asBool();
    return api;
}

Json::Value SettingsJson<RestAPI>::ToJson(const RestAPI& value)
{
    Json::Value json(Json::objectValue);
    json["AllowSamplingStart"] = value.AllowSamplingStart;
    json["AllowSamplingLastResult"] = value.AllowSamplingLastResult;
    return json;
}

Delay SettingsJson<Delay>::FromJson(const Json::Value& json)
{
    Delay delay;
    delay.Enable = json["Enable"].asBool();
    // Reads 64 bits, so durations beyond the range of int load intact. A fraction is cut off, 2.9
    // becoming 2, and text raises.
    delay.Duration = json["Duration"].asInt64();
    return delay;
}

Json::Value SettingsJson<Delay>::ToJson(const Delay& value)
{
    Json::Value json(Json::objectValue);
    json["Enable"] = value.Enable;
    // Json::Value has a constructor for each of several number types; the cast selects the signed
    // 64-bit one whatever integer type Duration has.
    json["Duration"] = static_cast<Json::Int64>(value.Duration);
    return json;
}

Volume SettingsJson<Volume>::FromJson(const Json::Value& json)
{
    Volume volume;
    volume.Enable = json["Enable"].asBool();
    // Uses the shared float reader instead of asFloat, which keeps the rules for floats in one
    // place. If it raises, the Enable read above is discarded with the local record.
    volume.Volume = SettingsJson<float>::FromJson(json["Volume"]);
    return volume;
}

Json::Value SettingsJson<Volume>::ToJson(const Volume& value)
{
    Json::Value json(Json::objectValue);
    json["Enable"] = value.Enable;
    // Widening a float to double is exact, so narrowing it again on loading gives the same float:
    // 0.6F is written as about 0.60000002, not as 0.6.
    json["Volume"] = static_cast<double>(value.Volume);
    return json;
}

// An absent "Slot" reads as 0 and an absent "Enable" as false, both without an error; a slot
// number beyond int raises.
CalibrationSlot SettingsJson<CalibrationSlot>::FromJson(const Json::Value& json)
{
    CalibrationSlot slot;
    slot.Slot = json["Slot"].asInt();
    slot.Enable = json["Enable"].asBool();
    return slot;
}

// Both members are written even when they are 0 or false, so a saved slot states its number
// instead of relying on the default for an absent one.
Json::Value SettingsJson<CalibrationSlot>::ToJson(const CalibrationSlot& value)
{
    Json::Value json(Json::objectValue);
    json["Slot"] = value.Slot;
    json["Enable"] = value.Enable;
    return json;
}

}  // namespace kesto
