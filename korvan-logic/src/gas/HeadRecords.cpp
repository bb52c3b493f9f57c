/*
 * Turns the head's records into readable text, one labelled value per line under a heading. Apart
 * from the exception text, which is put together by hand, each ToString starts a temporary Text,
 * chains Add calls in the order the lines should appear and ends with Take, which hands over the
 * string. Numbers are formatted first and then go through the string form of Add, so the line
 * layout is decided in one place. The tests compare some of these texts literally, so labels and
 * order can't be changed freely.
 */
#include "korvan-logic/gas/HeadRecords.h"

#include <cstdio>
#include <type_traits>

#include "head_generated.h"

namespace korvan::gas {
namespace {

// Builds the "Label: value\n" lines of a record text.
class Text {
public:
    explicit Text(const char* heading) : text_(heading) { text_ += ":\n"; }

    // The other two overloads end up here. The value is added as it is, so a line break inside it
    // also appears in the result. Returning the object lets calls be chained on a temporary.
    Text& Add(const char* label, const std::string& value)
    {
        text_ += label;
        text_ += ": ";
        text_ += value;
        text_ += '\n';
        return *this;
    }
    // Writes six decimals and never an exponent, so 12.5 becomes 12.500000 and small differences
    // beyond the sixth decimal are lost.
    Text& Add(const char* label, float value)
    {
        // The largest float needs 39 digits before the point; with sign, point, six decimals and
        // the terminator that makes 48 characters, so 64 are enough.
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
        return Add(label, std::string(buffer));
    }
    // The constraint keeps floats out of this overload and also scoped enums, which is why callers
    // cast an enum to unsigned first.
    template <class T>
        requires std::is_integral_v<T>
    Text& Add(const char* label, T value)
    {
        // to_string has no overload for one-byte types, so they are promoted to int and printed as
        // a number, not as a character.
        return Add(label, std::to_string(value));
    }

    // Moves the text out without a copy. It has to be the last call in a chain, as the object's
    // own text is unspecified afterwards.
    std::string Take() { return std::move(text_); }

private:
    std::string text_;
};

}  // namespace

// A type or state without a name leaves its line in place with nothing after the label, so the
// message is still reported when the head sends an unknown code.
std::string ToString(const Exception& exception)
{
    std::string text = "Exception:\n";
    // The function is optional, and its line is left out completely when there is none.
    if (exception.function) {
        text += "Function: ";
        text += Head::EnumNameFunction(*exception.function);
        text += '\n';
    }
    text += "Head State: ";
    text += Head::EnumNameDeviceState(exception.state);
    text += "\nType: ";
    text += Head::EnumNameExceptionType(exception.type);
    text += "\nMessage: ";
    text += exception.message;
    text += '\n';
    return text;
}

std::string ToString(const RawValuesData& d)
{
    // The temporary Text lives until the end of the full expression, so the references returned by
    // Add stay valid up to Take, which returns an independent string.
    return Text("RawValuesData")
        .Add("Time since startup", d.time_since_startup)
        .Add("Ambient pressure raw", d.ambient_pressure_raw)
        .Add("Ambient humidity raw", d.ambient_humidity_raw)
        .Add("Ambient temperature raw", d.ambient_temperature_raw)
        .Add("Flow sensor 1 temperature raw", d.flow_sensor1_temperature_raw)
        .Add("Flow sensor 2 temperature raw", d.flow_sensor2_temperature_raw)
        .Add("Flow sensor 1 diff pressure raw", d.flow_sensor1_diff_pressure_raw)
        .Add("Flow sensor 2 diff pressure raw", d.flow_sensor2_diff_pressure_raw)
        .Add("RPM raw", d.rpm_raw)
        .Add("PWM raw", d.pwm_raw)
        .Add("Motor current raw", d.motor_current_raw)
        .Add("Motor voltage raw", d.motor_voltage_raw)
        .Add("Motor temperature raw", d.motor_temperature_raw)
        .Take();
}

// The operation mode is printed as its number and not its name, so kNLPM appears as 2.
std::string ToString(const StartSamplingParam& d)
{
    return Text("StartSamplingParam")
        .Add("Operation mode", static_cast<unsigned>(d.operation_mode))
        .Add("Flow rate", d.flow_rate)
        .Add("Target volume", d.target_volume)
        .Add("Adjustment slot", d.adjustment_slot)
        .Take();
}

std::string ToString(const StopSamplingData& d)
{
    return Text("StopSamplingData")
        .Add("Integration norm liter", d.integration_norm_liter)
        .Add("Integration standard liter", d.integration_standard_liter)
        .Add("Integration liter", d.integration_liter)
        .Take();
}

// The heading follows the name of the wire table and not that of the record. second_id is not
// printed, so two records that differ only there give the same text.
std::string ToString(const HeadInformationData& d)
{
    return Text("DeviceInformationData")
        .Add("Unique ID", d.unique_id)
        .Add("PCB ID", d.pcb_id)
        .Add("HW version", d.hw_version)
        .Add("Fw version", d.fw_version)
        .Add("Manufacturing date", d.manufacturing_date)
        .Add("Blower ID", d.blower_id)
        .Take();
}

// The lines follow the order used by ReadConfiguration, which makes it easy to compare the two
// lists when a limit is added. A field missing here would also escape the round-trip test, which
// compares these texts.
std::string ToString(const ConfigurationData& d)
{
    return Text("ConfigurationData")
        .Add("Aggregation value", d.aggregation_value)
        .Add("Flow threshold", d.flow_threshold)
        .Add("Max temperature", d.max_temperature)
        .Add("Min temperature", d.min_temperature)
        .Add("Max temperature deviation", d.max_temperature_deviation)
        .Add("Max absolute pressure", d.max_absolute_pressure)
        .Add("Min absolute pressure", d.min_absolute_pressure)
        .Add("Max rhumidity", d.max_rhumidity)
        .Add("Min rhumidity", d.min_rhumidity)
        .Add("Min specified flow deviation", d.min_specified_flow_deviation)
        .Add("Max specified rhumidity", d.max_specified_rhumidity)
        .Add("Max specified pressure drop", d.max_specified_pressure_drop)
        .Add("Max specified temperature", d.max_specified_temperature)
        .Add("Min specified temperature", d.min_specified_temperature)
        .Add("Max specified absolute pressure", d.max_specified_absolute_pressure)
        .Add("Min specified absolute pressure", d.min_specified_absolute_pressure)
        .Add("Max rhumidity deviation", d.max_rhumidity_deviation)
        .Add("Max pressure deviation", d.max_pressure_deviation)
        .Add("Max volflow rpm ratio", d.max_volflow_rpm_ratio)
        .Add("Min volflow rpm ratio", d.min_volflow_rpm_ratio)
        .Add("Max startup diff pressure", d.max_startup_diff_pressure)
        .Take();
}

// The reference text is printed in full, whatever its length, ahead of the offset and gain pairs.
std::string ToString(const AdjustmentOfAmbientSensorData& d)
{
    return Text("AdjustmentOfAmbientSensorData")
        .Add("Reference info blob", d.reference_info)
        .Add("P offset", d.p_offset)
        .Add("P gain", d.p_gain)
        .Add("RH offset", d.rh_offset)
        .Add("RH gain", d.rh_gain)
        .Add("T offset", d.t_offset)
        .Add("T gain", d.t_gain)
        .Add("T1 offset", d.t1_offset)
        .Add("T1 gain", d.t1_gain)
        .Add("T2 offset", d.t2_offset)
        .Add("T2 gain", d.t2_gain)
        .Add("T motor offset", d.t_motor_offset)
        .Add("T motor gain", d.t_motor_gain)
        .Take();
}

// Integers and floats are mixed here; the member's type alone picks the Add overload, so changing
// a member from float to an integer type also drops its decimals from the text.
std::string ToString(const CurrentMeasurementValues& d)
{
    return Text("CurrentMeasurementValues")
        .Add("Adjustment slot", d.adjustment_slot)
        .Add("Time since startup", d.time_since_startup)
        .Add("Ambient pressure", d.ambient_pressure)
        .Add("Pressure deviation", d.pressure_deviation)
        .Add("Ambient humidity", d.ambient_humidity)
        .Add("Humidity deviation", d.humidity_deviation)
        .Add("Ambient temperature", d.ambient_temperature)
        .Add("Flow sensor 1 temperature", d.flow_sensor1_temperature)
        .Add("Flow sensor 2 temperature", d.flow_sensor2_temperature)
        .Add("Flow sensor 1 diff pressure", d.flow_sensor1_diff_pressure)
        .Add("Flow sensor 2 diff pressure", d.flow_sensor2_diff_pressure)
        .Add("Air density", d.air_density)
        .Add("Mass flow 1", d.mass_flow1)
        .Add("Mass flow 2", d.mass_flow2)
        .Add("Mass flow mean", d.mass_flow_mean)
        .Add("Mass flow stddev", d.mass_flow_stddev)
        .Add("Standard volume flow", d.standard_volume_flow)
        .Add("Volume flow", d.volume_flow)
        .Add("RPM volume flow", d.rpm_volume_flow)
        .Add("Integration norm liter", d.integration_norm_liter)
        .Add("Integration standard liter", d.integration_standard_liter)
        .Add("Integration liter", d.integration_liter)
        .Add("RPM", d.rpm)
        .Add("PWM", d.pwm)
        .Add("Motor current", d.motor_current)
        .Add("Motor voltage", d.motor_voltage)
        .Add("Motor temperature", d.motor_temperature)
        .Take();
}

// The round-trip test for flow sensor adjustments compares this text, so each member has to keep
// its own line for an error in it to be noticed.
std::string ToString(const AdjustmentOfFlowSensorsData& d)
{
    return Text("AdjustmentOfFlowSensorsData")
        .Add("Adjustment slot", d.adjustment_slot)
        .Add("Reference info blob", d.reference_info)
        .Add("Lid adj", d.lid_adj)
        .Add("Reference mass flow adj", d.reference_mass_flow_adj)
        .Add("Reference volume flow adj", d.reference_volume_flow_adj)
        .Add("Pressure before adj", d.pressure_before_adj)
        .Add("Temperature before adj", d.temperature_before_adj)
        .Add("Humidity before adj", d.humidity_before_adj)
        .Add("Pressure adj", d.pressure_adj)
        .Add("Temperature adj", d.temperature_adj)
        .Add("Humidity adj", d.humidity_adj)
        .Add("Flow sensor 1 diff pressure adj", d.flow_sensor1_diff_pressure_adj)
        .Add("Flow sensor 2 diff pressure adj", d.flow_sensor2_diff_pressure_adj)
        .Add("RPM adj", d.rpm_adj)
        .Add("PWM adj", d.pwm_adj)
        .Add("Motor current adj", d.motor_current_adj)
        .Add("Motor voltage adj", d.motor_voltage_adj)
        .Add("Motor temperature adj", d.motor_temperature_adj)
        .Take();
}

// The date is written as the stored number with its sign, without conversion to a calendar date;
// -5 gives "Date: -5".
std::string ToString(const SealBreakDateData& d)
{
    return Text("SealBreakDateData").Add("Date", d.date).Take();
}

// The heading differs from the record's name, which matters when searching logs or comparing
// texts. The type is printed as a number and the blob in full, so the result grows with the
// certificate.
std::string ToString(const Certificate& d)
{
    return Text("CalibrationValues")
        .Add("Certificate type", static_cast<unsigned>(d.type))
        .Add("Blob", d.blob)
        .Take();
}

// Describes a request for a certificate, so there is a type but no blob; the Param ending in the
// heading tells it apart from the text of a Certificate.
std::string ToString(const CertificateParam& d)
{
    return Text("CalibrationValuesParam").Add("Certificate type", static_cast<unsigned>(d.type)).Take();
}

std::string ToString(const StartBlowerParam& d)
{
    return Text("StartBlowerParam").Add("RPM", d.rpm).Take();
}

// The body matches that of StartBlowerParam, so the heading is the only thing that separates the
// two in text.
std::string ToString(const UpdateBlowerSpeedParam& d)
{
    return Text("UpdateBlowerSpeedParam").Add("RPM", d.rpm).Take();
}

// Negative slots keep their sign, so a slot of -1 is printed as -1.
std::string ToString(const AdjustmentSlotParam& d)
{
    return Text("AdjustmentSlotParam").Add("Adjustment slot", d.adjustment_slot).Take();
}

}  // namespace korvan::gas
