/*
 * Reads the records picked in a FilesToExport from the head controller, one after another, and
 * appends each to the caller's list as a pair of archive file name and JSON value. Adjustments and
 * configuration arrive as structs and pass through a ToJson overload, while certificates already
 * arrive as JSON and are moved in unchanged. A missing ambient adjustment or configuration ends
 * the collection with kErrorAddFile, whereas a missing flow slot or certificate is logged and left
 * out. Nothing is written to disk here.
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/settings/Archiver.h"

// The head's own records in a service dump: its adjustments, its configuration
// and its certificates, each as a JSON file of the archive.
namespace korvan {
namespace {

constexpr char kAmbientAdjustment[] = "ambient_sensor_adjustment.json";
constexpr char kHeadConfiguration[] = "head_config.json";
// The slots asked for run from 0 to 9, so the last possible file is flow_sensor_adjustment_9.json.
constexpr int kFlowSlots = 10;

// Widening a float to double is exact but shows the float's rounding: 0.1f is stored as about
// 0.10000000149. Casting the stored number back to float gives the same value again.
Json::Value Real(float value)
{
    return Json::Value(static_cast<double>(value));
}

// The keys are the format of the archived file and do not follow the member names everywhere:
// t_motor_offset is stored as tmotor_offset. Renaming a member is harmless to readers of the file,
// renaming a key is not.
Json::Value ToJson(const gas::AdjustmentOfAmbientSensorData& data)
{
    // A default Json::Value is null and becomes an object at the first assignment through a string
    // key.
    Json::Value json;
    json["reference_info_blob"] = data.reference_info;
    json["p_offset"] = Real(data.p_offset);
    json["p_gain"] = Real(data.p_gain);
    json["rh_offset"] = Real(data.rh_offset);
    json["rh_gain"] = Real(data.rh_gain);
    json["t_offset"] = Real(data.t_offset);
    json["t_gain"] = Real(data.t_gain);
    json["t1_offset"] = Real(data.t1_offset);
    json["t1_gain"] = Real(data.t1_gain);
    json["t2_offset"] = Real(data.t2_offset);
    json["t2_gain"] = Real(data.t2_gain);
    json["tmotor_offset"] = Real(data.t_motor_offset);
    json["tmotor_gain"] = Real(data.t_motor_gain);
    return json;
}

Json::Value ToJson(const gas::AdjustmentOfFlowSensorsData& data)
{
    Json::Value json;
    // This number comes from the record itself, while the slot in the file name comes from the
    // loop in CollectHeadData.
    json["adjustment_slot"] = data.adjustment_slot;
    json["reference_info_blob"] = data.reference_info;
    // Members assigned without Real keep the JSON type that their own C++ type maps to.
    json["lid_adj"] = data.lid_adj;
    json["reference_mass_flow_adj"] = Real(data.reference_mass_flow_adj);
    json["reference_volume_flow_adj"] = Real(data.reference_volume_flow_adj);
    json["pressure_before_adj"] = Real(data.pressure_before_adj);
    json["temperature_before_adj"] = Real(data.temperature_before_adj);
    json["humidity_before_adj"] = Real(data.humidity_before_adj);
    json["pressure_adj"] = Real(data.pressure_adj);
    json["temperature_adj"] = Real(data.temperature_adj);
    json["humidity_adj"] = Real(data.humidity_adj);
    json["flowsensor1_diff_pressure_adj"] = Real(data.flow_sensor1_diff_pressure_adj);
    json["flowsensor2_diff_pressure_adj"] = Real(data.flow_sensor2_diff_pressure_adj);
    json["rpm_adj"] = data.rpm_adj;
    json["pwm_adj"] = Real(data.pwm_adj);
    json["motor_current_adj"] = Real(data.motor_current_adj);
    json["motor_voltage_adj"] = Real(data.motor_voltage_adj);
    json["motor_temperature_adj"] = Real(data.motor_temperature_adj);
    return json;
}

Json::Value ToJson(const gas::ConfigurationData& data)
{
    Json::Value json;
    json["aggregation_value"] = data.aggregation_value;
    json["flow_threshold"] = data.flow_threshold;
    json["max_temperature"] = Real(data.max_temperature);
    json["min_temperature"] = Real(data.min_temperature);
    json["max_temperature_deviation"] = Real(data.max_temperature_deviation);
    json["max_absolute_pressure"] = Real(data.max_absolute_pressure);
    json["min_absolute_pressure"] = Real(data.min_absolute_pressure);
    json["max_rhumidity"] = Real(data.max_rhumidity);
    json["min_rhumidity"] = Real(data.min_rhumidity);
    // The file has always carried the head's minimum under this key.
    json["max_specified_flow_deviation"] = Real(data.min_specified_flow_deviation);
    json["max_specified_rhumidity"] = Real(data.max_specified_rhumidity);
    json["max_specified_pressure_drop"] = Real(data.max_specified_pressure_drop);
    json["max_specified_temperature"] = Real(data.max_specified_temperature);
    json["min_specified_temperature"] = Real(data.min_specified_temperature);
    json["max_specified_absolute_pressure"] = Real(data.max_specified_absolute_pressure);
    json["min_specified_absolute_pressure"] = Real(data.min_specified_absolute_pressure);
    json["max_rhumidity_deviation"] = Real(data.max_rhumidity_deviation);
    json["max_pressure_deviation"] = Real(data.max_pressure_deviation);
    json["max_volflow_rpm_ratio"] = Real(data.max_volflow_rpm_ratio);
    json["min_volflow_rpm_ratio"] = Real(data.min_volflow_rpm_ratio);
    json["max_startup_diff_pressure"] = Real(data.max_startup_diff_pressure);
    return json;
}

}  // namespace

// Needs headController_ to be set. Pairs are only appended, so after kErrorAddFile the list can
// still hold those gathered before the failure and must not be taken as complete.
kesto::ErrorCode Archiver::CollectHeadData(const FilesToExport& files,
                                           std::vector<std::pair<std::string, Json::Value>>& out)
{
    if (files.ambientSensorAdjustment) {
        const auto adjustment = headController_->GetAdjustmentOfAmbientSensor();
        if (!adjustment) {
            LOG(ERROR) << "Failed to get ambient sensor adjustment data";
            // Returning here means that the flow slots, the configuration and the certificates are
            // not asked for either.
            return kErrorAddFile;
        }
        out.emplace_back(kAmbientAdjustment, ToJson(*adjustment));
    }
    if (files.flowSensorAdjustments) {
        // A slot never ends the dump: a head without some adjustments is normal.
        for (int slot = 0; slot < kFlowSlots; ++slot) {
            const auto adjustment = headController_->GetAdjustmentOfFlowSensors(slot);
            if (!adjustment) {
                LOG(ERROR) << "Failed to get flow sensor adjustment data of slot " << slot;
                LOG(INFO) << "Could confirm head error: " << headController_->ConfirmHeadError();
                continue;
            }
            // The name carries the slot, not a running count: if only slot 3 is missing, the files
            // are numbered 0 to 2 and 4 to 9.
            out.emplace_back("flow_sensor_adjustment_" + std::to_string(slot) + ".json", ToJson(*adjustment));
        }
    }
    if (files.headConfiguration) {
        const auto configuration = headController_->GetConfiguration();
        if (!configuration) {
            LOG(ERROR) << "Failed to get head configuration data";
            return kErrorAddFile;
        }
        out.emplace_back(kHeadConfiguration, ToJson(*configuration));
    }
    // One row per certificate, so that all share the loop below. The getters fit one pointer type
    // because they take no arguments and return the same optional.
    struct Certificate {
        bool wanted;
        std::optional<Json::Value> (gas::ISimpleHeadController::*get)();
        const char* name;
        const char* missing;
    };
    // The values in a row follow the field order of Certificate, and the row order is the order in
    // which the certificates are read and appended.
    const Certificate certificates[] = {
        {files.flowCertificateAsFound, &gas::ISimpleHeadController::GetFlowCertificateAsFound,
         "as_found_flow_calibration.json", "Could not find as found flow certificate data"},
        {files.flowCertificateAsLeft, &gas::ISimpleHeadController::GetFlowCertificateAsLeft,
         "as_left_flow_calibration.json", "Could not find as left flow certificate data"},
        {files.timeCertificateAsFound, &gas::ISimpleHeadController::GetTimeCertificateAsFound,
         "as_found_time_calibration.json", "Could not find as found time certificate data"},
        {files.timeCertificateAsLeft, &gas::ISimpleHeadController::GetTimeCertificateAsLeft,
         "as_left_time_calibration.json", "Could not find as left time certificate data"},
    };
    for (const Certificate& certificate : certificates) {
        // Tested before the getter runs, so the head is not asked for a certificate nobody
        // selected.
        if (!certificate.wanted) {
            continue;
        }
        // The outer parentheses are needed because a call binds tighter than .*, and
        // headController_ is dereferenced first to give .* an object.
        auto json = ((*headController_).*certificate.get)();
        // Only an empty optional counts as missing; one that holds a JSON null would still be
        // added.
        if (!json) {
            LOG(INFO) << certificate.missing;
            continue;
        }
        out.emplace_back(certificate.name, std::move(*json));
    }
    // Also reached with nothing appended, for example when only the flow adjustments are selected
    // and all ten slots are empty.
    return kesto::kNoError;
}

}  // namespace korvan
