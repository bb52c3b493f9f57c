#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/settings/SettingsSchemaBase.h"

namespace korvan {

// Every key of the public settings tree ("Settings"): type, default, list
// elements, and the audit of changes and approvals of each key.
class SettingsSchema : public SettingsSchemaBase {
public:
    using StringList = kesto::SettingsList<kesto::SettingsValue<std::string>>;
    using CalibrationSlotList = kesto::SettingsList<kesto::SettingsValue<kesto::CalibrationSlot>>;
    using VolumeList = kesto::SettingsList<kesto::SettingsValue<kesto::Volume>>;
    using DelayList = kesto::SettingsList<kesto::SettingsValue<kesto::Delay>>;

    explicit SettingsSchema(std::shared_ptr<report::IAudittrailWriter> writer);

    // Creates the whole tree in node; called once, before any file is read.
    void Build(kesto::SettingsNode& node);

private:
    template <typename T, typename ToText>
    kesto::SettingsValue<T>& AddAudited(kesto::SettingsNode& node, const std::string& name, T value,
                                        const std::string& message, const std::string& key, ToText toText,
                                        const std::string& acceptText, const std::string& rejectText);
    template <typename T, typename ToText>
    void AddAuditedList(const std::string& name, const std::vector<T>& elements, const std::string& message,
                        ToText toText, const std::string& acceptText, const std::string& rejectText);
};

}  // namespace korvan
