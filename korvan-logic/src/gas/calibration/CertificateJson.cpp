#include "korvan-logic/gas/calibration/CertificateJson.h"

#include <memory>

#include <json/reader.h>
#include <json/writer.h>

#include "korvan-logic/device/TimeCertificateData.h"
#include "korvan-logic/gas/calibration/FlowCertificateData.h"

namespace korvan {
namespace {

// Certificates come from the head: parsed strictly and under a size cap.
constexpr std::size_t kMaxCertificateSize = 65536;

const Json::Value* Member(const Json::Value& value, const std::string& section, const std::string& key)
{
    if (!value.isObject() || !value[section].isObject() || !value[section].isMember(key)) {
        return nullptr;
    }
    return &value[section][key];
}

}  // namespace

std::optional<Json::Value> CertificateJson::Parse(const std::string& text)
{
    if (text.size() > kMaxCertificateSize) {
        return std::nullopt;
    }
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["collectComments"] = false;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors) || !value.isObject()) {
        return std::nullopt;
    }
    return value;
}

std::int64_t CertificateJson::GetInt64(const Json::Value& value, const std::string& section, const std::string& key)
{
    const auto* member = Member(value, section, key);
    return member != nullptr && member->isInt64() ? member->asInt64() : 0;
}

std::string CertificateJson::GetString(const Json::Value& value, const std::string& section, const std::string& key)
{
    const auto* member = Member(value, section, key);
    return member != nullptr && member->isString() ? member->asString() : std::string();
}

std::string CertificateJson::ToStyledString(const Json::Value& value)
{
    return value.toStyledString();
}

bool CertificateJson::Sign(Json::Value& value, const kesto::UserName& user)
{
    if (!GetString(value, "Calibration", "UserName").empty()) {
        return false;
    }
    std::string name = user.first;
    if (!user.first.empty() && !user.second.empty()) {
        name += " ";
    }
    name += user.second;
    value["Calibration"]["UserName"] = name;
    return true;
}

namespace gas {

std::optional<FlowCertificateData> FlowCertificateData::FromJsonString(const std::string& text)
{
    auto json = CertificateJson::Parse(text);
    if (!json) {
        return std::nullopt;
    }
    return FlowCertificateData(std::move(*json));
}

namespace {
template <class T, class Convert>
std::vector<T> List(const Json::Value& value, const std::string& section, const std::string& key, Convert convert)
{
    std::vector<T> list;
    const auto* member = Member(value, section, key);
    if (member == nullptr || !member->isArray()) {
        return list;
    }
    for (const auto& element : *member) {
        list.push_back(convert(element));
    }
    return list;
}
}  // namespace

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

}  // namespace gas

std::optional<TimeCertificateData> TimeCertificateData::FromJsonString(const std::string& text)
{
    auto json = CertificateJson::Parse(text);
    if (!json) {
        return std::nullopt;
    }
    return TimeCertificateData(std::move(*json));
}

}  // namespace korvan
