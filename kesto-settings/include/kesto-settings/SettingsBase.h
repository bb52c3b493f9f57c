#pragma once

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

namespace kesto {

// A path into the settings tree: each key picks a child of the element that
// receives it; the rest of the path goes on to that child.
using SettingsPath = std::vector<std::string>;

// What every element of the settings tree (node, value, list) offers: cloning,
// the approval step (a change made while validation is enabled waits until a
// user accepts or rejects it), the switch for change signals, and JSON in and
// out, each also for the element a path addresses.
//
// Callers check Contains(path) before any other by-path operation. Everything
// here runs on the main-loop thread.
class SettingsBase {
public:
    virtual ~SettingsBase() = default;

    virtual std::shared_ptr<SettingsBase> Clone() const = 0;
    virtual bool HasUnvalidatedChange() const = 0;

    virtual void AcceptChange(const std::string& user) = 0;
    virtual void AcceptChange(const SettingsPath& path, const std::string& user) = 0;
    virtual void RejectChange(const std::string& user) = 0;
    virtual void RejectChange(const SettingsPath& path, const std::string& user) = 0;
    // Sets every waiting change back to its approved value, as a rejection
    // does, but records no decision: nobody decided.
    virtual void DropChange() = 0;

    virtual void EnableValidation() = 0;
    virtual void DisableValidation() = 0;
    virtual void EnableSignals() = 0;
    virtual void DisableSignals() = 0;

    // Reading JSON of a type an element cannot convert raises the JSON library's
    // logic error. Nodes and lists still load every other element and then raise
    // the first error, so one bad member never keeps the rest from loading.
    virtual void FromJson(const Json::Value& json) = 0;
    virtual void ValidatedValueFromJson(const Json::Value& json) = 0;
    virtual void FromJson(const SettingsPath& path, const Json::Value& json) = 0;
    virtual void ValidatedValueFromJson(const SettingsPath& path, const Json::Value& json) = 0;

    virtual void ToJson(Json::Value& json) const = 0;
    virtual void ValidatedValueToJson(Json::Value& json) const = 0;
    // The addressed element's JSON goes into json itself, not nested under the keys.
    virtual void ToJson(const SettingsPath& path, Json::Value& json) const = 0;
    virtual void ValidatedValueToJson(const SettingsPath& path, Json::Value& json) const = 0;

    virtual bool Contains(const SettingsPath& path) const = 0;
};

}  // namespace kesto
