/*
 * Defines the field tables for the service data types. Each Describe lists the members in a
 * constant array, ties that array to the type's name in a schema and returns a reference to it.
 * Nothing here depends on an object's values, and no call changes anything.
 */
#include "korvan-logic/web/Dtos.h"

#include "web/DtoFields.h"

// The service program and the archives: components, blower, self-tests, battery, Wi-Fi, dumps and restores.
namespace korvan::web {

const dto::Schema& DeviceInfo::Describe()
{
    // The array takes its length from its entries, so a new field needs one more line and no count
    // to adjust.
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(DeviceInfo, serialNumber),
    };
    // Static storage keeps the returned reference valid after the call, and each call returns the
    // same object. Being constexpr, it is ready before any code runs, so the order of start-up
    // does not matter.
    static constexpr dto::Schema schema{"DeviceInfo", fields};
    return schema;
}

const dto::Schema& ComponentName::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(ComponentName, name),
    };
    static constexpr dto::Schema schema{"ComponentName", fields};
    return schema;
}

const dto::Schema& StartBlowerData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(StartBlowerData, rpm),
    };
    static constexpr dto::Schema schema{"StartBlowerData", fields};
    return schema;
}

const dto::Schema& PrepareCheckSignatureDto::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(PrepareCheckSignatureDto, fileName),
    };
    static constexpr dto::Schema schema{"PrepareCheckSignatureDto", fields};
    return schema;
}

const dto::Schema& SignatureCheckResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SignatureCheckResult, result),
    };
    static constexpr dto::Schema schema{"SignatureCheckResult", fields};
    return schema;
}

// This type has a status entry, unlike the two check results around it, which have result.
const dto::Schema& ServiceDumpProgress::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ServiceDumpProgress, status),
    };
    static constexpr dto::Schema schema{"ServiceDumpProgress", fields};
    return schema;
}

const dto::Schema& RestoreCheckResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(RestoreCheckResult, result),
    };
    static constexpr dto::Schema schema{"RestoreCheckResult", fields};
    return schema;
}

// Both entries use the not-null form, while Component lists the same two names with the plain one.
// The tables are independent, so a change to one does not reach the other.
const dto::Schema& ComponentSerialNumber::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(ComponentSerialNumber, name),
        FIELD_NOT_NULL(ComponentSerialNumber, serialNumber),
    };
    static constexpr dto::Schema schema{"ComponentSerialNumber", fields};
    return schema;
}

// The ssid here is declared not-null together with the passphrase; the ssid in WifiInfoData uses
// the plain form.
const dto::Schema& WifiData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD_NOT_NULL(WifiData, ssid),
        FIELD_NOT_NULL(WifiData, passphrase),
    };
    static constexpr dto::Schema schema{"WifiData", fields};
    return schema;
}

const dto::Schema& SelfTestResult::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SelfTestResult, passed),
        FIELD(SelfTestResult, data),
    };
    static constexpr dto::Schema schema{"SelfTestResult", fields};
    return schema;
}

// The table has the single entry tests; the entries passed and data belong to the separate schema
// of SelfTestResult.
const dto::Schema& SelfTestResults::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(SelfTestResults, tests),
    };
    static constexpr dto::Schema schema{"SelfTestResults", fields};
    return schema;
}

const dto::Schema& Component::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Component, name),
        FIELD(Component, serialNumber),
        FIELD(Component, usageSeconds),
    };
    static constexpr dto::Schema schema{"Component", fields};
    return schema;
}

const dto::Schema& Components::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Components, components),
    };
    static constexpr dto::Schema schema{"Components", fields};
    return schema;
}

// The last two entries are spelled with underscores, unlike usageSeconds or serialNumber above.
// The spelling is what the macro receives, so it should not be evened out here alone.
const dto::Schema& BatteryData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(BatteryData, voltage),
        FIELD(BatteryData, current),
        FIELD(BatteryData, temperature),
        FIELD(BatteryData, charge),
        FIELD(BatteryData, battery_health),
        FIELD(BatteryData, critical_battery_health),
    };
    static constexpr dto::Schema schema{"BatteryData", fields};
    return schema;
}

const dto::Schema& WifiInfoData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(WifiInfoData, ssid),
        FIELD(WifiInfoData, strength),
    };
    static constexpr dto::Schema schema{"WifiInfoData", fields};
    return schema;
}

}  // namespace korvan::web
