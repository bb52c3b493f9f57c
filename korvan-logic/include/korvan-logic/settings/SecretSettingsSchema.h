#pragma once

#include <memory>

#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/settings/SettingsSchemaBase.h"

namespace korvan {

// The secret settings tree ("SecretSettings"): the Wi-Fi secrets and the
// directory technical user's password. Its audit entries never show a value:
// old and new are both "*****".
class SecretSettingsSchema : public SettingsSchemaBase {
public:
    static constexpr const char* kHiddenValue = "*****";

    explicit SecretSettingsSchema(std::shared_ptr<report::IAudittrailWriter> writer);

    // Creates both records in node; called once, before any file is read.
    void Build(kesto::SettingsNode& node);
};

}  // namespace korvan
