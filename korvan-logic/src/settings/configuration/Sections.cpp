/*
 * Turns JSON settings sections into typed values for calibration, service key, buzzer, mesh and
 * web server. The methods check the JSON shape themselves and fall back to an empty list, nullopt
 * or a built-in tone instead of letting a conversion error reach the caller. They differ in how
 * strict they are: some drop single bad entries, others reject the whole value. Where a fault
 * recorder is used, it receives the full setting name and the expected form.
 */
#include "korvan-logic/settings/configuration/Sections.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

#include "kesto-settings/SettingsJson.h"
#include "kesto-utils/Log.h"

namespace korvan::settings::configuration {

std::vector<CalibrationPointConfig> CalibrationPoints::GetCalibrationPoints() const
{
    std::vector<CalibrationPointConfig> points;
    // A missing section or a non-array counts as size 0, so the loop is skipped and the warning
    // about no points still appears.
    const Json::ArrayIndex size = section_ != nullptr && section_->isArray() ? section_->size() : 0;
    for (Json::ArrayIndex i = 0; i < size; ++i) {
        const Json::Value element = (*section_)[i];
        if (!element.isObject()) {
            continue;
        }
        // All five keys must be present. jsoncpp would read a missing number as 0, which would
        // pass for a real setting, so incomplete entries are left out, without a log entry.
        bool complete = true;
        for (const char* key : {"AdjustmentSlot", "LidType", "FlowRate", "OperationMode", "Enabled"}) {
            complete = complete && element.isMember(key);
        }
        if (!complete) {
            continue;
        }
        try {
            // Tested before the other fields are converted, so a disabled point with a badly typed
            // field is dropped without an error.
            if (!element["Enabled"].asBool()) {
                continue;
            }
            points.push_back({element["AdjustmentSlot"].asInt(), element["LidType"].asString(),
                              kesto::SettingsJson<float>::FromJson(element["FlowRate"]),
                              static_cast<std::uint8_t>(element["OperationMode"].asInt())});
        } catch (const std::exception&) {
            LOG(ERROR) << "Configuration value CalibrationPoints[" << i << "] has the wrong type <- skipped";
        }
    }
    if (points.empty()) {
        LOG(WARNING) << "No suitable calibration points found. Check korvan-app-config.json";
    }
    return points;
}

// Returns the key exactly as written, upper or lower case kept, or nullopt if it is absent or
// malformed. Callers cannot tell these two cases apart from the result; only the log level
// differs.
std::optional<std::string> UserManager::GetServiceKey() const
{
    const Json::Value value = GetOrSetDefault("ServiceKey", Json::Value());
    if (value.isNull()) {
        // A fresh instrument has no service key yet: that is its normal state, not a fault.
        LOG(WARNING) << "No ServiceKey in korvan-app-config.json: service-engineer tokens cannot be checked";
        return std::nullopt;
    }
    // A value that is not a string becomes an empty text, which then fails the length check below,
    // so there is one rejection path. A text of 63 digits, or of 64 characters including a "g", is
    // rejected too.
    const std::string key = value.isString() ? value.asString() : std::string();
    bool hexadecimal = key.size() == 64;
    for (const char c : key) {
        hexadecimal = hexadecimal && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    }
    if (!hexadecimal) {
        LOG(ERROR) << "ServiceKey in korvan-app-config.json is not 64 hexadecimal digits: "
                      "service-engineer tokens cannot be checked";
        return std::nullopt;
    }
    return key;
}

// Reads a list of tone steps stored under the key. An unset or invalid value gives one 440 Hz tone
// of the requested length, whereas an empty array is valid and gives an empty sequence.
Buzzer::Tones Buzzer::GetSequence(const std::string& key, std::int64_t builtInMilliseconds) const
{
    const Tones builtIn{{builtInMilliseconds, 440, true}};
    const Json::Value sequence = GetOrSetDefault(key, Json::Value());
    if (sequence.isNull()) {
        return builtIn;
    }
    try {
        if (!sequence.isArray()) {
            throw std::invalid_argument("not an array");
        }
        Tones tones;
        // The list is singly linked and has no append, so the position of the last element is
        // carried along to keep the steps in configured order.
        auto last = tones.before_begin();
        for (const Json::Value& step : sequence) {
            if (!step.isObject()) {
                throw std::invalid_argument("not an object");
            }
            // asUInt throws on negative numbers, and one bad step rejects the whole sequence. A
            // missing "Hz" reads as 0.
            const unsigned hertz = step["Hz"].asUInt();
            const std::int64_t milliseconds = step["ms"].asUInt();
            // A frequency of 0 makes a silent step. Hz 880 with ms 200, then Hz 0 with ms 100,
            // becomes {200, 880, true} and {100, 0, false}; note that the duration comes first.
            last = tones.insert_after(last, korvan::Buzzer::Tone{milliseconds, hertz, hertz != 0});
        }
        return tones;
    } catch (const std::exception&) {
        LOG(ERROR) << "Configuration value " << ChildName(name_, key)
                   << " is no list of tone steps <- using the built-in tone";
        // As the stored value becomes null, the next call returns the built-in tone early, without
        // logging or recording again.
        TypeFaultRecorder::Record(ChildName(name_, key), "a list of tone steps");
        (*section_)[key] = Json::Value();
        return builtIn;
    }
}

}  // namespace korvan::settings::configuration

namespace korvan::settings::configuration {

std::vector<std::string> Mesh::GetTrustedInstrumentKeys() const
{
    std::vector<std::string> keys;
    const Json::Value list = GetOrSetDefault("TrustedInstrumentKeys", Json::Value(Json::arrayValue));
    // Checked before looping because jsoncpp also iterates over the members of an object, whose
    // values would otherwise be taken as keys.
    if (!list.isArray()) {
        LOG(ERROR) << "Configuration value " << ChildName(name_, "TrustedInstrumentKeys")
                   << " is not a list <- no trusted instrument keys";
        TypeFaultRecorder::Record(ChildName(name_, "TrustedInstrumentKeys"), "a list");
        return keys;
    }
    for (const Json::Value& key : list) {
        // Entries that are not strings are skipped silently while the remaining ones are kept.
        if (key.isString()) {
            keys.push_back(key.asString());
        }
    }
    return keys;
}

}  // namespace korvan::settings::configuration

namespace korvan::settings::configuration {

std::vector<std::string> WebServer::GetExtraHostNames() const
{
    const std::string key = "ExtraHostNames";
    std::vector<std::string> names;
    const Json::Value list = GetOrSetDefault(key, Json::Value(Json::arrayValue));
    // All or nothing: one entry that is not a text rejects the complete list. For example, ["a",
    // 5] yields no names, while an empty list passes the test and returns empty without an error.
    const bool texts = list.isArray() && std::all_of(list.begin(), list.end(),
                                                     [](const Json::Value& name) { return name.isString(); });
    if (!texts) {
        LOG(ERROR) << "Configuration value " << ChildName(name_, key) << " is not a list of texts <- no extra names";
        TypeFaultRecorder::Record(ChildName(name_, key), "a list of texts");
        return names;
    }
    for (const Json::Value& name : list) {
        names.push_back(name.asString());
    }
    return names;
}

}  // namespace korvan::settings::configuration
