/*
 * Fills the public settings tree with default values and ties each audited setting to its texts
 * for the audit trail. Build keeps the node it is given, then creates settings through AddAudited
 * and AddAuditedList, which store the default, connect the change and validation audits of the
 * base class and register the setting by name with Remember. The type of a default decides the
 * type of its setting, and the function passed along with it turns values into text for the trail.
 */
#include "korvan-logic/settings/SettingsSchema.h"

#include "korvan-logic/settings/SettingsAuditTexts.h"

namespace korvan {

using namespace korvan::settings;

namespace {

std::string StringText(const std::string& value)
{
    return value;
}

// A function with a single signature, so its name alone can be passed as toText and the template
// can deduce ToText from it.
std::string UnsignedText(unsigned int value)
{
    return IntegerText(value);
}

std::string IntText(int value)
{
    return IntegerText(value);
}

}  // namespace

// No setting exists until Build runs. A null writer is accepted: the base class then writes no
// rows but still emits its signals.
SettingsSchema::SettingsSchema(std::shared_ptr<report::IAudittrailWriter> writer) :
    SettingsSchemaBase(std::move(writer))
{
}

// Adds one value below node and returns a reference to it; the tree keeps the value. The key goes
// to the change audit and may differ from the name: Enable in the SQSMode group has the key
// SQSMode.
template <typename T, typename ToText>
kesto::SettingsValue<T>& SettingsSchema::AddAudited(kesto::SettingsNode& node, const std::string& name, T value,
                                                    const std::string& message, const std::string& key, ToText toText,
                                                    const std::string& acceptText, const std::string& rejectText)
{
    kesto::SettingsValue<T>& added = node.AddValue<T>(name, std::move(value));
    // The default is already stored when the audits are connected, so no handler is there to see
    // it being set.
    ConnectChangeAudit(added, message, key, toText);
    ConnectValidationAudit(added, acceptText, rejectText);
    // Names are registered only for direct children of the root. Cycles or Volume of the SQSMode
    // group would otherwise be registered as if they were settings of the root.
    if (&node == node_) {
        Remember(name, added);
    }
    return added;
}

// Dereferences node_, so Build must have set it. The caller has to name T, because it cannot be
// deduced from a braced list. Elements have no names of their own: each is audited under the name
// of the list.
template <typename T, typename ToText>
void SettingsSchema::AddAuditedList(const std::string& name, const std::vector<T>& elements,
                                    const std::string& message, ToText toText, const std::string& acceptText,
                                    const std::string& rejectText)
{
    auto& list = node_->AddList<kesto::SettingsValue<T>>(name);
    Remember(name, list);
    for (const T& element : elements) {
        // An element reference lasts only until the next append: connect it now.
        kesto::SettingsValue<T>& added = list.AppendElement();
        // Set before the audits are connected, so that filling in the defaults meets no handler.
        added.SetValue(element);
        ConnectChangeAudit(added, message, name, toText);
        ConnectValidationAudit(added, acceptText, rejectText);
    }
}

// The schema keeps only a pointer to node, which EmitValidatedWhenNothingWaits uses long after
// Build has returned, so the node has to stay alive as long as signals can come.
void SettingsSchema::Build(kesto::SettingsNode& node)
{
    // Comes first: AddAudited compares against this pointer to decide what to register, and
    // AddAuditedList dereferences it.
    node_ = &node;
    // Shorthand for a setting directly below the root, whose name is also its key. T follows the
    // type of the value, so the literals below matter: 0.6F makes a float setting, 600 an int, and
    // std::string() a string where a bare literal would give a const char pointer.
    const auto plain = [this, &node](const std::string& name, auto value, const std::string& message, auto toText,
                                     const std::string& acceptText, const std::string& rejectText) {
        AddAudited(node, name, value, message, name, toText, acceptText, rejectText);
    };

    plain("InstrumentLabel", std::string(), "Changed instrument label", StringText, "Accept instrument label change",
          "Reject instrument label change");
    plain("AutomaticNetworkTimeUpdate", false, "automatic network time setting changed", BoolText,
          "Accept automatic network time setting change", "Reject automatic network time setting change");
    plain("ShowReminderScreenInsertPetriDish", true, "insert agar plate reminder setting changed", BoolText,
          "Accept insert agar plate reminder screen setting change",
          "Reject insert agar plate reminder screen setting change");
    plain("ShowReminderScreenRemovePetriDish", true, "Remove agar plate reminder setting changed", BoolText,
          "Accept remove agar plate reminder screen setting change",
          "Reject remove agar plate reminder screen setting change");
    plain("BarcodeScanNutrientPlate", true, "Scan agar plate barcode setting changed", BoolText,
          "Accept scan agar plate barcode setting change", "Reject scan agar plate barcode setting change");
    plain("BarcodeScanLid", true, "scan perforated lid setting changed", BoolText,
          "Accept scan lid barcode setting change", "Reject scan lid barcode setting change");
    plain("BarcodeScanSamplingLocation", true, "Scan sampling location barcode setting changed", BoolText,
          "Accept scan sampling location barcode setting change",
          "Reject scan sampling location barcode setting change");
    plain("CertificateAddress", std::string(), "Certificate address changed", StringText,
          "Accept certificate address change", "Reject certificate address change");
    AddAuditedList<std::string>("CustomerAddress", {"", "", ""}, "Customer address changed", StringText,
                                "Accept customer address change", "Reject customer address change");
    plain("DisplayBrightness", 0.6F, "Display brightness setting changed", PercentText,
          "Accept display brightness setting change", "Reject display brightness setting change");
    plain("ExpirationBehaviour", 1, "Calibration reminder setting changed", ExpirationBehaviourText,
          "Accept Certificate Expiration Behaviour setting change",
          "Reject certificate expiration behaviour setting change");
    plain("InactivityTimeout", 600, "Automatic standby setting changed", InactivityTimeoutText,
          "Accept automatic standby setting change", "Reject automatic standby setting change");
    // The name without its encoding: .UTF-8 is appended when the locale is set, which gives
    // en_US.UTF-8 for this default.
    plain("Language", std::string("en_US"), "Display language setting changed", LanguageText,
          "Accept display language setting change", "Reject display language setting change");
    plain("OperatorAccess", 0, "Instrument access setting changed", OperatorAccessText,
          "Accept instrument access setting change", "Reject instrument access setting change");
    plain("PreventCommonPasswords", true, "Common password prevention setting changed", BoolText,
          "Accept common password prevention setting change", "Reject common password prevention setting change");
    plain("AdminPasswordPolicy", 0, "Administrator password policy setting changed", AdminPasswordPolicyText,
          "Accept administrator password policy setting change",
          "Reject administrator password policy setting change");
    plain("OperatorPasswordPolicy", 0, "Operator password policy setting changed", OperatorPasswordPolicyText,
          "Accept operatot password policy setting change", "Reject operator password policy setting change");
    // The tree itself takes any text here. Whether the zone exists is checked when the change is
    // handled, and an unknown one is replaced by the zone before it.
    plain("TimeZone", std::string("UTC"), "time zone setting changed", StringText, "Accept time zone setting change",
          "Reject time zone setting change");
    plain("UsUnits", false, "Units setting changed", BoolText, "Accept units setting change",
          "Reject units setting change");
    plain("ValidationEnforced", true, "Approval of settings setting changed", BoolText,
          "Accept approval of settings setting change", "Reject approval of settings setting change");
    plain("MaxSealBreakDelayMonths", 12, "Max seal break delay time changed", IntText,
          "Accept max seal break delay time change", "Reject max seal break delay time change");

    // Only the group is registered by name; its four values share the key SQSMode.
    kesto::SettingsNode& sqs = node.AddNode("SQSMode");
    Remember("SQSMode", sqs);
    AddAudited(sqs, "Enable", false, "SQS setting changed", "SQSMode", BoolText, "Accept SQS setting change",
               "Reject SQS setting change");
    AddAudited(sqs, "Cycles", 5U, "SQS cycles setting changed", "SQSMode", UnsignedText,
               "Accept SQS cycles setting change", "Reject SQS cycles setting change");
    AddAudited(sqs, "Volume", 500.0F, "SQS Volume setting changed", "SQSMode", LitresText,
               "Accept SQS Volume setting change", "Reject SQS Volume setting change");
    AddAudited(sqs, "Duration", 30, "SQS wait duration setting changed", "SQSMode", MinutesText,
               "Accept SQS wait duration change", "Reject SQS wait duration change");

    plain("Network", kesto::PublicWifi{}, "Wifi settings changed", PublicWifiText, "Accept Wifi setting changes",
          "Reject Wifi setting changes");
    plain("HideAuditTrailWithoutLogin", false, "Audit trail access controll setting changed", BoolText,
          "Accept audit trail access controll setting change", "Reject audit trail access controll setting change");
    plain("IndicatePassFailCalibration", true, "Calibration indicator setting changed", BoolText,
          "Accept Calibration indicator setting change", "Reject Calibration indicator setting change");
    // Holds the public part only. The password of the technical user is kept under the same name
    // in the secret tree.
    plain("ActiveDirectory", kesto::PublicActiveDirectory(false, "", 0, "", false, "", "", "", "", "", ""),
          "Active Directory settings changed", PublicActiveDirectoryText, "Accept Active Directory setting changes",
          "Reject Active Directory setting changes");
    plain("MeshSynchronization", kesto::MeshSynchronization{}, "User synchronization setting changed",
          MeshSynchronizationText, "Accept user synchronization setting change",
          "Reject user synchronization setting change");
    plain("RestAPI", kesto::RestAPI{true, true}, "Remote control settings changed", RestApiText,
          "Accept Remote control setting changes", "Reject Remote control setting changes");

    // Travel with the document; no component reads them, so no audit either.
    Remember("MaxVolume", node.AddValue<int>("MaxVolume", 3000));
    Remember("MinVolume", node.AddValue<int>("MinVolume", 50));

    AddAuditedList<kesto::CalibrationSlot>("SamplingCalibrationSlots",
                                           {{0, false}, {1, false}, {2, false}, {3, false}, {4, false}},
                                           "Flow/Lid settings changed", CalibrationSlotText,
                                           "Accept flow/Lid setting changes", "Reject flow/Lid setting changes");
    // The first member is the enabled flag, and GetVolumes returns the enabled elements in this
    // order. With element 2 switched off it gives 100, 250, 1000 and 2000.
    AddAuditedList<kesto::Volume>("Volumes",
                                  {{true, 100.0F}, {true, 250.0F}, {true, 500.0F}, {true, 1000.0F}, {true, 2000.0F}},
                                  "Volume settings changed", VolumeText, "Accept volume change",
                                  "Reject volume change");
    // The first three start enabled, so GetDelays gives 300, 60 and 30 by default. The disabled 10
    // and 0 keep their places in the list.
    AddAuditedList<kesto::Delay>("Delays", {{true, 300}, {true, 60}, {true, 30}, {false, 10}, {false, 0}},
                                 "Delay setting changed", DelayText, "Accept Delay setting change",
                                 "Reject delay settings change");
}

}  // namespace korvan
