/*
 * Reads values from the head while the caller waits and returns them as optionals, where empty
 * stands for both a refused and a failed read. The getters first check the head's state, and many
 * also that no asynchronous job is running, before they ask commands_. Flow, volume and progress
 * build on GetCurrentMeasurementValues and pick the fields that fit samplingParam_.operation_mode,
 * which StartHead sets along with the target volume and flow rate.
 */
#include "korvan-logic/gas/SimpleHeadController.h"

#include "gas/SimpleHeadControllerCodes.h"
#include "kesto-utils/Conversions.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/gas/HeadMessages.h"

namespace korvan::gas {

// A refusal returns empty without a row; a read that the head failed to answer also leaves a
// warning in the trail.
std::optional<CurrentMeasurementValues> SimpleHeadController::GetCurrentMeasurementValues()
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    auto values = commands_->GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get current measurement values from head");
    }
    return values;
}

std::optional<CurrentMeasurementValues> SimpleHeadController::GetCurrentMeasurementValuesIfHeadReady()
{
    return IsHeadReadyForMeasurement() ? GetCurrentMeasurementValues() : std::nullopt;
}

// Asks commands_ directly and does not test for a running job, so it also reads during one. The
// three outputs are written together on success and keep their values on false.
bool SimpleHeadController::GetAmbientConditions(float& pressure, float& temperature, float& humidity)
{
    if (IsHeadInErrorOrUnavailable()) {
        return false;
    }
    const auto values = commands_->GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get ambient conditions from head");
        return false;
    }
    pressure = values->ambient_pressure;
    temperature = values->ambient_temperature;
    humidity = values->ambient_humidity;
    return true;
}

bool SimpleHeadController::GetAmbientConditionsIfHeadReady(float& pressure, float& temperature, float& humidity)
{
    return IsHeadReadyForMeasurement() && GetAmbientConditions(pressure, temperature, humidity);
}

std::optional<float> SimpleHeadController::GetCurrentFlow()
{
    const auto values = GetCurrentMeasurementValues();
    if (!values) {
        // After a failed read this is the second warning, following the one from
        // GetCurrentMeasurementValues; after a refusal it is the only one.
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get current flow fom head");
        return std::nullopt;
    }
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM:
        return values->standard_volume_flow;
    case Head::OperationMode::kLPM:
        return values->volume_flow;
    case Head::OperationMode::kNLPM:
        return values->mass_flow_mean;
    case Head::OperationMode::kRPML:
        return values->rpm_volume_flow;
    }
    // Reached when the mode holds a number outside the four enumerators.
    return std::nullopt;
}

std::optional<float> SimpleHeadController::GetIntegratedVolume()
{
    const auto values = GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get integrated volume from head");
        return std::nullopt;
    }
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM:
        return values->integration_standard_liter;
    case Head::OperationMode::kNLPM:
        return values->integration_norm_liter;
    // Both modes count plain litres, although GetCurrentFlow reads their flow from different
    // fields.
    case Head::OperationMode::kLPM:
    case Head::OperationMode::kRPML:
        return values->integration_liter;
    }
    return std::nullopt;
}

// Yields just time_since_startup out of the raw values. A failed read writes no row, and the gate
// tests availability alone, not the head's error state.
std::optional<std::uint32_t> SimpleHeadController::GetRawValues()
{
    if (IsHeadUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    const auto values = commands_->GetRawValues();
    return values ? std::optional<std::uint32_t>(values->time_since_startup) : std::nullopt;
}

std::optional<AdjustmentOfAmbientSensorData> SimpleHeadController::GetAdjustmentOfAmbientSensor()
{
    if (IsHeadUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    auto data = commands_->GetAdjustmentOfAmbientSensor();
    if (!data) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get adjustment data of ambient sensors from head");
    }
    return data;
}

std::optional<AdjustmentOfFlowSensorsData> SimpleHeadController::GetAdjustmentOfFlowSensors(int adjustmentSlot)
{
    if (IsHeadUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    // The slot has to be selected first, since the read that follows takes no slot of its own.
    commands_->SetAdjustmentSlot({adjustmentSlot});
    auto data = commands_->GetAdjustmentOfFlowSensors();
    if (!data) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get adjustment data of flow sensors from head");
    }
    return data;
}

// Can be read while a job runs, as only the head's availability is tested.
std::optional<ConfigurationData> SimpleHeadController::GetConfiguration()
{
    if (IsHeadUnavailable()) {
        return std::nullopt;
    }
    auto data = commands_->GetConfiguration();
    if (!data) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get configuration from head");
    }
    return data;
}

// Estimates the time left and stores elapsed plus remaining in countDown->total. Every return with
// an error comes before that assignment, so total keeps its value. countDown must not be null, as
// it is dereferenced unchecked.
kesto::ErrorCode SimpleHeadController::GetProgress(std::shared_ptr<kesto::CountDown> countDown)
{
    const auto values = GetCurrentMeasurementValues();
    if (!values) {
        LOG(TRACE) << "Failed to get measurement from head";
        return HeadCode(kHeadCommunicationFailed);
    }
    float volume = 0;
    // The flow rate asked for is the basis, except in kRPML, where the measured volume_flow
    // replaces it.
    float flow = static_cast<float>(samplingParam_.flow_rate);
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM:
        volume = values->integration_standard_liter;
        break;
    case Head::OperationMode::kLPM:
        volume = values->integration_liter;
        break;
    case Head::OperationMode::kNLPM:
        volume = values->integration_norm_liter;
        break;
    case Head::OperationMode::kRPML:
        volume = values->integration_liter;
        flow = values->volume_flow;
        break;
    default:
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Invalid operation mode is configured");
        return HeadCode(kHeadCommunicationFailed);
    }
    // Without flow the remaining time means nothing; the count-down keeps its value.
    if (!(flow > 0)) {
        // Zero, negative and NaN flows all end here, because the test is written as "not greater
        // than 0"; the division below would otherwise give no usable time.
        LOG(WARNING) << "No flow to estimate the remaining sampling time from";
        return HeadCode(kHeadCommunicationFailed);
    }
    const auto now = kesto::SystemTime::GetMonotonicClock();
    // A start of 0 means that the count-down has not begun, so no time has elapsed.
    const kesto::Duration elapsed =
        countDown->start == 0 ? kesto::Duration(0) : kesto::ToDuration(static_cast<float>(now - countDown->start));
    // Litres divided by litres per minute give minutes, hence the factor 60. With 40 of 100 litres
    // at 100 l/min this is 60 * 60 / 100 = 36 s. Past the target it turns negative: 105 litres
    // give -3 s.
    const kesto::Duration remaining =
        kesto::ToDuration((static_cast<float>(samplingParam_.target_volume) - volume) * 60.0F / flow);
    countDown->total = elapsed + remaining;
    const auto left = countDown->total - elapsed;
    // Only the logged text is held at zero; total keeps a negative remainder.
    LOG(TRACE) << "Remaining duration" << kesto::FormatDurationMinutesSeconds(left.count() > 0 ? left : kesto::Duration(0));
    return HeadCode(0);
}

}  // namespace korvan::gas
