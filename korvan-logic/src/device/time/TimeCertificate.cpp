#include "korvan-logic/device/time/TimeCertificate.h"

#include <cmath>
#include <ctime>

#include "kesto-utils/DateTime.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/VersionInformation.h"

namespace korvan {
namespace {

double Seconds(kesto::Duration duration)
{
    // Single precision, as the certificates have always carried these numbers.
    return static_cast<double>(static_cast<float>(duration.count()) / 1e9F);
}

}  // namespace

std::optional<TimeCertificateData> TimeCertificateData::FromJsonString(const std::string& text)
{
    Json::Value json;
    if (!CertificateJson::Parse(text, json)) {
        return std::nullopt;
    }
    return TimeCertificateData(std::move(json));
}

TimeCertificateData CreateTimeCertificate(const std::optional<std::string>& companyTag,
                                          const std::shared_ptr<SettingsRepository>& settings,
                                          const std::shared_ptr<VersionInfo>& versions,
                                          const std::shared_ptr<ComponentsInfo>& components,
                                          const gas::HeadInformationData& head, const std::string& server,
                                          const TimeCalibrationResult& result, bool indicatePassFail)
{
    Json::Value certificate;
    Json::Value values;
    settings->GetSettings().ToJson(values);
    Json::Value& device = certificate["Device"];
    device["Designation"] = "Microbial Air Sampler";
    device["Type"] = "TARN-50 Korvan";
    device["InstrumentLabel"] = values["InstrumentLabel"].asString();
    device["CustomerAddress"] = Json::Value(Json::arrayValue);
    for (Json::ArrayIndex line = 0; line < 3; ++line) {
        const Json::Value& address = values["CustomerAddress"];
        device["CustomerAddress"].append(address.isArray() && address.isValidIndex(line) ? address[line].asString()
                                                                                          : std::string());
    }

    certificate["Head"]["UniqueId"] = head.unique_id;
    certificate["Head"]["FwVersion"] = head.fw_version;

    const std::string serial = components->GetHwSerialNumber();
    certificate["Base"]["SerialNumber"] = serial;
    certificate["Base"]["HwVersion"] = versions->GetHwVersion("_");
    certificate["Base"]["FwVersion"] = versions->GetBaseSwVersion();

    const kesto::DateTime now = std::time(nullptr);
    Json::Value& calibration = certificate["Calibration"];
    calibration["CalibrationDate"] = static_cast<Json::Int64>(now);
    calibration["CalibrationDateString"] = kesto::FormatLocalTime(now, "%Y-%m-%d");
    calibration["UserName"] = "";
    calibration["Company"] = companyTag.value_or("");
    calibration["CertificateId"] = CertificateJson::CreateCertificateId(certificate, serial, now);
    calibration["LastAdjustmentDate"] = 0;
    calibration["LastAdjustmentReferenceDeviceSerialNumber"] = "N/A";
    if (indicatePassFail) {
        // A zero reference interval gives no number JSON can carry; such a
        // result has failed, and the member is left out.
        if (std::isfinite(result.relativeDeviation)) {
            calibration["RelativeDeviation"] = result.relativeDeviation;
        }
        calibration["Result"] = result.passed ? "Passed" : "Failed";
    } else {
        calibration["Result"] = "Tracked externally";
    }
    calibration["TargetTimeInSeconds"] = Seconds(result.targetTime);
    certificate["Measurements"]["ReferenceTimeInSeconds"] = Seconds(result.headInterval);
    certificate["ReferenceMeasurements"]["ReferenceTimeInSeconds"] = Seconds(result.referenceInterval);
    certificate["ReferenceMeasurements"]["ReferenceTimeServerAddress"] = server;
    return TimeCertificateData(std::move(certificate));
}

}  // namespace korvan
