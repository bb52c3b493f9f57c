#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "kesto-settings/SettingsBase.h"
#include "kesto-settings/SettingsJson.h"
#include "kesto-settings/SettingsRecords.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"

namespace kesto {

// One typed setting with its change signals and its approval step.
//
// While validation is enabled, a change keeps the last approved value as the
// validated value until a user accepts or rejects it. Signals are delivered as
// main-loop tasks: a change emits (old, new) then changed(); a rejection emits
// (user, false), then (old, restored), then changed(); an acceptance of a
// waiting change emits (user, true) only.
template <typename T>
class SettingsValue : public SettingsBase {
public:
    Signal<T, T> ValueChangedSignal;
    Signal<> ChangedSignal;
    Signal<std::string, bool> ValidationSignal;

    SettingsValue(T value, std::shared_ptr<IMainloop> mainloop) :
        ValueChangedSignal(mainloop),
        ChangedSignal(mainloop),
        ValidationSignal(mainloop),
        mainloop_(std::move(mainloop)),
        value_(std::move(value))
    {
    }

    // The value is T's default until the owner sets one.
    explicit SettingsValue(std::shared_ptr<IMainloop> mainloop) : SettingsValue(T{}, std::move(mainloop)) {}

    // Copies the value, the approval state and the signals with their connected
    // slots; emissions still waiting in the loop stay with the original.
    SettingsValue(const SettingsValue&) = default;
    SettingsValue& operator=(const SettingsValue&) = delete;

    static T GetValueFromJson(const Json::Value& json) { return SettingsJson<T>::FromJson(json); }
    static Json::Value GetJsonFromValue(const T& value) { return SettingsJson<T>::ToJson(value); }

    T GetValue() const { return value_; }

    // What the instrument has approved: the validated value while a change waits.
    T GetValidatedValue() const { return validated_ ? *validated_ : value_; }

    // Whether the value would load again from what is saved of it: a number
    // that is not finite or beyond its type's range never enters the tree.
    static bool IsStorable(const T& value)
    {
        try {
            GetValueFromJson(GetJsonFromValue(value));
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }

    // False, and the value unchanged, when the value could not be stored.
    bool SetValue(T value)
    {
        if (!IsStorable(value)) {
            return false;
        }
        if (value == value_) {
            return true;
        }
        T old = std::exchange(value_, std::move(value));
        if (validationEnabled_) {
            if (!validated_) {
                validated_ = old;
            } else if (value_ == *validated_) {
                validated_.reset();
            }
        }
        NotifyValueChanged(std::move(old));
        return true;
    }

    bool SetValidatedValue(T value)
    {
        if (!IsStorable(value)) {
            return false;
        }
        validated_ = std::move(value);
        return true;
    }

    void NotifyValueChanged(T old)
    {
        ValueChangedSignal.Emit(std::move(old), value_);
        ChangedSignal.Emit();
    }

    std::shared_ptr<SettingsBase> Clone() const override { return std::make_shared<SettingsValue>(*this); }
    bool HasUnvalidatedChange() const override { return validated_.has_value(); }

    // Only a waiting change is accepted and announced, so accepting a whole tree
    // records a decision for exactly the settings that were changed.
    void AcceptChange(const std::string& user) override
    {
        if (!validated_) {
            return;
        }
        ValidationSignal.Emit(user, true);
        validated_.reset();
    }
    void AcceptChange(const SettingsPath&, const std::string& user) override { AcceptChange(user); }

    void RejectChange(const std::string& user) override
    {
        if (!validated_) {
            return;
        }
        ValidationSignal.Emit(user, false);
        T old = std::exchange(value_, std::move(*validated_));
        validated_.reset();
        NotifyValueChanged(std::move(old));
    }
    // A waiting change whose value is its approved one changed nothing: no
    // announcement.
    void DropChange() override
    {
        if (!validated_) {
            return;
        }
        T old = std::exchange(value_, std::move(*validated_));
        validated_.reset();
        if (!(old == value_)) {
            NotifyValueChanged(std::move(old));
        }
    }
    void RejectChange(const SettingsPath&, const std::string& user) override { RejectChange(user); }

    void EnableValidation() override { validationEnabled_ = true; }
    void DisableValidation() override { validationEnabled_ = false; }

    void EnableSignals() override
    {
        ValueChangedSignal.Enable();
        ChangedSignal.Enable();
    }
    void DisableSignals() override
    {
        ValueChangedSignal.Disable();
        ChangedSignal.Disable();
    }

    void FromJson(const Json::Value& json) override { SetValue(GetValueFromJson(json)); }
    void ValidatedValueFromJson(const Json::Value& json) override { SetValidatedValue(GetValueFromJson(json)); }
    void FromJson(const SettingsPath&, const Json::Value& json) override { FromJson(json); }
    void ValidatedValueFromJson(const SettingsPath&, const Json::Value& json) override
    {
        ValidatedValueFromJson(json);
    }

    void ToJson(Json::Value& json) const override { json = GetJsonFromValue(value_); }
    void ValidatedValueToJson(Json::Value& json) const override { json = GetJsonFromValue(GetValidatedValue()); }
    void ToJson(const SettingsPath&, Json::Value& json) const override { ToJson(json); }
    void ValidatedValueToJson(const SettingsPath&, Json::Value& json) const override { ValidatedValueToJson(json); }

    // A value is a leaf: any rest of a path ends here.
    bool Contains(const SettingsPath&) const override { return true; }

    bool IsValidationEnabled() const { return validationEnabled_; }

private:
    std::shared_ptr<IMainloop> mainloop_;
    T value_;
    std::optional<T> validated_;
    bool validationEnabled_ = false;
};

}  // namespace kesto
