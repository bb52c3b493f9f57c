/*
 * Builds the JSON text requests for the Pellan anemometer and turns its parsed replies into the
 * program's own types. Each request is one line ended by CR LF, where COMMAND names the operation
 * and SETTER tells a write (true) from a read (false). The other members of a read request are
 * placeholders under the same keys that the matching converter looks up in the reply, so both
 * halves have to change together.
 */
#include "korvan-logic/device/anemometer/PellanCommands.h"

#include "kesto-utils/Log.h"

namespace korvan {

std::string GetName(AnemometerType type)
{
    if (type == AnemometerType::Pellan) {
        return "TARN-50 Pellan";
    }
    // Reached for any type but Pellan: the caller gets an empty name and a log entry, not an
    // exception.
    LOG(ERROR) << "Unexpected AnemometerType";
    return "";
}

std::string PellanCommands::GetLinkRequest()
{
    return "{\"COMMAND\":\"SELI\",\"SETTER\":false,\"LINK\":false}\r\n";
}

std::string PellanCommands::GetDeviceInfoRequest()
{
    return "{\"COMMAND\":\"DINF\",\"SETTER\":false,\"HWVERSION\":0,\"FWVERSION\":0.0,\"PCBVERSION\":0,"
           "\"REGSERIAL\":0,\"PCBSERIAL\":\"NULL\",\"CALIBINTERVAL\":0,"
           "\"MANIFACDATE\":\"0000-00-00T00:00:00 +00:00\",\"REGDATETIME\":\"0000-00-00T00:00:00 +00:00\","
           "\"CALIBDATETIME\":\"0000-00-00T00:00:00 +00:00\",\"RUNTIME\":0,\"IMPDAMP_LIMIT\":0.0}\r\n";
}

std::string PellanCommands::GetCurrentMeasurementRequest()
{
    return "{\"COMMAND\":\"CUME\",\"SETTER\":false,\"ROTTIME\":0.0,\"ROTTIMEAVERAGED\":0.0,\"STDDEVLMIN\":0.0,"
           "\"PRESSURE\":0.0,\"TEMPERATURE\":[0, 0],\"FLOWLPM\":0.0}\r\n";
}

std::string PellanCommands::GetEventsListRequest()
{
    return "{\"COMMAND\":\"DLOG\",\"SETTER\":false,\"EventsList\":[0]}\r\n";
}

std::string PellanCommands::GetResetEventsListRequest()
{
    // Differs from the events list request by the SETTER flag alone.
    return "{\"COMMAND\":\"DLOG\",\"SETTER\":true,\"EventsList\":[0]}\r\n";
}

std::string PellanCommands::GetBaudrateRequest(int rate)
{
    return "{\"COMMAND\":\"BAUD\",\"SETTER\":true,\"BAUDRATE\":" + std::to_string(rate) + "}\r\n";
}

AnemometerDeviceInformation PellanDataTypeConverter::ConvertDeviceInformation(const Json::Value& reply)
{
    // For a key the reply lacks, jsoncpp yields a null value that converts to 0, 0.0 or an empty
    // string, so a partial reply leaves defaults. Text where a number is expected makes the
    // conversion throw.
    AnemometerDeviceInformation info;
    info.hwVersion = reply["HWVERSION"].asInt();
    info.fwVersion = reply["FWVERSION"].asDouble();
    info.pcbVersion = reply["PCBVERSION"].asInt();
    info.regSerial = reply["REGSERIAL"].asInt();
    info.pcbSerial = reply["PCBSERIAL"].asString();
    info.calibInterval = reply["CALIBINTERVAL"].asInt();
    info.manifacDate = reply["MANIFACDATE"].asString();
    info.regDateTime = reply["REGDATETIME"].asString();
    info.calibDateTime = reply["CALIBDATETIME"].asString();
    info.runtime = reply["RUNTIME"].asInt();
    info.impdampLimit = reply["IMPDAMP_LIMIT"].asFloat();
    return info;
}

AnemometerMeasurementValues PellanDataTypeConverter::ConvertCurrentMeasurement(const Json::Value& reply)
{
    AnemometerMeasurementValues values;
    values.rotTime = reply["ROTTIME"].asFloat();
    values.rotTimeAveraged = reply["ROTTIMEAVERAGED"].asFloat();
    values.stdDevLMin = reply["STDDEVLMIN"].asFloat();
    values.pressure = reply["PRESSURE"].asFloat();
    const Json::Value& temperature = reply["TEMPERATURE"];
    // An absent or shorter array reads as null here and becomes 0.0; entries past the second are
    // ignored.
    values.temperature[0] = temperature[0].asFloat();
    values.temperature[1] = temperature[1].asFloat();
    values.flowLpm = reply["FLOWLPM"].asFloat();
    return values;
}

std::vector<std::string> PellanDataTypeConverter::ConvertEventsList(const Json::Value& reply)
{
    std::vector<std::string> events;
    const Json::Value& list = reply["EventsList"];
    // A null list has size 0, so a reply without EventsList gives an empty vector.
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
        events.push_back(list[i].asString());
    }
    return events;
}

bool PellanDataTypeConverter::ConvertLink(const Json::Value& reply)
{
    return reply["LINK"].asBool();
}

}  // namespace korvan
