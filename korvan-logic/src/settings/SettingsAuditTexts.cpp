/*
 * Turns settings values into the texts an audit entry shows as old and new value. The functions
 * hold no state: plain values become short words or numbers, integer choices go through a
 * bounds-checked table, and amounts go through SettingsSchemaBase::FormatWithUnit with a unit
 * character. Texts for structs are put together from the simpler ones, so a change to BoolText or
 * LitresText also alters the rows built on them.
 */
#include "korvan-logic/settings/SettingsAuditTexts.h"

#include <cctype>
#include <initializer_list>

#include "kesto-utils/EnumTexts.h"

#include "korvan-logic/settings/SettingsSchemaBase.h"

namespace korvan::settings {

namespace {

// The value is the position in texts, so the order of a caller's list fixes what the stored number
// means. With two texts, 1 gives the second, while 2 and -1 give the invalid text.
std::string Pick(int value, std::initializer_list<const char*> texts, const char* invalid)
{
    if (value >= 0 && static_cast<std::size_t>(value) < texts.size()) {
        return *(texts.begin() + value);
    }
    return invalid;
}

}  // namespace

std::string BoolText(bool value)
{
    return value ? "Enabled" : "Disabled";
}

std::string IntegerText(long long value)
{
    return std::to_string(value);
}

std::string PercentText(float fraction)
{
    return SettingsSchemaBase::FormatWithUnit('%', fraction);
}

std::string LitresText(float litres)
{
    return SettingsSchemaBase::FormatWithUnit('l', litres);
}

std::string MinutesText(int minutes)
{
    return SettingsSchemaBase::FormatWithUnit('m', static_cast<float>(minutes));
}

// Zero stands for no timeout and is caught before the division. The division drops the remainder:
// 90 seconds give "1 min", and 1 to 59 seconds give "0 min", not "Never".
std::string InactivityTimeoutText(int seconds)
{
    if (seconds == 0) {
        return "Never";
    }
    return MinutesText(seconds / 60);
}

std::string ExpirationBehaviourText(int value)
{
    return Pick(value, {"Track calibration validity externally", "Warn operator if calibration has expired"},
                "Invalid Expiration behaviour detected!!");
}

std::string OperatorAccessText(int value)
{
    return Pick(value, {"Operator login not required", "Operator login required"},
                "Invalid Operator Access detected!!!");
}

std::string AdminPasswordPolicyText(int value)
{
    return Pick(value,
                {"No administrator password policy", "Easy administrator password policy",
                 "Medium administrator password policy", "Secure administrator password policy"},
                "Invalid administrator password policy detected!!!");
}

std::string OperatorPasswordPolicyText(int value)
{
    return Pick(value,
                {"No operator password policy", "Easy operator password policy", "Medium operator password policy",
                 "Secure operator password policy"},
                "Invalid operator password policy detected!!!");
}

std::string LanguageText(const std::string& language)
{
    // Without an underscore find returns npos and substr keeps the whole string, so "xx" becomes
    // "XX".
    std::string code = language.substr(0, language.find('_'));
    for (char& c : code) {
        // toupper is undefined for negative values other than EOF, which a plain char may hold;
        // hence the cast to unsigned char.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return code;
}

std::string MeshSynchronizationText(const kesto::MeshSynchronization& value)
{
    return BoolText(value.Enable);
}

std::string RestApiText(const kesto::RestAPI& value)
{
    return "allowSamplingStart = " + BoolText(value.AllowSamplingStart) + "\n" +
           "allowSamplingLastResult = " + BoolText(value.AllowSamplingLastResult);
}

std::string PublicWifiText(const kesto::PublicWifi& value)
{
    // The other fields are left out while the network is off, so two disabled networks with
    // different names give the same text.
    if (!value.Enable) {
        return "Disabled";
    }
    return "ssid=" + value.Ssid + ", authMethod=" + kesto::WifiAuthMethodToString(value.AuthMethod) +
           ", identity=" + value.Identity + ", caCert=" + value.CaCert + ", clientCert=" + value.ClientCert;
}

std::string PublicActiveDirectoryText(const kesto::PublicActiveDirectory& value)
{
    return "serverName=" + value.ServerName + ", port=" + std::to_string(value.Port) +
           ", authentication=" + value.Authentication + ", useSecure=" + BoolText(value.UseSecure) +
           ", technicalUserDistinguishedName=" + value.TechnicalUserDistinguishedName +
           ", technicalUserSamAccountName=" + value.TechnicalUserSamAccountName +
           ", userBaseDistinguishedName=" + value.UserBaseDistinguishedName +
           ", ldapSearchFilter=" + value.LdapSearchFilter + ", tlsCaCertificateName=" + value.TlsCaCertificateName +
           ", tlsCaCertificateContent=" + value.TlsCaCertificateContent;
}

std::string CalibrationSlotText(const kesto::CalibrationSlot& value)
{
    // The parentheses are needed: + binds tighter than ?:, so the slot text would otherwise become
    // the condition.
    return "Slot " + std::to_string(value.Slot) + (value.Enable ? " enabled" : " disabled");
}

std::string VolumeText(const kesto::Volume& value)
{
    return value.Enable ? LitresText(value.Volume) : "Disabled";
}

std::string DelayText(const kesto::Delay& value)
{
    return value.Enable ? SettingsSchemaBase::FormatWithUnit('s', static_cast<float>(value.Duration)) : "Disabled";
}

}  // namespace korvan::settings
