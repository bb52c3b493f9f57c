/*
 * Offers stateless helpers that work on a certificate's JSON value owned by the caller.
 * WriteCommonMembers fills the sections that do not depend on measured points and leaves the user
 * name empty. Sign later enters a name there, and IsSigned takes any non-empty name as signed.
 * Lookups treat a missing section, a missing key and a wrong type alike and fall back to a
 * default.
 */
#include "korvan-logic/gas/calibration/CertificateJson.h"

#include <memory>

#include <json/reader.h>
#include <sodium.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/JsonText.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/VersionInformation.h"

namespace korvan {
namespace {

constexpr char kCalibrationObject[] = "Calibration";
constexpr char kUserNameKey[] = "UserName";

// The find method of jsoncpp needs an object, so both levels are tested before it is called. The
// result points into the certificate and lives no longer than the value found.
const Json::Value* Member(const Json::Value& certificate, const std::string& section, const std::string& key)
{
    if (!certificate.isObject()) {
        return nullptr;
    }
    const Json::Value* inner = certificate.find(section.data(), section.data() + section.size());
    if (inner == nullptr || !inner->isObject()) {
        return nullptr;
    }
    return inner->find(key.data(), key.data() + key.size());
}

}  // namespace

bool CertificateJson::Parse(const std::string& text, Json::Value& value)
{
    return kesto::ParseJsonText(text, value);
}

// Joins prefix, time and a number from 100000 to 999999 without separators between them; the only
// added hyphen stands between date and time of day. The ID is empty if libsodium cannot start.
std::string CertificateJson::CreateCertificateId(const Json::Value& /*certificate*/, const std::string& prefix,
                                                 kesto::DateTime time)
{
    if (sodium_init() < 0) {
        return {};
    }
    return prefix + kesto::FormatLocalTime(time, "%Y%m%d-%H%M%S") +
           std::to_string(randombytes_uniform(900000) + 100000);
}

// Writes Device, Head, Base and Calibration, overwriting members of the same name. The returned
// serial number lets the caller build the certificate ID without asking the components again.
std::string CertificateJson::WriteCommonMembers(Json::Value& certificate, const std::optional<std::string>& company,
                                                SettingsRepository& settings, const VersionInfo& versions,
                                                ComponentsInfo& components, const gas::HeadInformationData& head,
                                                kesto::DateTime now)
{
    Json::Value values;
    settings.GetSettings().ToJson(values);
    Json::Value& device = certificate["Device"];
    device["Designation"] = "Microbial Air Sampler";
    device["Type"] = "TARN-50 Korvan";
    device["InstrumentLabel"] = values["InstrumentLabel"].asString();
    device["CustomerAddress"] = Json::Value(Json::arrayValue);
    const Json::Value& address = values["CustomerAddress"];
    // The address gets exactly three lines: a single stored line is followed by two empty ones, an
    // entry that is not text becomes empty, and a fourth line is dropped.
    for (Json::ArrayIndex line = 0; line < 3; ++line) {
        device["CustomerAddress"].append(address.isArray() && address.isValidIndex(line) && address[line].isString()
                                             ? address[line].asString()
                                             : std::string());
    }

    certificate["Head"]["UniqueId"] = head.unique_id;
    certificate["Head"]["FwVersion"] = head.fw_version;

    const std::string serial = components.GetHwSerialNumber();
    certificate["Base"]["SerialNumber"] = serial;
    certificate["Base"]["HwVersion"] = versions.GetHwVersion("_");
    certificate["Base"]["FwVersion"] = versions.GetBaseSwVersion();

    Json::Value& calibration = certificate["Calibration"];
    calibration["CalibrationDate"] = static_cast<Json::Int64>(now);
    calibration["CalibrationDateString"] = kesto::FormatLocalTime(now, "%Y-%m-%d");
    // Marks the certificate as unsigned; with a name already here, Sign would refuse.
    calibration["UserName"] = "";
    calibration["Company"] = company.value_or("");
    return serial;
}

// The space goes only between two non-empty parts: "Ann" and "Lee" give "Ann Lee", "Ann" alone
// gives "Ann". Two empty parts give an empty text, which the signing methods refuse.
std::string CertificateJson::SignerName(const kesto::UserName& user)
{
    std::string name = user.first;
    if (!user.first.empty() && !user.second.empty()) {
        name += " ";
    }
    return name + user.second;
}

// Enters the user name only; no key is involved and no device signature is added.
bool CertificateJson::Sign(Json::Value& certificate, const kesto::UserName& user)
{
    if (IsSigned(certificate)) {
        return false;
    }
    const std::string name = SignerName(user);
    if (name.empty()) {
        return false;
    }
    certificate[kCalibrationObject][kUserNameKey] = name;
    return true;
}

bool CertificateJson::IsSigned(const Json::Value& certificate)
{
    const Json::Value* name = Member(certificate, kCalibrationObject, kUserNameKey);
    return name != nullptr && name->isString() && !name->asString().empty();
}

std::int64_t CertificateJson::GetInt64(const Json::Value& certificate, const std::string& section,
                                       const std::string& key)
{
    const Json::Value* value = Member(certificate, section, key);
    return value != nullptr && value->isInt64() ? value->asInt64() : 0;
}

std::string CertificateJson::GetString(const Json::Value& certificate, const std::string& section,
                                       const std::string& key)
{
    const Json::Value* value = Member(certificate, section, key);
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

std::string CertificateJson::ToStyledString(const Json::Value& certificate)
{
    return certificate.toStyledString();
}

}  // namespace korvan
