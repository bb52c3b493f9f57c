#include "korvan-logic/web/Dtos.h"

#include "web/DtoFields.h"

// The instrument's information and errors, its clock and time zone, and the approval of its settings.
namespace korvan::web {

const dto::Schema& RefreshRequest::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(RefreshRequest, refresh),
    };
    static constexpr dto::Schema schema{"RefreshRequest", fields};
    return schema;
}

const dto::Schema& ClockSetting::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ClockSetting, unixTime),
        FIELD(ClockSetting, dateString),
        FIELD(ClockSetting, timeString),
    };
    static constexpr dto::Schema schema{"ClockSetting", fields};
    return schema;
}

const dto::Schema& TimeZone::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(TimeZone, tz),
        FIELD(TimeZone, offset),
    };
    static constexpr dto::Schema schema{"TimeZone", fields};
    return schema;
}

const dto::Schema& TimeZones::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(TimeZones, timeZones),
    };
    static constexpr dto::Schema schema{"TimeZones", fields};
    return schema;
}

const dto::Schema& ErrorData::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(ErrorData, code),
        FIELD(ErrorData, description),
    };
    static constexpr dto::Schema schema{"ErrorData", fields};
    return schema;
}

const dto::Schema& DeviceErrors::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(DeviceErrors, base),
        FIELD(DeviceErrors, head),
    };
    static constexpr dto::Schema schema{"DeviceErrors", fields};
    return schema;
}

const dto::Schema& NetworkInterfaceInfo::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(NetworkInterfaceInfo, name),
        FIELD(NetworkInterfaceInfo, ip),
        FIELD(NetworkInterfaceInfo, bcast),
        FIELD(NetworkInterfaceInfo, mask),
        FIELD(NetworkInterfaceInfo, hwAddress),
    };
    static constexpr dto::Schema schema{"NetworkInterfaceInfo", fields};
    return schema;
}

const dto::Schema& Information::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(Information, deviceName),
        FIELD(Information, serialNumber),
        FIELD(Information, hardwareVersion),
        FIELD(Information, baseOsVersion),
        FIELD(Information, baseImageVersion),
        FIELD(Information, baseSwVersion),
        FIELD(Information, instrumentLabel),
        FIELD(Information, publicSiteKey),
        FIELD(Information, networkInterfaces),
    };
    static constexpr dto::Schema schema{"Information", fields};
    return schema;
}

const dto::Schema& IsValidated::Describe()
{
    static constexpr dto::Field fields[] = {
        FIELD(IsValidated, status),
        FIELD(IsValidated, reason),
        FIELD(IsValidated, authorization),
        FIELD(IsValidated, uniqueUserName),
    };
    static constexpr dto::Schema schema{"IsValidated", fields};
    return schema;
}

}  // namespace korvan::web
