#pragma once

#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

namespace korvan::gas {

// The flow-calibration certificate. Stand-in until the flow calibration
// procedures are built: the JSON document and the list accessors the head
// controller reads.
class FlowCertificateData {
public:
    FlowCertificateData() = default;
    explicit FlowCertificateData(Json::Value json) : json_(std::move(json)) {}

    // Empty when the text is not a JSON object.
    static std::optional<FlowCertificateData> FromJsonString(const std::string& text);
    const Json::Value& GetJson() const { return json_; }

    // value[section][key] element by element; empty when absent.
    static std::vector<int> GetIntList(const Json::Value& value, const std::string& section, const std::string& key);
    static std::vector<std::string> GetStringList(const Json::Value& value, const std::string& section,
                                                  const std::string& key);
    static std::vector<float> GetFloatList(const Json::Value& value, const std::string& section,
                                           const std::string& key);

private:
    Json::Value json_;
};

}  // namespace korvan::gas
