/*
 * Reads typed values out of a JSON section and falls back to a default when a value is missing,
 * cannot be converted or is out of range. The getters pass a type check and a conversion to Read,
 * which fetches the member through GetOrSetDefault. A default used this way is also put into the
 * section, so reading changes the document in memory although the getters are const. Values of the
 * wrong type are noted in the newest TypeFaultRecorder of the same thread, if there is one.
 */
#include "korvan-logic/settings/configuration/ConfigurationBase.h"

#include <exception>

#include <json/writer.h>

#include "kesto-settings/SettingsJson.h"
#include "kesto-utils/Log.h"

namespace korvan::settings::configuration {

namespace {

// An empty indentation keeps the value on one line, so that it fits into a log message.
std::string Compact(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// One pointer per thread: a recorder does not see faults from reads on other threads.
thread_local TypeFaultRecorder* gRecorder = nullptr;

bool IsNumber(const Json::Value& value)
{
    // isDouble also holds for whole numbers, so 5 and 5.5 both pass, while true and "5" do not.
    return value.isDouble();
}

bool IsNonNegativeNumber(const Json::Value& value)
{
    return value.isDouble() && value.asDouble() >= 0;
}

bool IsBool(const Json::Value& value)
{
    return value.isBool();
}

bool IsText(const Json::Value& value)
{
    return value.isString();
}

}  // namespace

// Recorders nest like a stack. Each remembers the one before it and puts it back at its end, so
// they must end in reverse order and on the thread that made them.
TypeFaultRecorder::TypeFaultRecorder() : previous_(gRecorder)
{
    gRecorder = this;
}

TypeFaultRecorder::~TypeFaultRecorder()
{
    gRecorder = previous_;
}

void TypeFaultRecorder::Record(const std::string& path, const std::string& expected)
{
    if (gRecorder != nullptr) {
        gRecorder->faults_.push_back(path + ": expected " + expected);
    }
}

// Looking the key up creates it as null when it is missing, so the returned pointer is not null
// and points into parent. The parent itself must be an object or null.
Json::Value* ConfigurationBase::BindSection(Json::Value& parent, const std::string& parentName, const std::string& key,
                                            bool array)
{
    Json::Value& member = parent[key];
    if (!member.isNull() && !(array ? member.isArray() : member.isObject())) {
        LOG(ERROR) << "Configuration section " << ChildName(parentName, key) << " is not "
                   << (array ? "an array" : "an object") << " <- using default values";
        TypeFaultRecorder::Record(ChildName(parentName, key), array ? "an array" : "an object");
        // Null rather than an empty object: the next access by key turns it into the kind it
        // needs.
        member = Json::Value();
    }
    return &member;
}

Json::Value ConfigurationBase::GetOrSetDefault(const std::string& key, const Json::Value& defaultValue) const
{
    if (section_ == nullptr) {
        return defaultValue;
    }
    Json::Value& member = (*section_)[key];
    // A null written in the file counts as missing.
    if (member.isNull()) {
        member = defaultValue;
    }
    return member;
}

template <typename T, typename Convert>
T ConfigurationBase::Read(const std::string& key, const Json::Value& defaultValue, Kind kind, Convert convert) const
{
    // Must be decided before GetOrSetDefault, which fills a missing member and would make the
    // default look like a value from the file.
    const bool given = section_ != nullptr && section_->isObject() && !(*section_)[key].isNull();
    const Json::Value value = GetOrSetDefault(key, defaultValue);
    // The library converts between numbers, texts and true/false on its own
    // ("5" for 5, true for 1): a value given as another type than the key's is
    // still a mistake in the file, and the start refuses it. A fraction where a
    // whole number is read is cut, as it always was; a negative one is no
    // unsigned value.
    if (given && !kind.fits(value)) {
        TypeFaultRecorder::Record(ChildName(name_, key), kind.text);
    }
    try {
        return convert(value);
    } catch (const std::exception&) {
        LOG(ERROR) << "Configuration value " << ChildName(name_, key) << " has the wrong type: " << Compact(value)
                   << " <- using default " << Compact(defaultValue);
        // The type was right but the conversion threw, as for 5000000000 read as a 32-bit
        // unsigned. A misfit was already noted above, so one read gives at most one fault.
        if (given && kind.fits(value)) {
            TypeFaultRecorder::Record(ChildName(name_, key), std::string(kind.text) + " within its type's range");
        }
        // With the default stored, the next read finds a good value and does not log again.
        if (section_ != nullptr) {
            (*section_)[key] = defaultValue;
        }
        return convert(defaultValue);
    }
}

unsigned ConfigurationBase::GetUnsigned(const std::string& key, const Json::Value& defaultValue) const
{
    return Read<unsigned>(key, defaultValue, Kind{"a number, not negative", &IsNonNegativeNumber},
                      [](const Json::Value& value) { return value.asUInt(); });
}

// Both bounds are allowed. With 1 to 65535, a value of 70000 is logged, replaced in memory and
// answered with the default.
unsigned ConfigurationBase::GetUnsignedInRange(const std::string& key, unsigned defaultValue, unsigned minimum,
                                               unsigned maximum) const
{
    // Stored the way a literal default is stored, so the file keeps its form.
    const Json::Value fallback(static_cast<Json::Int64>(defaultValue));
    const unsigned value = GetUnsigned(key, fallback);
    if (value < minimum || value > maximum) {
        LOG(ERROR) << "Configuration value " << ChildName(name_, key) << " is out of range: " << value
                   << " <- using default " << defaultValue;
        if (section_ != nullptr) {
            (*section_)[key] = fallback;
        }
        return defaultValue;
    }
    return value;
}

int ConfigurationBase::GetInteger(const std::string& key, const Json::Value& defaultValue) const
{
    return Read<int>(key, defaultValue, Kind{"a number", &IsNumber},
                      [](const Json::Value& value) { return value.asInt(); });
}

std::uint64_t ConfigurationBase::GetUnsigned64(const std::string& key, const Json::Value& defaultValue) const
{
    return Read<std::uint64_t>(key, defaultValue, Kind{"a number, not negative", &IsNonNegativeNumber},
                      [](const Json::Value& value) { return value.asUInt64(); });
}

float ConfigurationBase::GetFloat(const std::string& key, const Json::Value& defaultValue) const
{
    // Read falls back only if this conversion throws.
    return Read<float>(key, defaultValue, Kind{"a number", &IsNumber},
                      [](const Json::Value& value) { return kesto::SettingsJson<float>::FromJson(value); });
}

bool ConfigurationBase::GetBool(const std::string& key, const Json::Value& defaultValue) const
{
    return Read<bool>(key, defaultValue, Kind{"true or false", &IsBool},
                      [](const Json::Value& value) { return value.asBool(); });
}

std::string ConfigurationBase::GetString(const std::string& key, const Json::Value& defaultValue) const
{
    return Read<std::string>(key, defaultValue, Kind{"a text", &IsText},
                      [](const Json::Value& value) { return value.asString(); });
}

}  // namespace korvan::settings::configuration
