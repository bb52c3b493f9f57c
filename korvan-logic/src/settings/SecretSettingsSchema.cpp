/*
 * Adds the Wi-Fi and Active Directory secrets to the settings tree and connects each to the audit
 * trail, for changes and for decisions on them.
 */
#include "korvan-logic/settings/SecretSettingsSchema.h"

namespace korvan {

SecretSettingsSchema::SecretSettingsSchema(std::shared_ptr<report::IAudittrailWriter> writer) :
    SettingsSchemaBase(std::move(writer))
{
}

void SecretSettingsSchema::Build(kesto::SettingsNode& node)
{
    // Only the address is kept, so the node must outlive its use through node_.
    node_ = &node;
    // Ignores its argument, so audit entries show a fixed text instead of the secret; being
    // generic, it fits both value types.
    const auto hidden = [](const auto&) { return std::string(kHiddenValue); };

    auto& network = node.AddValue("Network", kesto::SecretWifi{kesto::WifiAuthMethod::kPsk, "", "", ""});
    Remember("Network", network);
    ConnectChangeAudit(network, "WiFi secrets were changed", "Network", hidden);
    ConnectValidationAudit(network, "Accept Wifi settings change", "Reject Wifi settings change");

    auto& directory = node.AddValue("ActiveDirectory", kesto::SecretActiveDirectory{});
    Remember("ActiveDirectory", directory);
    ConnectChangeAudit(directory, "Active directory was changed", "ActiveDirectory", hidden);
    ConnectValidationAudit(directory, "Accept Active directory settings change",
                           "Reject Active directory settings change");
}

}  // namespace korvan
