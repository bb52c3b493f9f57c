#pragma once

#include <optional>
#include <string>

#include <json/value.h>

namespace korvan {

// The time-calibration certificate. Stand-in until the peripheral devices are
// built: its JSON document.
class TimeCertificateData {
public:
    TimeCertificateData() = default;
    explicit TimeCertificateData(Json::Value json) : json_(std::move(json)) {}

    // Empty when the text is not a JSON object.
    static std::optional<TimeCertificateData> FromJsonString(const std::string& text);
    const Json::Value& GetJson() const { return json_; }

private:
    Json::Value json_;
};

}  // namespace korvan
