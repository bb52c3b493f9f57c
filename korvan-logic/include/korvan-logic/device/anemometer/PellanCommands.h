#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace korvan {

enum class AnemometerType { Pellan = 0 };

// The display name of the anemometer type; empty, after an error log, for an unknown one.
std::string GetName(AnemometerType type);

// The device-information reply. Dates stay the texts the device sent.
struct AnemometerDeviceInformation {
    std::int32_t hwVersion = 0;
    double fwVersion = 0;
    std::int32_t pcbVersion = 0;
    std::int32_t regSerial = 0;
    std::string pcbSerial;
    std::int32_t calibInterval = 0;  // days between calibrations
    std::string manifacDate;
    std::string regDateTime;
    std::string calibDateTime;
    std::int32_t runtime = 0;
    float impdampLimit = 0;
};

// The current-measurement reply, in the anemometer's own units.
struct AnemometerMeasurementValues {
    float rotTime = 0;
    float rotTimeAveraged = 0;
    float stdDevLMin = 0;
    float pressure = 0;
    std::array<float, 2> temperature{};
    float flowLpm = 0;
};

// The request texts of the anemometer protocol: one compact JSON object per
// message, ended by CR LF, and the command names its replies carry.
class IAnemometerCommands {
public:
    virtual ~IAnemometerCommands() = default;
    virtual std::string GetLinkRequest() = 0;
    virtual std::string GetDeviceInfoRequest() = 0;
    virtual std::string GetCurrentMeasurementRequest() = 0;
    virtual std::string GetEventsListRequest() = 0;
    virtual std::string GetResetEventsListRequest() = 0;
    virtual std::string GetLinkCommand() = 0;
    virtual std::string GetDeviceInfoCommand() = 0;
    virtual std::string GetCurrentMeasurementCommand() = 0;
    virtual std::string GetEventsListCommand() = 0;
};

class PellanCommands : public IAnemometerCommands {
public:
    std::string GetLinkRequest() override;
    std::string GetDeviceInfoRequest() override;
    std::string GetCurrentMeasurementRequest() override;
    std::string GetEventsListRequest() override;
    std::string GetResetEventsListRequest() override;
    std::string GetLinkCommand() override { return "SELI"; }
    std::string GetDeviceInfoCommand() override { return "DINF"; }
    std::string GetCurrentMeasurementCommand() override { return "CUME"; }
    std::string GetEventsListCommand() override { return "DLOG"; }

    // The request that switches the anemometer's serial speed.
    static std::string GetBaudrateRequest(int rate);
};

// Decodes reply objects into records. A missing member reads as 0, false or
// empty text; a member of a kind that cannot be converted (text for a number,
// an object for text) throws Json::LogicError.
class IAnemometerDataTypeConverter {
public:
    virtual ~IAnemometerDataTypeConverter() = default;
    virtual AnemometerDeviceInformation ConvertDeviceInformation(const Json::Value& reply) = 0;
    virtual AnemometerMeasurementValues ConvertCurrentMeasurement(const Json::Value& reply) = 0;
    virtual std::vector<std::string> ConvertEventsList(const Json::Value& reply) = 0;
    virtual bool ConvertLink(const Json::Value& reply) = 0;
};

class PellanDataTypeConverter : public IAnemometerDataTypeConverter {
public:
    AnemometerDeviceInformation ConvertDeviceInformation(const Json::Value& reply) override;
    AnemometerMeasurementValues ConvertCurrentMeasurement(const Json::Value& reply) override;
    std::vector<std::string> ConvertEventsList(const Json::Value& reply) override;
    bool ConvertLink(const Json::Value& reply) override;
};

}  // namespace korvan
