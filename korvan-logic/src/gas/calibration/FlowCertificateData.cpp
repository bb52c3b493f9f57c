#include "korvan-logic/gas/calibration/FlowCertificateData.h"

#include "korvan-logic/gas/calibration/CertificateJson.h"

namespace korvan::gas {
namespace {

// Certificates come from the head; anything larger than the head can hold is refused.
constexpr std::size_t kMaxCertificateSize = 65536;

template <class T, class Convert>
std::vector<T> List(const Json::Value& value, const std::string& section, const std::string& key, Convert convert)
{
    std::vector<T> list;
    if (!value.isObject() || !value[section].isObject() || !value[section][key].isArray()) {
        return list;
    }
    for (const auto& element : value[section][key]) {
        list.push_back(convert(element));
    }
    return list;
}

}  // namespace

std::optional<FlowCertificateData> FlowCertificateData::FromJsonString(const std::string& text)
{
    Json::Value json;
    if (text.size() > kMaxCertificateSize || !CertificateJson::Parse(text, json) || !json.isObject()) {
        return std::nullopt;
    }
    return FlowCertificateData(std::move(json));
}

std::vector<int> FlowCertificateData::GetIntList(const Json::Value& value, const std::string& section,
                                                 const std::string& key)
{
    return List<int>(value, section, key, [](const Json::Value& v) { return v.isInt() ? v.asInt() : 0; });
}

std::vector<std::string> FlowCertificateData::GetStringList(const Json::Value& value, const std::string& section,
                                                            const std::string& key)
{
    return List<std::string>(value, section, key,
                             [](const Json::Value& v) { return v.isString() ? v.asString() : std::string(); });
}

std::vector<float> FlowCertificateData::GetFloatList(const Json::Value& value, const std::string& section,
                                                     const std::string& key)
{
    return List<float>(value, section, key, [](const Json::Value& v) { return v.isNumeric() ? v.asFloat() : 0.0F; });
}

}  // namespace korvan::gas
