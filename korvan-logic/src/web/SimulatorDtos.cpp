/*
 * Defines the field tables for the anemometer and simulator data types. Each Describe returns a
 * reference to a constant schema that joins a type name with its list of fields. The schemas live
 * for the whole run and hold no measured values, so calls neither depend on nor affect one
 * another.
 */
#include "korvan-logic/web/Dtos.h"

#include "web/DtoFields.h"

// The anemometer and the simulated instrument.
namespace korvan::web {

// The only table in this group that uses the not-null form; the ones below use the plain form
// throughout.
const dto::Schema& AnemometerConnected::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(AnemometerConnected, connected),
    };
    static constexpr dto::Schema schema{"AnemometerConnected", fields};
    return schema;
}

const dto::Schema& AnemometerSettings::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerSettings, enable),
    };
    static constexpr dto::Schema schema{"AnemometerSettings", fields};
    return schema;
}

const dto::Schema& InstrumentMode::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(InstrumentMode, simulation),
    };
    static constexpr dto::Schema schema{"InstrumentMode", fields};
    return schema;
}

// FlowValues also lists pressure and temperature, but as its own entries, so a field added here
// does not appear there.
const dto::Schema& AmbientConditions::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AmbientConditions, pressure),
        FIELD(AmbientConditions, temperature),
        FIELD(AmbientConditions, relativeHumidity),
    };
    static constexpr dto::Schema schema{"AmbientConditions", fields};
    return schema;
}

// The entries keep the spelling of the members, manifac_date included. Changing one here alone
// changes the name handed to the macro and no longer fits the member it stands for.
const dto::Schema& AnemometerDeviceInfo::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerDeviceInfo, hw_version),
        FIELD(AnemometerDeviceInfo, fw_version),
        FIELD(AnemometerDeviceInfo, pcb_version),
        FIELD(AnemometerDeviceInfo, reg_serial),
        FIELD(AnemometerDeviceInfo, pcb_serial),
        FIELD(AnemometerDeviceInfo, calib_interval),
        FIELD(AnemometerDeviceInfo, manifac_date),
        FIELD(AnemometerDeviceInfo, reg_date),
        FIELD(AnemometerDeviceInfo, calib_date),
        FIELD(AnemometerDeviceInfo, runtime),
        FIELD(AnemometerDeviceInfo, impdamp_limit),
    };
    static constexpr dto::Schema schema{"AnemometerDeviceInfo", fields};
    return schema;
}

// These three entries appear under the same names in SimulatorValues. The two lists are written
// out separately, so a change meant for both has to be made twice.
const dto::Schema& AnemometerValues::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(AnemometerValues, ambient_conditions),
        FIELD(AnemometerValues, standardVolumeFlow),
        FIELD(AnemometerValues, volumeFlow),
    };
    static constexpr dto::Schema schema{"AnemometerValues", fields};
    return schema;
}

const dto::Schema& FlowValues::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(FlowValues, pressure),
        FIELD(FlowValues, temperature),
        FIELD(FlowValues, massFlow),
    };
    static constexpr dto::Schema schema{"FlowValues", fields};
    return schema;
}

const dto::Schema& HeadException::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(HeadException, exception_type),
        FIELD(HeadException, message),
    };
    static constexpr dto::Schema schema{"HeadException", fields};
    return schema;
}

// flow1 and flow2 are separate entries rather than a list, so a further flow would need its own
// line. Only ambient_conditions is written with an underscore; the other names here are not.
const dto::Schema& SimulatorValues::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SimulatorValues, ambient_conditions),
        FIELD(SimulatorValues, flow1),
        FIELD(SimulatorValues, flow2),
        FIELD(SimulatorValues, meanMassFlow),
        FIELD(SimulatorValues, standardVolumeFlow),
        FIELD(SimulatorValues, volumeFlow),
        FIELD(SimulatorValues, motorVoltage),
        FIELD(SimulatorValues, motorCurrent),
        FIELD(SimulatorValues, rpm),
        FIELD(SimulatorValues, pwm),
        FIELD(SimulatorValues, anemometer),
    };
    static constexpr dto::Schema schema{"SimulatorValues", fields};
    return schema;
}

}  // namespace korvan::web
