#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace korvan::settings::configuration {

// While one lives, the reads of the configuration on its thread note every
// value (and section) of the wrong type here, as "<path>: expected <type>",
// besides logging it and taking the default. The start uses it to refuse such a
// configuration instead of running on defaults meant for the real hardware.
class TypeFaultRecorder {
public:
    TypeFaultRecorder();
    ~TypeFaultRecorder();
    TypeFaultRecorder(const TypeFaultRecorder&) = delete;
    TypeFaultRecorder& operator=(const TypeFaultRecorder&) = delete;

    const std::vector<std::string>& Faults() const { return faults_; }
    // Notes a fault with the recorder of this thread, if there is one.
    static void Record(const std::string& path, const std::string& expected);

private:
    std::vector<std::string> faults_;
    TypeFaultRecorder* previous_;
};

// A view of one section of the application configuration document. Views are
// small values pointing into the document of korvan::settings::Configurations and
// valid while it lives; a copy points to the same section.
//
// Every read stores the caller's default in the in-memory document when the key
// is absent or null, so later reads of the key give the same value. A value of a
// type the read cannot convert (text where a number is read, a negative number
// read as unsigned, ...) is replaced in memory by the default, with one error log
// line. The document is never written back to its file.
class ConfigurationBase {
public:
    ConfigurationBase() = default;
    ConfigurationBase(Json::Value* section, std::string name) : section_(section), name_(std::move(name)) {}
    virtual ~ConfigurationBase() = default;
    ConfigurationBase(const ConfigurationBase&) = default;
    ConfigurationBase& operator=(const ConfigurationBase&) = default;

    // A copy of the key's value, after storing defaultValue when it is absent or null.
    Json::Value GetOrSetDefault(const std::string& key, const Json::Value& defaultValue) const;

    unsigned GetUnsigned(const std::string& key, const Json::Value& defaultValue) const;
    // An unsigned value that must lie in [minimum, maximum]; outside it, the
    // default is used and logged (a narrower type would silently wrap it).
    unsigned GetUnsignedInRange(const std::string& key, unsigned defaultValue, unsigned minimum,
                                unsigned maximum) const;
    int GetInteger(const std::string& key, const Json::Value& defaultValue) const;
    std::uint64_t GetUnsigned64(const std::string& key, const Json::Value& defaultValue) const;
    float GetFloat(const std::string& key, const Json::Value& defaultValue) const;
    bool GetBool(const std::string& key, const Json::Value& defaultValue) const;
    std::string GetString(const std::string& key, const Json::Value& defaultValue) const;

    // The section's path in the document ("SimpleHeadController.FlowCalibration"),
    // empty for the root.
    const std::string& GetSectionName() const { return name_; }

protected:
    // Binds the member key of parent as a section: an object (or an array where
    // asked), or null until a default is stored in it. A member of another type is
    // replaced by null, with an error log line.
    static Json::Value* BindSection(Json::Value& parent, const std::string& parentName, const std::string& key,
                                    bool array = false);
    static std::string ChildName(const std::string& parentName, const std::string& key)
    {
        return parentName.empty() ? key : parentName + "." + key;
    }

    Json::Value* section_ = nullptr;
    std::string name_;

private:
    // The JSON type a read takes as it stands, and its name for a fault.
    struct Kind {
        const char* text;
        bool (*fits)(const Json::Value&);
    };

    template <typename T, typename Convert>
    T Read(const std::string& key, const Json::Value& defaultValue, Kind kind, Convert convert) const;
};

}  // namespace korvan::settings::configuration
