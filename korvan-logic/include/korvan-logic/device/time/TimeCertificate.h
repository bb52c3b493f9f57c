#pragma once

#include <memory>
#include <optional>
#include <string>

#include <json/value.h>

#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/gas/calibration/CertificateBase.h"

namespace korvan {

class SettingsRepository;
class VersionInfo;
class ComponentsInfo;

// The time certificate: a JSON document of six sections ("Device", "Head",
// "Base", "Calibration", "Measurements", "ReferenceMeasurements"), stored in
// the head and shown on the web.
class TimeCertificateData : public CertificateBase {
public:
    TimeCertificateData() = default;
    explicit TimeCertificateData(Json::Value json) : CertificateBase(std::move(json)) {}

    // A certificate of whatever JSON the text holds; empty when it is not JSON.
    static std::optional<TimeCertificateData> FromJsonString(const std::string& text);
};

// Builds the certificate of one time calibration. companyTag: the logged-in
// user's company, if any; server: the time server measured against;
// indicatePassFail: the instrument setting "IndicatePassFailCalibration".
TimeCertificateData CreateTimeCertificate(const std::optional<std::string>& companyTag,
                                          const std::shared_ptr<SettingsRepository>& settings,
                                          const std::shared_ptr<VersionInfo>& versions,
                                          const std::shared_ptr<ComponentsInfo>& components,
                                          const gas::HeadInformationData& head, const std::string& server,
                                          const TimeCalibrationResult& result, bool indicatePassFail);

}  // namespace korvan
