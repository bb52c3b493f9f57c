/*
 * Plain value records carry data between callers and the head's FlatBuffers messages: the
 * Create... functions in HeadMessages.h turn request records into buffers, and the Read...
 * functions there fill records from an answer's table. Device information, configuration and the
 * two adjustment records go both ways, so what was read can be altered and sent back. Nothing here
 * checks a range or a unit. Numbers start at 0 and texts empty, so a field nobody filled looks the
 * same as a real zero. The records are aggregates: reordering members shifts the values of any
 * positional initialiser, often without an error because neighbours share a type.
 */
#pragma once

#include <cstdint>
#include <string>

#include "korvan-logic/gas/Exception.h"

namespace Head {
// The fixed underlying type makes the enumeration complete here, so records can hold it by value
// without the generated schema. It must match the type in the generated header, or a source
// including both does not compile.
enum class OperationMode : std::uint8_t;
enum class CertificateType : std::uint8_t;
}  // namespace Head

namespace korvan::gas {

// The records the head's commands take and give. Widths are the instrument's;
// the wire fields can be narrower (builders truncate, readers extend).

struct RawValuesData {
    std::uint32_t time_since_startup = 0;
    float ambient_pressure_raw = 0;
    float ambient_humidity_raw = 0;
    float ambient_temperature_raw = 0;
    float flow_sensor1_temperature_raw = 0;
    float flow_sensor2_temperature_raw = 0;
    float flow_sensor1_diff_pressure_raw = 0;
    float flow_sensor2_diff_pressure_raw = 0;
    std::uint32_t rpm_raw = 0;
    float pwm_raw = 0;
    float motor_current_raw = 0;
    float motor_voltage_raw = 0;
    float motor_temperature_raw = 0;
};

struct StartSamplingParam {
    Head::OperationMode operation_mode{};
    // A fractional rate loses its fraction on conversion: 2.5 is stored as 2.
    std::uint32_t flow_rate = 0;  // whole units of the calibration point's flow rate
    std::uint32_t target_volume = 0;
    std::int32_t adjustment_slot = 0;
};

struct StopSamplingData {
    float integration_norm_liter = 0;
    float integration_standard_liter = 0;
    float integration_liter = 0;
};

// The set message is built from a whole record, so to change one field start from the record that
// was read; a fresh one hands over empty texts and hardware version 0.
struct HeadInformationData {
    std::string unique_id;
    std::string second_id;  // kept and written back unchanged
    std::string pcb_id;
    std::uint32_t hw_version = 0;
    std::string fw_version;
    std::string manufacturing_date;
    std::string blower_id;
};

// In a default record each maximum equals its minimum, 0, so it describes no usable range until
// filled.
struct ConfigurationData {
    std::uint32_t aggregation_value = 0;
    std::uint32_t flow_threshold = 0;
    float max_temperature = 0;
    float min_temperature = 0;
    float max_temperature_deviation = 0;
    float max_absolute_pressure = 0;
    float min_absolute_pressure = 0;
    float max_rhumidity = 0;
    float min_rhumidity = 0;
    float min_specified_flow_deviation = 0;
    float max_specified_rhumidity = 0;
    float max_specified_pressure_drop = 0;
    float max_specified_temperature = 0;
    float min_specified_temperature = 0;
    float max_specified_absolute_pressure = 0;
    float min_specified_absolute_pressure = 0;
    float max_rhumidity_deviation = 0;
    float max_pressure_deviation = 0;
    float max_volflow_rpm_ratio = 0;
    float min_volflow_rpm_ratio = 0;
    float max_startup_diff_pressure = 0;
};

// Gains start at 0, not 1, so a default record is not a neutral adjustment.
struct AdjustmentOfAmbientSensorData {
    std::string reference_info;
    float p_offset = 0;
    float p_gain = 0;
    float rh_offset = 0;
    float rh_gain = 0;
    float t_offset = 0;
    float t_gain = 0;
    float t1_offset = 0;
    float t1_gain = 0;
    float t2_offset = 0;
    float t2_gain = 0;
    float t_motor_offset = 0;
    float t_motor_gain = 0;
};

struct CurrentMeasurementValues {
    std::int32_t adjustment_slot = 0;
    std::uint32_t time_since_startup = 0;
    float ambient_pressure = 0;
    float pressure_deviation = 0;
    float ambient_humidity = 0;
    float humidity_deviation = 0;
    float ambient_temperature = 0;
    float flow_sensor1_temperature = 0;
    float flow_sensor2_temperature = 0;
    float flow_sensor1_diff_pressure = 0;
    float flow_sensor2_diff_pressure = 0;
    float air_density = 0;
    float mass_flow1 = 0;
    float mass_flow2 = 0;
    float mass_flow_mean = 0;
    float mass_flow_stddev = 0;
    float standard_volume_flow = 0;
    float volume_flow = 0;
    float rpm_volume_flow = 0;
    float integration_norm_liter = 0;
    float integration_standard_liter = 0;
    float integration_liter = 0;
    // Unsigned, so a falling speed wraps when subtracted: 1000 - 1200 gives 4294967096. Convert to
    // a signed type first.
    std::uint32_t rpm = 0;
    float pwm = 0;
    float motor_current = 0;
    float motor_voltage = 0;
    float motor_temperature = 0;
};

struct AdjustmentOfFlowSensorsData {
    std::int32_t adjustment_slot = 0;
    std::string reference_info;
    std::string lid_adj;
    float reference_mass_flow_adj = 0;
    float reference_volume_flow_adj = 0;
    float pressure_before_adj = 0;
    float temperature_before_adj = 0;
    float humidity_before_adj = 0;
    float pressure_adj = 0;
    float temperature_adj = 0;
    float humidity_adj = 0;
    float flow_sensor1_diff_pressure_adj = 0;
    float flow_sensor2_diff_pressure_adj = 0;
    std::uint32_t rpm_adj = 0;
    float pwm_adj = 0;
    float motor_current_adj = 0;
    float motor_voltage_adj = 0;
    float motor_temperature_adj = 0;
};

struct SealBreakDateData {
    // For example, 86400 is 1970-01-02 00:00 UTC; the default 0 is itself a valid date, not a mark
    // for "unset".
    std::int64_t date = 0;  // seconds since 1970 UTC
};

// A whole certificate text (the JSON form of a flow or time certificate).
struct Certificate {
    Head::CertificateType type{};
    // Sent in pieces by CreateSetCertificateMessage: 2500 characters with length 1000 need offsets
    // 0, 1000 and 2000, the last carrying 500.
    std::string blob;
};

// The read offset is a separate argument of CreateGetCertificateMessage, so one record serves for
// every piece.
struct CertificateParam {
    Head::CertificateType type{};
};

struct StartBlowerParam {
    // Check the range before building the message: if the wire field had 16 bits, 70000 would go
    // out as 4464.
    std::uint32_t rpm = 0;
};

// Same layout as StartBlowerParam but a distinct type, so the compiler rejects one passed for the
// other and ToString picks the right overload.
struct UpdateBlowerSpeedParam {
    std::uint32_t rpm = 0;
};

struct AdjustmentSlotParam {
    std::int32_t adjustment_slot = 0;
};

// Multi-line log texts: a heading line, then one "Label: value" line per field.
std::string ToString(const RawValuesData& data);
std::string ToString(const StartSamplingParam& data);
std::string ToString(const StopSamplingData& data);
std::string ToString(const HeadInformationData& data);
std::string ToString(const ConfigurationData& data);
std::string ToString(const AdjustmentOfAmbientSensorData& data);
std::string ToString(const CurrentMeasurementValues& data);
std::string ToString(const AdjustmentOfFlowSensorsData& data);
std::string ToString(const SealBreakDateData& data);
std::string ToString(const Certificate& data);
std::string ToString(const CertificateParam& data);
std::string ToString(const StartBlowerParam& data);
std::string ToString(const UpdateBlowerSpeedParam& data);
std::string ToString(const AdjustmentSlotParam& data);

}  // namespace korvan::gas
