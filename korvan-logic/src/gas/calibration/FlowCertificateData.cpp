/*
 * Builds a flow certificate from measured calibration points and reads stored certificates back.
 * The constructor writes the common sections first and then makes one pass over the points, in
 * which each point appends one entry to each list, so the same index means the same point
 * throughout. Reading gives an empty optional when the text is not a JSON object. With trusted
 * keys the device signature is checked too, and a failed check shows through IsSigned rather than
 * through the optional.
 */
#include "korvan-logic/gas/calibration/FlowCertificateData.h"

#include <cstdio>
#include <ctime>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/VersionInformation.h"

namespace korvan::gas {
namespace {

constexpr char kNotAvailable[] = "N/A";

// Gives an empty list when any level is missing or of the wrong kind. The tests go from the
// outside in, because isMember and operator[] need an object. Each element yields one entry, so
// positions stay aligned with the other lists.
template <class T, class Convert>
std::vector<T> List(const Json::Value& value, const std::string& section, const std::string& key, Convert convert)
{
    std::vector<T> list;
    if (!value.isObject() || !value.isMember(section) || !value[section].isObject() ||
        !value[section].isMember(key) || !value[section][key].isArray()) {
        return list;
    }
    for (const auto& element : value[section][key]) {
        list.push_back(convert(element));
    }
    return list;
}

std::string FixedSix(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

}  // namespace

// Takes a UTC time and returns the day in local time, so 23:30 UTC reads as the next day where
// clocks are an hour ahead. Text in another form, or with anything after the Z, gives "N/A".
std::string AnemometerCalibrationDate(const std::string& text)
{
    // Zeroed first, because strptime sets only the fields that its format names.
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S Z", &parts);
    if (end == nullptr || *end != '\0') {
        return kNotAvailable;
    }
    // timegm reads the fields as UTC; mktime would take them as local time and shift the result.
    return kesto::FormatLocalTime(timegm(&parts), "%Y-%m-%d");
}

// The limit of 3 belongs to the four names in the table, and both must change together. Mode 1
// gives "LPM", mode 4 an empty text.
std::string FlowCertificateData::ToString(std::uint8_t operationMode)
{
    static const char* const kNames[] = {"SLPM", "LPM", "NLPM", "RPML"};
    if (operationMode > 3) {
        LOG(ERROR) << "Unexpected operation mode";
        return {};
    }
    return kNames[operationMode];
}

// An empty list of points is allowed, but settings, versions, components and each entry of points
// are dereferenced without a test and must not be null.
FlowCertificateData::FlowCertificateData(std::uint8_t operationMode, const std::optional<std::string>& company,
                                         const std::shared_ptr<SettingsRepository>& settings,
                                         const std::vector<std::shared_ptr<CalibrationStatus>>& points,
                                         const std::shared_ptr<VersionInfo>& versions,
                                         const std::shared_ptr<ComponentsInfo>& components,
                                         const HeadInformationData& head, std::optional<kesto::DateTime> lastAdjustment,
                                         const std::optional<std::string>& lastAdjustmentReferenceSerial,
                                         bool indicatePassFail)
{
    const kesto::DateTime now = std::time(nullptr);
    // Has to come first, as it supplies the serial number that starts the certificate ID.
    const std::string serial =
        CertificateJson::WriteCommonMembers(json_, company, *settings, *versions, *components, head, now);
    Json::Value& calibration = json_["Calibration"];
    calibration["CertificateId"] = CreateCertificateId(serial, now);

    // References to sections stay valid while further ones are added, because jsoncpp keeps object
    // members in a std::map.
    Json::Value& anemometer = json_["Anemometer"];
    Json::Value& reference = json_["ReferenceMeasurements"];
    Json::Value& measurements = json_["Measurements"];
    for (const auto& point : points) {
        const auto& target = point->GetCalibrationPoint();
        calibration["RelativeDeviation"].append(static_cast<double>(point->GetOperationFlowDeviationPercent()));
        // With indicatePassFail off, even a point within tolerance reads "Tracked externally".
        // HaveAllPointsPassed and IsNotTrackedExternally compare with these exact texts.
        calibration["Result"].append(!indicatePassFail          ? "Tracked externally"
                                     : point->IsWithinTolerance() ? "Passed"
                                                                  : "Failed");

        // Without a reference device each column still gets "N/A"; leaving the entry out would
        // shift the points that follow.
        const auto info = point->GetReferenceDevice();
        anemometer["AnemometerType"].append(info ? "TARN-50 Pellan" : kNotAvailable);
        anemometer["SerialNumber"].append(info ? std::to_string(info->regSerial) : kNotAvailable);
        anemometer["HwVersion"].append(info ? std::to_string(info->hwVersion) : kNotAvailable);
        anemometer["FwVersion"].append(info ? FixedSix(info->fwVersion) : kNotAvailable);
        anemometer["CalibrationDate"].append(info ? AnemometerCalibrationDate(info->calibDateTime) : kNotAvailable);

        const float refPressure = point->GetMeanRefPressure();
        const float refTemperature = point->GetMeanRefTemperature();
        // The head's ambient humidity serves both conversions below; it affects the result only in
        // mode 2.
        const float humidity = point->GetMeanAmbientHumidity();
        reference["Pressure"].append(static_cast<double>(refPressure));
        reference["Temperature"].append(static_cast<double>(refTemperature));
        reference["Humidity"].append(0);
        reference["Flow"].append(static_cast<double>(ConvertFlowToOperationMode(
            operationMode, point->GetMeanRefVolumeFlow(), refPressure, refTemperature, humidity)));

        const float pressure = point->GetMeanAmbientPressure();
        const float temperature = point->GetMeanAmbientTemperature();
        // A missing calibration point is written as an empty lid type, slot 0 and target flow 0,
        // again to keep the lists equally long.
        measurements["LidType"].append(target ? target->GetLidType() : std::string());
        measurements["Slot"].append(target ? target->GetAdjustmentSlot() : 0);
        measurements["TargetFlow"].append(static_cast<double>(target ? target->GetFlowRate() : 0.0F));
        measurements["Pressure"].append(static_cast<double>(pressure));
        measurements["Temperature"].append(static_cast<double>(temperature));
        measurements["Humidity"].append(static_cast<double>(humidity));
        measurements["Flow"].append(static_cast<double>(
            ConvertFlowToOperationMode(operationMode, point->GetMeanHeadVolumeFlow(), pressure, temperature, humidity)));
    }
    // Without an adjustment the number is 0 and the text "N/A", so readers should go by the text.
    calibration["LastAdjustmentDate"] = static_cast<Json::Int64>(lastAdjustment.value_or(0));
    calibration["LastAdjustmentDateString"] =
        lastAdjustment ? kesto::FormatLocalTime(*lastAdjustment, "%Y-%m-%d") : std::string(kNotAvailable);
    calibration["LastAdjustmentReferenceDeviceSerialNumber"] = lastAdjustmentReferenceSerial.value_or(kNotAvailable);
    // Set outside the loop, which also makes Measurements an object when there are no points.
    measurements["OperationMode"] = ToString(operationMode);
    if (points.empty()) {
        // Sections stay objects even without per-point members.
        anemometer = Json::Value(Json::objectValue);
        reference = Json::Value(Json::objectValue);
    }
}

std::optional<FlowCertificateData> FlowCertificateData::FromJsonString(const std::string& text)
{
    FlowCertificateData certificate;
    // Valid JSON need not be an object; an array, for instance, is turned away here.
    if (!certificate.Parse(text) || !certificate.json_.isObject()) {
        return std::nullopt;
    }
    return certificate;
}

// A certificate that fails the check is still returned, with its user name cleared. Callers must
// ask IsSigned, as a filled optional only says that the text could be read.
std::optional<FlowCertificateData> FlowCertificateData::FromJsonString(const std::string& text,
                                                                       const std::vector<kesto::Binary>& trustedKeys)
{
    auto certificate = FromJsonString(text);
    if (certificate) {
        certificate->CheckDeviceSignature(trustedKeys);
    }
    return certificate;
}

// An element that is not an integer becomes 0 instead of being skipped, so the indexes still match
// the other lists.
std::vector<int> FlowCertificateData::GetIntList(const Json::Value& value, const std::string& section,
                                                 const std::string& key)
{
    return List<int>(value, section, key, [](const Json::Value& v) { return v.isInt() ? v.asInt() : 0; });
}

std::vector<std::string> FlowCertificateData::GetStringList(const Json::Value& value, const std::string& section,
                                                            const std::string& key)
{
    // Numbers read as text give their JSON form.
    return List<std::string>(value, section, key, [](const Json::Value& v) {
        if (v.isString()) {
            return v.asString();
        }
        return v.isNumeric() ? v.asString() : std::string();
    });
}

std::vector<float> FlowCertificateData::GetFloatList(const Json::Value& value, const std::string& section,
                                                     const std::string& key)
{
    return List<float>(value, section, key, [](const Json::Value& v) { return v.isNumeric() ? v.asFloat() : 0.0F; });
}

}  // namespace korvan::gas
