/*
 * Turns the result of a time calibration into a JSON certificate, and reads such a certificate
 * back from text. Shared members and the certificate id come from CertificateJson; the code here
 * adds the calibration verdict and the two measured intervals.
 */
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

// Divides the tick count by 1e9, so 100010000000 ticks become about 100.010002 after
// single-precision rounding.
double Seconds(kesto::Duration duration)
{
    // Single precision, as the certificates have always carried these numbers.
    return static_cast<double>(static_cast<float>(duration.count()) / 1e9F);
}

}  // namespace

// Text that CertificateJson cannot parse gives nullopt.
std::optional<TimeCertificateData> TimeCertificateData::FromJsonString(const std::string& text)
{
    Json::Value json;
    if (!CertificateJson::Parse(text, json)) {
        return std::nullopt;
    }
    return TimeCertificateData(std::move(json));
}

// The settings, versions and components pointers are dereferenced without a check, so they must
// not be null.
TimeCertificateData CreateTimeCertificate(const std::optional<std::string>& companyTag,
                                          const std::shared_ptr<SettingsRepository>& settings,
                                          const std::shared_ptr<VersionInfo>& versions,
                                          const std::shared_ptr<ComponentsInfo>& components,
                                          const gas::HeadInformationData& head, const std::string& server,
                                          const TimeCalibrationResult& result, bool indicatePassFail)
{
    Json::Value certificate;
    // Taken once, so the common members and the certificate id are based on the same moment.
    const kesto::DateTime now = std::time(nullptr);
    // Has to run before the id is created, which takes both the filled certificate and the serial
    // returned here.
    const std::string serial =
        CertificateJson::WriteCommonMembers(certificate, companyTag, *settings, *versions, *components, head, now);
    Json::Value& calibration = certificate["Calibration"];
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
        // Without a pass/fail indication, neither the verdict nor the deviation is written.
        calibration["Result"] = "Tracked externally";
    }
    calibration["TargetTimeInSeconds"] = Seconds(result.targetTime);
    // Both sections use the same key: under Measurements it holds the head's interval, under
    // ReferenceMeasurements the one from the NTP server.
    certificate["Measurements"]["ReferenceTimeInSeconds"] = Seconds(result.headInterval);
    certificate["ReferenceMeasurements"]["ReferenceTimeInSeconds"] = Seconds(result.referenceInterval);
    certificate["ReferenceMeasurements"]["ReferenceTimeServerAddress"] = server;
    return TimeCertificateData(std::move(certificate));
}

}  // namespace korvan
