#pragma once

#include <cassert>
#include <cstdlib>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include "kesto-settings/SettingsBase.h"
#include "kesto-settings/SettingsList.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/IMainloop.h"

namespace kesto {

namespace detail {
// Logs the failed insertion of a name that exists already.
void ReportDuplicateSetting();
}  // namespace detail

// A group of named settings. The schema code builds it once with AddNode,
// AddValue and AddList; readers take groups with operator[] and single values
// with GetValue / SetValue. Asking for a name the schema lacks, or for another
// type than the schema gave it, is a programming error and stops the program.
//
// For paths, an empty path or a first key "" or "*" addresses the node itself.
class SettingsNode : public SettingsBase {
public:
    explicit SettingsNode(const std::shared_ptr<IMainloop>& mainloop) : mainloop_(mainloop) {}

    // Deep copies: every child is cloned. Assignment replaces children of the same
    // name and keeps those the source does not have.
    SettingsNode(const SettingsNode& other);
    SettingsNode& operator=(const SettingsNode& other);

    template <typename T>
    T& InsertToMap(std::shared_ptr<T> element, std::string name)
    {
        T& inserted = *element;
        const bool done = children.emplace(std::move(name), std::move(element)).second;
        if (!done) {
            detail::ReportDuplicateSetting();
            assert(done);
            std::abort();
        }
        return inserted;
    }

    SettingsNode& AddNode(std::string name)
    {
        return InsertToMap(std::make_shared<SettingsNode>(mainloop_), std::move(name));
    }

    template <typename T>
    SettingsValue<T>& AddValue(std::string name, T value)
    {
        return InsertToMap(std::make_shared<SettingsValue<T>>(std::move(value), mainloop_), std::move(name));
    }

    // T is the element type, a SettingsValue instance.
    template <typename T>
    SettingsList<T>& AddList(std::string name)
    {
        return InsertToMap(std::make_shared<SettingsList<T>>(mainloop_), std::move(name));
    }

    SettingsNode& operator[](const std::string& name);
    // A deep copy of the child node; a missing name raises std::out_of_range.
    SettingsNode operator[](const std::string& name) const;

    template <typename T>
    T GetValue(const std::string& name) const
    {
        return Child<T>(name).GetValue();
    }

    // False when the value could not be stored (a number that is not finite
    // or beyond its type's range); the setting keeps its value.
    template <typename T>
    bool SetValue(const std::string& name, T value)
    {
        return Child<T>(name).SetValue(std::move(value));
    }

    std::shared_ptr<SettingsBase> Clone() const override;
    bool HasUnvalidatedChange() const override;
    void AcceptChange(const std::string& user) override;
    void AcceptChange(const SettingsPath& path, const std::string& user) override;
    void RejectChange(const std::string& user) override;
    void RejectChange(const SettingsPath& path, const std::string& user) override;
    void DropChange() override;
    void EnableValidation() override;
    void DisableValidation() override;
    void EnableSignals() override;
    void DisableSignals() override;
    void FromJson(const Json::Value& json) override;
    void ValidatedValueFromJson(const Json::Value& json) override;
    void FromJson(const SettingsPath& path, const Json::Value& json) override;
    void ValidatedValueFromJson(const SettingsPath& path, const Json::Value& json) override;
    void ToJson(Json::Value& json) const override;
    void ValidatedValueToJson(Json::Value& json) const override;
    void ToJson(const SettingsPath& path, Json::Value& json) const override;
    void ValidatedValueToJson(const SettingsPath& path, Json::Value& json) const override;
    bool Contains(const SettingsPath& path) const override;

private:
    static bool IsWholeElementPath(const SettingsPath& path);
    static SettingsPath Rest(const SettingsPath& path);

    template <typename T>
    SettingsValue<T>& Child(const std::string& name) const
    {
        const auto found = children.find(name);
        SettingsValue<T>* settings_value =
            found == children.end() ? nullptr : dynamic_cast<SettingsValue<T>*>(found->second.get());
        assert(settings_value);
        if (settings_value == nullptr) {
            std::abort();
        }
        return *settings_value;
    }

    template <typename Load>
    void LoadChildren(const Json::Value& json, Load load);

    std::unordered_map<std::string, std::shared_ptr<SettingsBase>> children;
    std::shared_ptr<IMainloop> mainloop_;
};

}  // namespace kesto
