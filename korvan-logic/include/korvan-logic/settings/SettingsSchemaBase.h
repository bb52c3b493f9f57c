#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {

// What the public and the secret settings schema share: the audit of every change
// and of every acceptance or rejection of a waiting change, and the repository's
// changed and validated signals. Slots bound here are cut when the schema goes.
class SettingsSchemaBase : public sigc::trackable {
public:
    static constexpr const char* kValueTemplate = "Old value: ${old_value}; New value: ${new_value}";

    explicit SettingsSchemaBase(std::shared_ptr<report::IAudittrailWriter> writer);
    SettingsSchemaBase(const SettingsSchemaBase&) = delete;
    SettingsSchemaBase& operator=(const SettingsSchemaBase&) = delete;

    void SetChangedSignal(kesto::Signal<std::string>* signal) { changedSignal_ = signal; }
    void SetValidatedSignal(kesto::Signal<>* signal) { validatedSignal_ = signal; }
    // With a main loop, the look for changes still waiting runs once after a burst
    // of decisions (accepting a whole tree) instead of once per value.
    void SetMainloop(std::shared_ptr<kesto::IMainloop> mainloop) { mainloop_ = std::move(mainloop); }

    // One Settings entry: message, and the template with the old and the new text.
    void WriteChangeAudit(const std::string& message, const std::string& oldValue, const std::string& newValue);
    // Emits the changed signal with key when it is set and enabled.
    void NotifySettingChanged(const std::string& key);
    // One Settings entry with the approver as parameter; then, when no change of
    // the tree waits any more, the validated signal.
    void WriteValidationAudit(const std::string& text, const std::string& approver);

    // Writes accept or reject text whenever value reports a decision.
    template <typename T>
    void ConnectValidationAudit(kesto::SettingsValue<T>& value, const std::string& acceptText,
                                const std::string& rejectText)
    {
        Keep(value.ValidationSignal.Connect(sigc::track_obj(
            [this, acceptText, rejectText](std::string approver, bool accepted) {
                WriteValidationAudit(accepted ? acceptText : rejectText, approver);
            },
            *this)));
    }

    // After every change of value: the change entry (texts made by toText), then
    // the changed signal with key.
    template <typename T, typename ToText>
    void ConnectChangeAudit(kesto::SettingsValue<T>& value, const std::string& message, const std::string& key,
                            ToText toText)
    {
        Keep(value.ValueChangedSignal.Connect(sigc::track_obj(
            [this, message, key, toText](T oldValue, T newValue) {
                WriteChangeAudit(message, toText(oldValue), toText(newValue));
                NotifySettingChanged(key);
            },
            *this)));
    }

    // The value of a top-level key of the built tree, or null for an unknown key
    // or another type.
    template <typename T>
    T* Find(const std::string& key) const
    {
        const auto found = elements_.find(key);
        return found == elements_.end() ? nullptr : dynamic_cast<T*>(found->second);
    }

    // Number texts of the audit: fixed-point, always with "." as decimal mark.
    // '%': x times 100, no decimals, " %"; 'b': 2 decimals, " bar"; 'l': no
    // decimals, " L"; 'm': no decimals, " min"; 's': no decimals, " s"; any other
    // letter: 3 decimals, no unit.
    static std::string FormatWithUnit(char unit, float value);

protected:
    // Remembers a top-level element of the tree for Find.
    void Remember(const std::string& key, kesto::SettingsBase& element) { elements_[key] = &element; }
    void Keep(kesto::Signal<>::SlotKey key) { connections_.push_back(key); }

    kesto::SettingsNode* node_ = nullptr;

private:
    void EmitValidatedWhenNothingWaits();

    std::vector<kesto::Signal<>::SlotKey> connections_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    kesto::Signal<std::string>* changedSignal_ = nullptr;
    kesto::Signal<>* validatedSignal_ = nullptr;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::unique_ptr<kesto::IIdleTask> validationCheck_;
    std::map<std::string, kesto::SettingsBase*> elements_;
};

}  // namespace korvan
