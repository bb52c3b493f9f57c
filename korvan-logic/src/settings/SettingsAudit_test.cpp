/*
 * Checks the audit entries that settings changes leave behind, from the change itself to its
 * approval or rejection. A table pairs a change with the texts it must produce; the parameterised
 * test starts a fresh instrument from its own files, applies the change, runs the event loop until
 * idle and compares the recorded entries, once for accepting and once for rejecting. A sandbox
 * replaces the process-wide state such a change can touch and puts locale and zone path back
 * afterwards. The remaining tests cover changes that must stay silent, number and language
 * formatting, and the escaping that lets joined fields be split again.
 */
#include <clocale>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "korvan-logic/report/AuditParameter.h"
#include "korvan-logic/settings/SettingsAuditTexts.h"
#include "korvan-logic/settings/SettingsSchemaBase.h"
#include "SettingsTestSupport.h"

namespace {

using korvan::SettingsSchema;
using korvan::testing::SettingsFiles;
using kesto::testing::RunUntilIdle;

// The placeholders stay as they are in the expected parameter: the template is its first field,
// and the old and new text follow as fields of their own.
const std::string kTemplate = "Old value: ${old_value}; New value: ${new_value}";

// The process-wide things a settings change may reach: the locale (language),
// the zone database (time zone) and system commands (network time).
class SystemSandbox {
public:
    // Locale and zone path are read in the initialiser list, before the body replaces the path, so
    // the destructor has the earlier values to put back.
    SystemSandbox() : locale_(std::setlocale(LC_ALL, nullptr)), zoneinfo_(kesto::SystemTime::GetZoneinfoPath())
    {
        // The two zones the TimeZone case needs: "UTC", which a fresh instrument starts with, and
        // "Europe/Zurich", which it changes to.
        for (const char* zone : {"UTC", "Europe/Zurich"}) {
            const auto file = zones_.Path() / zone;
            // A zone name may contain a slash: "Europe/Zurich" needs the directory "Europe" before
            // the file can be written, while for "UTC" the parent is the temporary directory
            // itself.
            std::filesystem::create_directories(file.parent_path());
            // The content is just the four letters a compiled zone file begins with; there is no
            // zone data behind them.
            zones_.WriteFile(zone, "TZif");
        }
        kesto::SystemTime::SetZoneinfoPath(zones_.Path().string() + "/");
    }
    // Runs before the members are destroyed, so the process no longer points at the temporary zone
    // directory when zones_ goes away.
    ~SystemSandbox()
    {
        std::setlocale(LC_ALL, locale_.c_str());
        kesto::SystemTime::SetZoneinfoPath(zoneinfo_);
    }
    // A copy would put locale and zone path back a second time, possibly while the first sandbox
    // is still in use.
    SystemSandbox(const SystemSandbox&) = delete;
    SystemSandbox& operator=(const SystemSandbox&) = delete;

    // Must stay declared above runner_, which is built from it: members are initialised in order
    // of declaration and destroyed in reverse, so the recorder is there for as long as runner_ is.
    std::shared_ptr<kesto::testing::RecordingCommandRunner> commands_ =
        std::make_shared<kesto::testing::RecordingCommandRunner>();

private:
    // A copy of the name, not the pointer setlocale returned: a later setlocale call may overwrite
    // that storage.
    std::string locale_;
    std::string zoneinfo_;
    kesto::testing::TempDir zones_;
    kesto::testing::ScopedCommandRunner runner_{commands_};
};

// One row of the table: a change to a fresh instrument and the exact texts expected from it.
// Several rows may share a key, for example a valid and an invalid value of the same setting.
struct AuditCase {
    // Becomes part of the test name, so it must be unique in the table and made of letters, digits
    // or underscores. That is why it can differ from key, as in "OperatorAccessInvalid".
    std::string name;
    // std::function lets rows with differently typed values, and so different lambda types, share
    // one vector.
    std::function<void(korvan::SettingsRepository&)> change;
    // Expected for the change itself and again for the second entry of a rejection, which records
    // the change back.
    std::string message;
    // The text of the value a fresh instrument starts with. A changed default therefore shows up
    // here, not only in the settings schema.
    std::string oldText;
    std::string newText;
    // The key settingChanged reports. For a value inside a group it is the group's key: a change
    // of "Cycles" is reported as "SQSMode".
    std::string key;
    std::string acceptText;
    std::string rejectText;
};

// T is deduced from the argument, so the literal's type matters: 0.75F sets a float and true a
// bool. A string literal would deduce const char*, hence Set<std::string> in the table. Key and
// value are captured by copy, because the lambda runs long after the table was built.
template <typename T>
std::function<void(korvan::SettingsRepository&)> Set(const std::string& key, T value)
{
    return [key, value](korvan::SettingsRepository& repository) { repository.GetSettings().SetValue<T>(key, value); };
}

// Like Set, but one level down, on the child node "SQSMode". Cycles is passed as 12U so that T
// becomes unsigned, while Duration is passed as a plain int.
template <typename T>
std::function<void(korvan::SettingsRepository&)> SetSqs(const std::string& key, T value)
{
    return [key, value](korvan::SettingsRepository& repository) {
        repository.GetSettings()["SQSMode"].SetValue<T>(key, value);
    };
}

// List comes first because it cannot be deduced and has to be spelled out, while T follows from
// the value. The key must name a setting of type List, as the pointer found is used directly.
template <typename List, typename T>
std::function<void(korvan::SettingsRepository&)> SetElement(const std::string& key, std::size_t index, T value)
{
    return [key, index, value](korvan::SettingsRepository& repository) {
        // The index counts from zero: 1 in the CustomerAddress row is the second line of the
        // address.
        repository.FindSetting<List>(key)->GetElement(index).SetValue(value);
    };
}

// Must stay above kCases, whose ActiveDirectory row copies it: objects in one source file are
// initialised in the order they are defined.
const kesto::PublicActiveDirectory kDirectory(true, "dc1", 636, "simple", true, "cn=tech", "tech", "ou=users",
                                              "(uid=*)", "ca.pem", "PEM");

// Texts are compared letter for letter, so a row has to repeat the wording of the entry exactly as
// it is written. The choice rows also go past both ends of their tables: policy 4 and policy -1
// must give the invalid text. InactivityTimeoutRemainder sets 90 seconds and expects "1 min", as
// the remainder is dropped.
const std::vector<AuditCase> kCases = {
    {"InstrumentLabel", Set<std::string>("InstrumentLabel", "Lab^1"), "Changed instrument label", "", "Lab^1",
     "InstrumentLabel", "Accept instrument label change", "Reject instrument label change"},
    {"AutomaticNetworkTimeUpdate", Set("AutomaticNetworkTimeUpdate", true), "automatic network time setting changed",
     "Disabled", "Enabled", "AutomaticNetworkTimeUpdate", "Accept automatic network time setting change",
     "Reject automatic network time setting change"},
    {"ShowReminderScreenInsertPetriDish", Set("ShowReminderScreenInsertPetriDish", false),
     "insert agar plate reminder setting changed", "Enabled", "Disabled", "ShowReminderScreenInsertPetriDish",
     "Accept insert agar plate reminder screen setting change",
     "Reject insert agar plate reminder screen setting change"},
    {"ShowReminderScreenRemovePetriDish", Set("ShowReminderScreenRemovePetriDish", false),
     "Remove agar plate reminder setting changed", "Enabled", "Disabled", "ShowReminderScreenRemovePetriDish",
     "Accept remove agar plate reminder screen setting change",
     "Reject remove agar plate reminder screen setting change"},
    {"BarcodeScanNutrientPlate", Set("BarcodeScanNutrientPlate", false), "Scan agar plate barcode setting changed",
     "Enabled", "Disabled", "BarcodeScanNutrientPlate", "Accept scan agar plate barcode setting change",
     "Reject scan agar plate barcode setting change"},
    {"BarcodeScanLid", Set("BarcodeScanLid", false), "scan perforated lid setting changed", "Enabled", "Disabled",
     "BarcodeScanLid", "Accept scan lid barcode setting change", "Reject scan lid barcode setting change"},
    {"BarcodeScanSamplingLocation", Set("BarcodeScanSamplingLocation", false),
     "Scan sampling location barcode setting changed", "Enabled", "Disabled", "BarcodeScanSamplingLocation",
     "Accept scan sampling location barcode setting change", "Reject scan sampling location barcode setting change"},
    {"CertificateAddress", Set<std::string>("CertificateAddress", "Main St 1"), "Certificate address changed", "",
     "Main St 1", "CertificateAddress", "Accept certificate address change", "Reject certificate address change"},
    {"CustomerAddress", SetElement<SettingsSchema::StringList>("CustomerAddress", 1, std::string("8000 Zurich")),
     "Customer address changed", "", "8000 Zurich", "CustomerAddress", "Accept customer address change",
     "Reject customer address change"},
    {"DisplayBrightness", Set("DisplayBrightness", 0.75F), "Display brightness setting changed", "60 %", "75 %",
     "DisplayBrightness", "Accept display brightness setting change", "Reject display brightness setting change"},
    {"ExpirationBehaviour", Set("ExpirationBehaviour", 0), "Calibration reminder setting changed",
     "Warn operator if calibration has expired", "Track calibration validity externally", "ExpirationBehaviour",
     "Accept Certificate Expiration Behaviour setting change",
     "Reject certificate expiration behaviour setting change"},
    {"ExpirationBehaviourInvalid", Set("ExpirationBehaviour", 2), "Calibration reminder setting changed",
     "Warn operator if calibration has expired", "Invalid Expiration behaviour detected!!", "ExpirationBehaviour",
     "Accept Certificate Expiration Behaviour setting change",
     "Reject certificate expiration behaviour setting change"},
    {"InactivityTimeout", Set("InactivityTimeout", 0), "Automatic standby setting changed", "10 min", "Never",
     "InactivityTimeout", "Accept automatic standby setting change", "Reject automatic standby setting change"},
    {"InactivityTimeoutRemainder", Set("InactivityTimeout", 90), "Automatic standby setting changed", "10 min",
     "1 min", "InactivityTimeout", "Accept automatic standby setting change", "Reject automatic standby setting change"},
    {"Language", Set<std::string>("Language", "de_CH"), "Display language setting changed", "EN", "DE", "Language",
     "Accept display language setting change", "Reject display language setting change"},
    {"OperatorAccess", Set("OperatorAccess", 1), "Instrument access setting changed", "Operator login not required",
     "Operator login required", "OperatorAccess", "Accept instrument access setting change",
     "Reject instrument access setting change"},
    {"OperatorAccessInvalid", Set("OperatorAccess", 5), "Instrument access setting changed",
     "Operator login not required", "Invalid Operator Access detected!!!", "OperatorAccess",
     "Accept instrument access setting change", "Reject instrument access setting change"},
    {"PreventCommonPasswords", Set("PreventCommonPasswords", false), "Common password prevention setting changed",
     "Enabled", "Disabled", "PreventCommonPasswords", "Accept common password prevention setting change",
     "Reject common password prevention setting change"},
    {"AdminPasswordPolicy", Set("AdminPasswordPolicy", 3), "Administrator password policy setting changed",
     "No administrator password policy", "Secure administrator password policy", "AdminPasswordPolicy",
     "Accept administrator password policy setting change", "Reject administrator password policy setting change"},
    {"AdminPasswordPolicyInvalid", Set("AdminPasswordPolicy", -1), "Administrator password policy setting changed",
     "No administrator password policy", "Invalid administrator password policy detected!!!", "AdminPasswordPolicy",
     "Accept administrator password policy setting change", "Reject administrator password policy setting change"},
    {"OperatorPasswordPolicy", Set("OperatorPasswordPolicy", 2), "Operator password policy setting changed",
     "No operator password policy", "Medium operator password policy", "OperatorPasswordPolicy",
     "Accept operatot password policy setting change", "Reject operator password policy setting change"},
    {"OperatorPasswordPolicyInvalid", Set("OperatorPasswordPolicy", 4), "Operator password policy setting changed",
     "No operator password policy", "Invalid operator password policy detected!!!", "OperatorPasswordPolicy",
     "Accept operatot password policy setting change", "Reject operator password policy setting change"},
    {"TimeZone", Set<std::string>("TimeZone", "Europe/Zurich"), "time zone setting changed", "UTC", "Europe/Zurich",
     "TimeZone", "Accept time zone setting change", "Reject time zone setting change"},
    {"UsUnits", Set("UsUnits", true), "Units setting changed", "Disabled", "Enabled", "UsUnits",
     "Accept units setting change", "Reject units setting change"},
    {"ValidationEnforced", Set("ValidationEnforced", false), "Approval of settings setting changed", "Enabled",
     "Disabled", "ValidationEnforced", "Accept approval of settings setting change",
     "Reject approval of settings setting change"},
    {"MaxSealBreakDelayMonths", Set("MaxSealBreakDelayMonths", -3), "Max seal break delay time changed", "12", "-3",
     "MaxSealBreakDelayMonths", "Accept max seal break delay time change", "Reject max seal break delay time change"},
    {"SQSEnable", SetSqs("Enable", true), "SQS setting changed", "Disabled", "Enabled", "SQSMode",
     "Accept SQS setting change", "Reject SQS setting change"},
    {"SQSCycles", SetSqs("Cycles", 12U), "SQS cycles setting changed", "5", "12", "SQSMode",
     "Accept SQS cycles setting change", "Reject SQS cycles setting change"},
    {"SQSVolume", SetSqs("Volume", 1000.0F), "SQS Volume setting changed", "500 L", "1000 L", "SQSMode",
     "Accept SQS Volume setting change", "Reject SQS Volume setting change"},
    {"SQSDuration", SetSqs("Duration", 45), "SQS wait duration setting changed", "30 min", "45 min", "SQSMode",
     "Accept SQS wait duration change", "Reject SQS wait duration change"},
    {"Network", Set("Network", kesto::PublicWifi{true, kesto::WifiAuthMethod::kEapTls, "Lab", "me", "CA", "CC"}),
     "Wifi settings changed", "Disabled", "ssid=Lab, authMethod=eap-tls, identity=me, caCert=CA, clientCert=CC",
     "Network", "Accept Wifi setting changes", "Reject Wifi setting changes"},
    {"HideAuditTrailWithoutLogin", Set("HideAuditTrailWithoutLogin", true),
     "Audit trail access controll setting changed", "Disabled", "Enabled", "HideAuditTrailWithoutLogin",
     "Accept audit trail access controll setting change", "Reject audit trail access controll setting change"},
    {"IndicatePassFailCalibration", Set("IndicatePassFailCalibration", false), "Calibration indicator setting changed",
     "Enabled", "Disabled", "IndicatePassFailCalibration", "Accept Calibration indicator setting change",
     "Reject Calibration indicator setting change"},
    {"ActiveDirectory", Set("ActiveDirectory", kDirectory), "Active Directory settings changed",
     "serverName=, port=0, authentication=, useSecure=Disabled, technicalUserDistinguishedName=, "
     "technicalUserSamAccountName=, userBaseDistinguishedName=, ldapSearchFilter=, tlsCaCertificateName=, "
     "tlsCaCertificateContent=",
     "serverName=dc1, port=636, authentication=simple, useSecure=Enabled, technicalUserDistinguishedName=cn=tech, "
     "technicalUserSamAccountName=tech, userBaseDistinguishedName=ou=users, ldapSearchFilter=(uid=*), "
     "tlsCaCertificateName=ca.pem, tlsCaCertificateContent=PEM",
     "ActiveDirectory", "Accept Active Directory setting changes", "Reject Active Directory setting changes"},
    {"MeshSynchronization", Set("MeshSynchronization", kesto::MeshSynchronization{true}),
     "User synchronization setting changed", "Disabled", "Enabled", "MeshSynchronization",
     "Accept user synchronization setting change", "Reject user synchronization setting change"},
    {"RestAPI", Set("RestAPI", kesto::RestAPI{false, true}), "Remote control settings changed",
     "allowSamplingStart = Enabled\nallowSamplingLastResult = Enabled",
     "allowSamplingStart = Disabled\nallowSamplingLastResult = Enabled", "RestAPI",
     "Accept Remote control setting changes", "Reject Remote control setting changes"},
    {"SamplingCalibrationSlots",
     SetElement<SettingsSchema::CalibrationSlotList>("SamplingCalibrationSlots", 2, kesto::CalibrationSlot{2, true}),
     "Flow/Lid settings changed", "Slot 2 disabled", "Slot 2 enabled", "SamplingCalibrationSlots",
     "Accept flow/Lid setting changes", "Reject flow/Lid setting changes"},
    {"Volumes", SetElement<SettingsSchema::VolumeList>("Volumes", 0, kesto::Volume{false, 100.0F}),
     "Volume settings changed", "100 L", "Disabled", "Volumes", "Accept volume change", "Reject volume change"},
    {"Delays", SetElement<SettingsSchema::DelayList>("Delays", 3, kesto::Delay{true, 10}), "Delay setting changed",
     "Disabled", "10 s", "Delays", "Accept Delay setting change", "Reject delay settings change"},
};

// googletest builds a new fixture for each row, so keys_ starts empty and the sandbox is fresh.
// Within one row the test starts two instruments one after the other, and settings_ holds the
// current one.
class SettingsAuditTest : public ::testing::TestWithParam<AuditCase> {
protected:
    // Work still queued is run here, while sandbox_ and settings_ exist, and not left to the next
    // test.
    void TearDown() override { RunUntilIdle(); }

    // A fresh instrument, logged in with approval enforced, after one change.
    korvan::SettingsRepository& ChangeOnFreshInstrument(SettingsFiles& files)
    {
        // Kept in the fixture because the reference returned below points into it and has to
        // outlive this call.
        settings_ = files.Start();
        korvan::SettingsRepository& repository = *settings_->GetSettingsRepository();
        // Connected after the start and before the change, so keys_ holds what the change reports
        // and nothing from the start-up.
        repository.settingChanged.Connect([this](std::string key) { keys_.push_back(key); });
        // Has to come before the change: with validation on, the new value waits for a decision,
        // and that waiting change is what the test then accepts or rejects.
        repository.EnableValidation();
        GetParam().change(repository);
        // Lets queued work finish, so that the caller counts the entries of the finished change.
        RunUntilIdle();
        return repository;
    }

    // Declared first, so it is set up before an instrument starts and restored only after
    // settings_ has been destroyed.
    SystemSandbox sandbox_;
    std::shared_ptr<korvan::Settings> settings_;
    std::vector<std::string> keys_;
};

// Accepting and rejecting each end the waiting change, so they cannot follow each other on one
// instrument. Each block therefore starts from new files and makes the change again.
TEST_P(SettingsAuditTest, ChangeAcceptAndRejectWriteTheirEntries)
{
    const AuditCase& expected = GetParam();
    // Joined by the same function the report code offers, so fields holding the separator are
    // escaped: for the label "Lab^1" the old text is empty and the new one ends up as Lab\^1.
    const std::string changeParameter = korvan::report::JoinSettingChangeParameter(kTemplate, expected.oldText,
                                                                                   expected.newText);
    {
        SettingsFiles files;
        korvan::SettingsRepository& repository = ChangeOnFreshInstrument(files);
        // Refers to the live list, not a snapshot: after Clear and the approval below, the same
        // name shows the new entry.
        const auto& entries = files.audit_->Entries();
        // Exactly one, so a change that is logged twice fails too. The assertion ends the test
        // before entries[0] could be read from an empty list.
        ASSERT_EQ(1U, entries.size());
        EXPECT_EQ(3, entries[0].category);
        EXPECT_EQ(expected.message, entries[0].message);
        EXPECT_EQ(changeParameter, entries[0].parameter);
        // The way back: splitting must give three fields again, even when one is empty or contains
        // the separator.
        EXPECT_EQ((std::vector<std::string>{kTemplate, expected.oldText, expected.newText}),
                  korvan::report::SplitAuditParameter(entries[0].parameter));
        // Compares the whole list, so a second signal for the same change would fail as well.
        EXPECT_EQ(std::vector<std::string>{expected.key}, keys_);

        files.audit_->Clear();
        // The empty list names no key, and the one waiting change is still accepted. The entry
        // then carries the approver's name as its parameter, not the values.
        ASSERT_TRUE(repository.AcceptSettingsChange({}, "approver", korvan::testing::AdministratorApproval()));
        RunUntilIdle();
        ASSERT_EQ(1U, entries.size());
        EXPECT_EQ(expected.acceptText, entries[0].message);
        EXPECT_EQ("approver", entries[0].parameter);
    }
    keys_.clear();
    {
        SettingsFiles files;
        korvan::SettingsRepository& repository = ChangeOnFreshInstrument(files);
        // Drops the entry of the change itself, so the two counted below both come from the
        // rejection.
        files.audit_->Clear();
        ASSERT_TRUE(repository.RejectSettingsChange({}, "approver", korvan::testing::AdministratorApproval()));
        RunUntilIdle();
        const auto& entries = files.audit_->Entries();
        // A rejection leaves two entries in a fixed order: first the decision with the approver's
        // name, then the value going back.
        ASSERT_EQ(2U, entries.size());
        EXPECT_EQ(expected.rejectText, entries[0].message);
        EXPECT_EQ("approver", entries[0].parameter);
        EXPECT_EQ(expected.message, entries[1].message);
        // Old and new text are swapped here, as the value returns to where it was: for
        // DisplayBrightness the entry goes from "75 %" to "60 %".
        EXPECT_EQ(korvan::report::JoinSettingChangeParameter(kTemplate, expected.newText, expected.oldText),
                  entries[1].parameter);
    }
}

// The lambda names each test after its row, so a failure shows which setting is affected and not
// just an index.
INSTANTIATE_TEST_SUITE_P(EveryAuditedKey, SettingsAuditTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<AuditCase>& info) { return info.param.name; });

// Three ways to stay silent: setting the value already there, setting one that reads the same as
// text, and changing a key that has no audit row. Validation stays off here, as no decision is
// involved.
TEST(SettingsAuditTexts, EqualValuesAndUnauditedKeysWriteNothing)
{
    // Declared before files and settings, so it is destroyed after them and the process state
    // stays replaced while the instrument runs.
    SystemSandbox sandbox;
    SettingsFiles files;
    auto settings = files.Start();
    kesto::SettingsNode& node = settings->GetSettingsRepository()->GetSettings();
    // Both this value and "en_US" below are what a fresh instrument already holds, so nothing
    // changes.
    node.SetValue<bool>("BarcodeScanLid", true);
    node.SetValue<std::string>("Language", "en_US");
    // A change the row's texts cannot show ("EN" both) writes no row.
    node.SetValue<std::string>("Language", "en_GB");
    // A default network reads "Disabled", the same text the fresh instrument's network gives.
    node.SetValue("Network", kesto::PublicWifi{});
    node.SetValue<int>("MaxVolume", 2500);
    node.SetValue<int>("MinVolume", 10);
    // Needed before the check: an entry still waiting in the queue would otherwise go unnoticed.
    RunUntilIdle();
    EXPECT_TRUE(files.audit_->Entries().empty());
}

// Fixes the digits for each unit: none for percent, litres, minutes and seconds, two for bar,
// three for a character without a unit. 0.6F with '%' gives "60 %", so the fraction is multiplied
// by 100.
TEST(SettingsAuditTexts, NumbersUseFixedPointWithAPointInEveryLocale)
{
    // Copied into a string, because the locale change on the next line may overwrite what the
    // returned pointer refers to.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    std::locale::global(std::locale::classic());
    // The close calls depend on how floats are stored: 1.005F is slightly below 1.005 and so gives
    // "1.00 bar", not "1.01 bar". 1.23456F rounds up to "1.235", and '?' shows that an unknown
    // unit yields a bare number.
    const std::vector<std::tuple<char, float, std::string>> cases = {
        {'%', 0.6F, "60 %"},    {'%', 0.005F, "0 %"},    {'b', 1.005F, "1.00 bar"}, {'b', 2.5F, "2.50 bar"},
        {'l', 500.0F, "500 L"}, {'m', 30.0F, "30 min"},  {'s', 10.0F, "10 s"},      {'x', 1.23456F, "1.235"},
        {'l', -2.0F, "-2 L"},   {'?', 0.0F, "0.000"},
    };
    for (const auto& [unit, value, text] : cases) {
        EXPECT_EQ(text, korvan::SettingsSchemaBase::FormatWithUnit(unit, value)) << unit << " " << value;
    }
    std::setlocale(LC_ALL, previous.c_str());
}

// Covers the edges of the cut: no underscore keeps the whole code, an empty string stays empty,
// and with two underscores the first one counts.
TEST(SettingsAuditTexts, LanguageCodeIsThePartBeforeTheFirstUnderscoreInUpperCase)
{
    EXPECT_EQ("EN", korvan::settings::LanguageText("en_US"));
    EXPECT_EQ("ZH", korvan::settings::LanguageText("zh_CN"));
    EXPECT_EQ("XX", korvan::settings::LanguageText("xx"));
    EXPECT_EQ("", korvan::settings::LanguageText(""));
    EXPECT_EQ("PT", korvan::settings::LanguageText("pt_BR_x"));
}

// Joined fields are separated by ^, and a backslash marks a ^ that belongs to a field. Joining and
// splitting must therefore return the same three fields for separators, backslashes and empty
// texts.
TEST(SettingsAuditTexts, FieldsHoldingTheSeparatorSplitBackUnchanged)
{
    // The pair with an old text ending in a backslash is the hard one: that backslash lands right
    // before the separator and must not make it look like part of the field.
    for (const auto& [oldText, newText] : std::vector<std::pair<std::string, std::string>>{
             {"a^b", "c"}, {"", "^"}, {"\\", "^\\^"}, {"x\\", "\\^y"}, {"", ""}}) {
        const std::string joined = korvan::report::JoinSettingChangeParameter(kTemplate, oldText, newText);
        EXPECT_EQ((std::vector<std::string>{kTemplate, oldText, newText}), korvan::report::SplitAuditParameter(joined))
            << joined;
    }
    // Pins the joined form itself, which a round trip alone would not: the ^ inside a^b gets a
    // backslash, the two separators do not.
    EXPECT_EQ(kTemplate + "^a\\^b^c", korvan::report::JoinSettingChangeParameter(kTemplate, "a^b", "c"));
}

}  // namespace
