#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/Types.h"
#include "korvan-logic/gas/HeadRecords.h"
#include "korvan-logic/gas/calibration/CertificateBase.h"

namespace korvan {
class ComponentsInfo;
class SettingsRepository;
class VersionInfo;
}  // namespace korvan

namespace korvan::gas {

class CalibrationStatus;

// The flow certificate of one calibration run (As-Found or As-Left), built from
// the results of its points; element i of every per-point array belongs to
// point i.
class FlowCertificateData : public CertificateBase {
public:
    FlowCertificateData() = default;
    explicit FlowCertificateData(Json::Value json) : CertificateBase(std::move(json)) {}
    // operationMode: 0 SLPM, 1 LPM, 2 NLPM, 3 RPML. indicatePassFail: the
    // setting "IndicatePassFailCalibration"; when clear every point is
    // "Tracked externally".
    FlowCertificateData(std::uint8_t operationMode, const std::optional<std::string>& company,
                        const std::shared_ptr<SettingsRepository>& settings,
                        const std::vector<std::shared_ptr<CalibrationStatus>>& points,
                        const std::shared_ptr<VersionInfo>& versions, const std::shared_ptr<ComponentsInfo>& components,
                        const HeadInformationData& head, std::optional<kesto::DateTime> lastAdjustment,
                        const std::optional<std::string>& lastAdjustmentReferenceSerial, bool indicatePassFail);

    // Empty when the text is no JSON object (or too large for a head).
    static std::optional<FlowCertificateData> FromJsonString(const std::string& text);
    // As above; a device signature that fails, or whose key is not among
    // trustedKeys, makes the certificate unsigned.
    static std::optional<FlowCertificateData> FromJsonString(const std::string& text,
                                                             const std::vector<kesto::Binary>& trustedKeys);

    // "SLPM", "LPM", "NLPM", "RPML"; empty text (logged) for any other value.
    static std::string ToString(std::uint8_t operationMode);

    // value[section][key] element by element; empty when absent or no array.
    static std::vector<int> GetIntList(const Json::Value& value, const std::string& section, const std::string& key);
    static std::vector<std::string> GetStringList(const Json::Value& value, const std::string& section,
                                                  const std::string& key);
    static std::vector<float> GetFloatList(const Json::Value& value, const std::string& section,
                                           const std::string& key);
    std::vector<int> GetIntList(const std::string& section, const std::string& key) const
    {
        return GetIntList(json_, section, key);
    }
    std::vector<std::string> GetStringList(const std::string& section, const std::string& key) const
    {
        return GetStringList(json_, section, key);
    }
    std::vector<float> GetFloatList(const std::string& section, const std::string& key) const
    {
        return GetFloatList(json_, section, key);
    }
};

// The anemometer's calibration date ("%Y-%m-%dT%H:%M:%S Z", UTC) as a local
// date "%Y-%m-%d"; "N/A" when the text is no such date.
std::string AnemometerCalibrationDate(const std::string& text);

}  // namespace korvan::gas
