#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/Types.h"

namespace korvan {

// Reading and signing the JSON of calibration certificates. Stand-in until the
// flow calibration procedures are built: the accessors the head controller uses.
class CertificateJson {
public:
    // value[section][key] as a number; 0 when absent or not a number.
    static std::int64_t GetInt64(const Json::Value& value, const std::string& section, const std::string& key);
    static std::string GetString(const Json::Value& value, const std::string& section, const std::string& key);
    static std::string ToStyledString(const Json::Value& value);
    // Writes the signer into "Calibration"/"UserName"; false, unchanged, when signed already.
    static bool Sign(Json::Value& value, const kesto::UserName& user);
    // Parsed JSON of a certificate text; empty when the text is not a JSON object.
    static std::optional<Json::Value> Parse(const std::string& text);
};

}  // namespace korvan
