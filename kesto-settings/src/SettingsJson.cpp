/*
 * Turns JSON into setting values and throws, instead of rounding or clipping, when a value does
 * not fit.
 */
#include "kesto-settings/SettingsJson.h"

#include <cfloat>
#include <cmath>
#include <stdexcept>

#include <glib.h>

namespace kesto {

std::string CheckedSettingsText(const std::string& text)
{
    if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        throw std::invalid_argument("text is not UTF-8");
    }
    return text;
}

const Json::Value& WholeNumber(const Json::Value& json)
{
    // Only real numbers are checked: 3.0 passes, 3.5 throws, and a text comes back unchanged.
    if (json.type() == Json::realValue && std::trunc(json.asDouble()) != json.asDouble()) {
        throw std::domain_error("number with a fraction for a whole-number setting");
    }
    return json;
}

float SettingsJson<float>::FromJson(const Json::Value& json)
{
    const double value = json.asDouble();
    // Tested as a double, because casting 1e39 to float would be undefined.
    if (!std::isfinite(value) || std::fabs(value) > FLT_MAX) {
        throw std::out_of_range("number beyond the float range");
    }
    return static_cast<float>(value);
}

std::string SettingsJson<std::string>::FromJson(const Json::Value& json)
{
    // asCString throws for a number, where asString would turn it into text.
    return CheckedSettingsText(std::string(json.asCString()));
}

}  // namespace kesto
