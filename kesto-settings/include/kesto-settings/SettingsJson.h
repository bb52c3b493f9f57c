#pragma once

#include <string>

#include <json/value.h>

namespace kesto {

// The JSON form of one settings value type: FromJson converts a JSON value (it
// raises the JSON library's logic error for a type it cannot convert), ToJson
// gives a fresh JSON value. Specialised for every type a setting may hold.
template <typename T>
struct SettingsJson;

// The text itself when it is UTF-8; throws std::invalid_argument otherwise.
std::string CheckedSettingsText(const std::string& text);

// The JSON value itself unless it is a number with a fraction, which a
// whole-number setting would keep cut: then throws std::domain_error.
const Json::Value& WholeNumber(const Json::Value& json);

template <>
struct SettingsJson<bool> {
    static bool FromJson(const Json::Value& json) { return json.asBool(); }
    static Json::Value ToJson(bool value) { return Json::Value(value); }
};

template <>
struct SettingsJson<int> {
    static int FromJson(const Json::Value& json) { return WholeNumber(json).asInt(); }
    static Json::Value ToJson(int value) { return Json::Value(value); }
};

template <>
struct SettingsJson<unsigned int> {
    static unsigned int FromJson(const Json::Value& json) { return WholeNumber(json).asUInt(); }
    static Json::Value ToJson(unsigned int value) { return Json::Value(value); }
};

template <>
struct SettingsJson<long long> {
    static long long FromJson(const Json::Value& json) { return WholeNumber(json).asInt64(); }
    static Json::Value ToJson(long long value) { return Json::Value(static_cast<Json::Int64>(value)); }
};

template <>
struct SettingsJson<float> {
    // A number beyond the float range would load as infinity and save as a
    // text no reader takes: it is refused, and the element keeps its value.
    static float FromJson(const Json::Value& json);
    static Json::Value ToJson(float value) { return Json::Value(static_cast<double>(value)); }
};

template <>
struct SettingsJson<std::string> {
    // Text up to its first NUL byte; anything but a JSON string is refused.
    // Text that is not UTF-8 would be changed by the next save: it is refused.
    static std::string FromJson(const Json::Value& json);
    static Json::Value ToJson(const std::string& value) { return Json::Value(value); }
};

}  // namespace kesto
