/*
 * Drives a settings repository through starts, changes, approvals, rejections and restarts, and
 * checks what results in the tree, in the files on disk and in the audit trail. The fixture keeps
 * the files while each Start() replaces the facade above them, so a second Start() sees what the
 * first one left on disk. Signals and audit entries pass through the main loop, so a test has to
 * let the loop run idle before it counts them; Audit() and ClearAudit() do that themselves.
 * EnableValidation() plays the part of a login and DisableValidation() that of a logout.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "SettingsTestSupport.h"

namespace {

using korvan::report::RecordingAudittrailWriter;
using korvan::testing::SettingsFiles;
using kesto::testing::RunUntilIdle;
using Path = std::vector<std::string>;

// A literal that does not parse fails the calling test through EXPECT, with the parser's errors as
// the message, but the test runs on with whatever was read.
Json::Value Parse(const std::string& text)
{
    Json::Value document;
    std::string errors;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &document, &errors)) << errors;
    return document;
}

// The whole document a first save must write. Json::Value equality also compares the number type,
// so 500.0 and 500 are different here, while the order of members does not matter. The long
// DisplayBrightness is the float nearest to 0.6 widened to a double; a plain 0.6 would not compare
// equal.
const char* const kDefaultSettings = R"({"Settings": {
  "InstrumentLabel": "", "AutomaticNetworkTimeUpdate": false,
  "ShowReminderScreenInsertPetriDish": true, "ShowReminderScreenRemovePetriDish": true,
  "BarcodeScanNutrientPlate": true, "BarcodeScanLid": true, "BarcodeScanSamplingLocation": true,
  "CertificateAddress": "", "CustomerAddress": ["", "", ""], "DisplayBrightness": 0.60000002384185791,
  "ExpirationBehaviour": 1, "InactivityTimeout": 600, "Language": "en_US", "OperatorAccess": 0,
  "PreventCommonPasswords": true, "AdminPasswordPolicy": 0, "OperatorPasswordPolicy": 0, "TimeZone": "UTC",
  "UsUnits": false, "ValidationEnforced": true, "MaxSealBreakDelayMonths": 12,
  "SQSMode": {"Enable": false, "Cycles": 5, "Volume": 500.0, "Duration": 30},
  "Network": {"Enable": false, "AuthMethod": "unknown", "Ssid": "", "Identity": "", "CaCert": "", "ClientCert": ""},
  "HideAuditTrailWithoutLogin": false, "IndicatePassFailCalibration": true,
  "ActiveDirectory": {"Enable": false, "ServerName": "", "Port": 0, "Authentication": "", "UseSecure": false,
    "TechnicalUserDistinguishedName": "", "TechnicalUserSamAccountName": "", "UserBaseDistinguishedName": "",
    "LdapSearchFilter": "", "TlsCaCertificateName": "", "TlsCaCertificateContent": ""},
  "MeshSynchronization": {"Enable": false},
  "RestAPI": {"AllowSamplingStart": true, "AllowSamplingLastResult": true},
  "MaxVolume": 3000, "MinVolume": 50,
  "SamplingCalibrationSlots": [{"Slot": 0, "Enable": false}, {"Slot": 1, "Enable": false},
    {"Slot": 2, "Enable": false}, {"Slot": 3, "Enable": false}, {"Slot": 4, "Enable": false}],
  "Volumes": [{"Enable": true, "Volume": 100.0}, {"Enable": true, "Volume": 250.0}, {"Enable": true, "Volume": 500.0},
    {"Enable": true, "Volume": 1000.0}, {"Enable": true, "Volume": 2000.0}],
  "Delays": [{"Enable": true, "Duration": 300}, {"Enable": true, "Duration": 60}, {"Enable": true, "Duration": 30},
    {"Enable": false, "Duration": 10}, {"Enable": false, "Duration": 0}]
}})";

// AuthMethod is expected in lower case on saving, although a file that says "PSK" is read as well,
// as the secrets test below shows.
const char* const kDefaultSecretSettings = R"({"SecretSettings": {
  "Network": {"AuthMethod": "psk", "Passphrase": "", "PrivateKey": "", "PrivateKeyPasswd": ""},
  "ActiveDirectory": {"TechnicalUserPassword": ""}
}})";

// Start of the audit parameter of a changed value. The old and the new value follow, each after a
// "^": a change from en_US to de_CH ends in "^EN^DE".
const std::string kTemplate = "Old value: ${old_value}; New value: ${new_value}";

// Gives the permission bits, including setuid, setgid and sticky, or -1 when stat fails. A
// comparison with 0600 therefore also proves that the file exists, whereas "not 0644" holds for an
// absent file too.
int ModeOf(const std::string& file)
{
    struct stat status {};
    return stat(file.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

class SettingsRepositoryTest : public ::testing::Test {
protected:
    // Callbacks still queued in the loop run here, while the fixture's members are alive, and do
    // not spill over into the next test.
    void TearDown() override { RunUntilIdle(); }

    // Starts the program: a new facade on the files as they are on disk.
    korvan::SettingsRepository& Start()
    {
        // What the previous facade still has queued is delivered before that facade is replaced.
        // The returned reference belongs to the facade now in settings_, so a test takes a new one
        // after each start.
        RunUntilIdle();
        settings_ = files_.Start();
        return *settings_->GetSettingsRepository();
    }
    const std::vector<RecordingAudittrailWriter::Entry>& Audit()
    {
        // Entries are written when the loop delivers the signals, so without this run a change
        // just made would not show yet.
        RunUntilIdle();
        return files_.audit_->Entries();
    }

    void ClearAudit()
    {
        // The loop runs before the clearing; otherwise entries of earlier steps would arrive
        // afterwards and be counted with the next step.
        RunUntilIdle();
        files_.audit_->Clear();
    }

    // Declared before settings_, so it is destroyed after it: the files and the audit recorder
    // outlast the facade that uses them.
    SettingsFiles files_;
    std::shared_ptr<korvan::Settings> settings_;
};

TEST_F(SettingsRepositoryTest, FirstSaveWritesEveryKeyAtItsDefaultAndASecondStartReadsThemBack)
{
    korvan::SettingsRepository& repository = Start();
    // Loading only reads: a start without files leaves the defaults in the tree and creates
    // neither file.
    EXPECT_FALSE(files_.Exists(SettingsFiles::kSettings));
    EXPECT_FALSE(files_.Exists(SettingsFiles::kSecret));

    ASSERT_TRUE(repository.SaveSettings());
    EXPECT_EQ(Parse(kDefaultSettings), files_.ReadSettings(SettingsFiles::kSettings));
    // The validation file holds approved values of waiting changes alone; with nothing waiting,
    // reading it gives null.
    EXPECT_TRUE(files_.Read(SettingsFiles::kValidation).isNull());
    EXPECT_FALSE(files_.Exists(SettingsFiles::kSecret)) << "only a save of the secret tree writes its files";

    ASSERT_TRUE(repository.SaveSecretSettings());
    EXPECT_EQ(Parse(kDefaultSecretSettings), files_.ReadSettings(SettingsFiles::kSecret));
    for (const char* secret : {SettingsFiles::kSecret, SettingsFiles::kSecretValidation}) {
        EXPECT_EQ(0600, ModeOf(files_.PathOf(secret))) << secret;
    }

    // This time the values come from the files. Saving them again and getting the same documents
    // shows that no value changes its content or number type on the way through the tree.
    korvan::SettingsRepository& again = Start();
    ASSERT_TRUE(again.SaveSettings());
    ASSERT_TRUE(again.SaveSecretSettings());
    EXPECT_EQ(Parse(kDefaultSettings), files_.ReadSettings(SettingsFiles::kSettings));
    EXPECT_EQ(Parse(kDefaultSecretSettings), files_.ReadSettings(SettingsFiles::kSecret));
    EXPECT_TRUE(Audit().empty()) << "loading and saving audit nothing";
}

TEST_F(SettingsRepositoryTest, OlderFileKeepsDefaultsForMissingKeysAndListsKeepTheirLength)
{
    // Covers the ways a file can deviate from the tree: a key the tree does not know, lists
    // shorter and longer than the tree's five elements, and null elements. Null leaves an element
    // at its default, Volumes 3 and 4 keep theirs because the file ends before them, and the sixth
    // Delays element with Duration 99 has no place and is dropped.
    files_.Write(SettingsFiles::kSettings, R"({"Settings": {"Language": "de_CH", "UnknownKey": 7,
        "Volumes": [{"Enable": false, "Volume": 50.0}, null, {"Enable": true, "Volume": 300.0}],
        "Delays": [null, null, null, null, null, {"Enable": true, "Duration": 99}]}})");
    korvan::SettingsRepository& repository = Start();
    EXPECT_EQ("de_CH", repository.GetSettings().GetValue<std::string>("Language"));
    EXPECT_EQ(600, repository.GetSettings().GetValue<int>("InactivityTimeout"));
    ASSERT_TRUE(repository.SaveSettings());

    // Starts from the full defaults and edits just the three places the file really sets, so the
    // comparison also catches an UnknownKey or a sixth delay that slipped through.
    Json::Value expected = Parse(kDefaultSettings);
    expected["Settings"]["Language"] = "de_CH";
    expected["Settings"]["Volumes"][0] = Parse(R"({"Enable": false, "Volume": 50.0})");
    expected["Settings"]["Volumes"][2] = Parse(R"({"Enable": true, "Volume": 300.0})");
    EXPECT_EQ(expected, files_.ReadSettings(SettingsFiles::kSettings));
    EXPECT_TRUE(Audit().empty()) << "values read from a file are no changes";
}

TEST_F(SettingsRepositoryTest, ApprovedLanguageChangeWaitsSurvivesARestartAndIsAcceptedByPath)
{
    korvan::SettingsRepository& repository = Start();
    repository.EnableValidation();
    settings_->SetLanguage("de_CH");

    EXPECT_EQ("de_CH", settings_->GetLanguage()) << "the new value is in force while it waits";
    EXPECT_TRUE(repository.HasUnvalidatedSettingsChange());
    // The validation file keeps the old, still approved value and nothing else; the new one
    // belongs in the settings file. The test calls no save itself: setting the language through
    // the facade is enough to write both.
    EXPECT_EQ(Parse(R"({"Settings": {"Language": "en_US"}})"), files_.ReadSettings(SettingsFiles::kValidation));
    ASSERT_EQ(1U, Audit().size());
    EXPECT_EQ("Display language setting changed", Audit()[0].message);
    EXPECT_EQ(kTemplate + "^EN^DE", Audit()[0].parameter);
    ClearAudit();

    // No login follows this start, yet the change still waits, because the waiting state is read
    // back from the validation file.
    korvan::SettingsRepository& restarted = Start();
    EXPECT_EQ("de_CH", settings_->GetLanguage());
    ASSERT_TRUE(restarted.HasUnvalidatedSettingsChange());
    int validated = 0;
    restarted.settingsValidated.Connect([&validated] { ++validated; });

    EXPECT_TRUE(restarted.AcceptSettingsChange({"Language"}, "admin", korvan::testing::AdministratorApproval()));
    // The repository carries out a decision twice, first on a trial copy that it saves and then on
    // the tree. A single entry shows that what the copy emitted never reached the trail.
    ASSERT_EQ(1U, Audit().size());
    EXPECT_EQ(3, Audit()[0].category);
    EXPECT_EQ("Accept display language setting change", Audit()[0].message);
    EXPECT_EQ("admin", Audit()[0].parameter);
    // The signal is delivered by the loop, so this count is right only after the Audit() calls
    // above have run it.
    EXPECT_EQ(1, validated);
    EXPECT_EQ("de_CH", settings_->GetLanguage());
    EXPECT_FALSE(restarted.HasUnvalidatedSettingsChange());
    EXPECT_TRUE(files_.Read(SettingsFiles::kValidation).isNull());
    EXPECT_EQ("de_CH", files_.Read(SettingsFiles::kSettings)["Settings"]["Language"].asString());
}

TEST_F(SettingsRepositoryTest, RejectedChangeRestoresTheApprovedValueWithBothEntries)
{
    korvan::SettingsRepository& repository = Start();
    repository.EnableValidation();
    settings_->SetLanguage("fr_FR");
    Start();
    korvan::SettingsRepository& restarted = *settings_->GetSettingsRepository();
    ClearAudit();

    EXPECT_TRUE(restarted.RejectSettingsChange({"Language"}, "admin", korvan::testing::AdministratorApproval()));
    // A rejection is a decision and also a change of the value in force, so it leaves two entries
    // in this order: the decision under the approver's name, then the step back from fr_FR to
    // en_US.
    ASSERT_EQ(2U, Audit().size());
    EXPECT_EQ("Reject display language setting change", Audit()[0].message);
    EXPECT_EQ("admin", Audit()[0].parameter);
    EXPECT_EQ("Display language setting changed", Audit()[1].message);
    EXPECT_EQ(kTemplate + "^FR^EN", Audit()[1].parameter);
    EXPECT_EQ("en_US", settings_->GetLanguage());
    EXPECT_EQ("en_US", files_.Read(SettingsFiles::kSettings)["Settings"]["Language"].asString());
    EXPECT_TRUE(files_.Read(SettingsFiles::kValidation).isNull());
}

// While approval is on, only a system administrator who gave the password
// again moves the approved side, public or secret: any other grant is refused
// and nothing changes, in the tree or on file, nor is anything audited; a
// restore's grant passes only over an approved side that could not be read.
TEST_F(SettingsRepositoryTest, OnlyAnAdministratorsApprovalMovesTheApprovedSide)
{
    using Grant = korvan::SettingsRepository::Grant;
    korvan::SettingsRepository& repository = Start();
    repository.EnableValidation();
    settings_->SetLanguage("fr_FR");
    repository.GetSecretSettings().SetValue("ActiveDirectory", kesto::SecretActiveDirectory{"pw"});
    ASSERT_TRUE(repository.SaveSettings());
    ASSERT_TRUE(repository.SaveSecretSettings());
    // Accepting would move the approved Language from en_US to fr_FR, so the grant is examined.
    // None() has no ground, the approvals fail on the user type or on the password, and
    // ApprovedSideUnread() counts only while the repository itself holds the approved side to be
    // unread, which it does not after a start and save like this.
    const std::pair<const char*, Grant> refused[] = {
        {"none", Grant::None()},
        {"service engineer", Grant::Approval(kesto::UserType::kServiceEngineer, true)},
        {"user administrator", Grant::Approval(kesto::UserType::kUserAdmin, true)},
        {"operator", Grant::Approval(kesto::UserType::kOperator, true)},
        {"no user", Grant::Approval(std::nullopt, true)},
        {"password not given again", Grant::Approval(kesto::UserType::kSysAdmin, false)},
        {"approved side read", Grant::ApprovedSideUnread()},
    };
    // Taken once before the loop, so a refusal that altered the file would show in its own round
    // and in the later ones.
    const Json::Value validation = files_.Read(SettingsFiles::kValidation);
    for (const auto& [name, grant] : refused) {
        SCOPED_TRACE(name);
        ClearAudit();
        EXPECT_FALSE(repository.AcceptSettingsChange({"Language"}, "admin", grant));
        EXPECT_FALSE(repository.AcceptSecretSettingsChange({}, "admin", grant));
        EXPECT_TRUE(Audit().empty());
        EXPECT_TRUE(repository.HasUnvalidatedSettingsChange());
        EXPECT_TRUE(repository.GetSecretSettings().HasUnvalidatedChange());
        EXPECT_EQ(files_.Read(SettingsFiles::kValidation), validation);
    }
    // The same calls now succeed with nothing changed but the grant, which shows that the refusals
    // above were due to the grant and not to the path or the state.
    EXPECT_TRUE(repository.AcceptSettingsChange({"Language"}, "admin", korvan::testing::AdministratorApproval()));
    EXPECT_TRUE(repository.AcceptSecretSettingsChange({}, "admin", korvan::testing::AdministratorApproval()));
    EXPECT_FALSE(repository.HasUnvalidatedSettingsChange());
    EXPECT_FALSE(repository.GetSecretSettings().HasUnvalidatedChange());
}

TEST_F(SettingsRepositoryTest, EveryFormOfTheWholeTreePathAcceptsEveryWaitingChange)
{
    // An empty path, an empty first key and "*" all mean the whole tree. Each round makes its own
    // three changes, one of them nested in SQSMode.
    for (const Path& path : {Path{}, Path{""}, Path{"*"}}) {
        korvan::SettingsRepository& repository = Start();
        repository.EnableValidation();
        repository.GetSettings().SetValue<bool>("UsUnits", true);
        repository.GetSettings()["SQSMode"].SetValue<unsigned>("Cycles", 9);
        repository.GetSettings().SetValue<int>("MaxVolume", 2000);
        // Removes the entries for making the changes, so that those left come from the acceptance.
        ClearAudit();

        EXPECT_TRUE(repository.AcceptSettingsChange(
            path, "Changed to userless mode", korvan::testing::AdministratorApproval()));
        std::vector<std::string> messages;
        for (const auto& entry : Audit()) {
            EXPECT_EQ("Changed to userless mode", entry.parameter);
            messages.push_back(entry.message);
        }
        // Sorted because the order in which the elements of a tree report their acceptance is not
        // what is tested here.
        std::sort(messages.begin(), messages.end());
        EXPECT_EQ((std::vector<std::string>{"Accept SQS cycles setting change", "Accept units setting change"}),
                  messages)
            << "MaxVolume has no approval texts";
        EXPECT_FALSE(repository.HasUnvalidatedSettingsChange());
        EXPECT_TRUE(files_.Read(SettingsFiles::kValidation).isNull());
        // With approval off the defaults return at once instead of waiting. They must be saved
        // too: the next round starts from these files, and setting a value the tree already has
        // would be no change, leaving nothing to accept.
        repository.DisableValidation();
        repository.GetSettings().SetValue<bool>("UsUnits", false);
        repository.GetSettings()["SQSMode"].SetValue<unsigned>("Cycles", 5);
        repository.GetSettings().SetValue<int>("MaxVolume", 3000);
        repository.SaveSettings();
    }
}

TEST_F(SettingsRepositoryTest, APathThatNamesNoElementIsRefusedAndNothingIsSaved)
{
    korvan::SettingsRepository& repository = Start();
    repository.EnableValidation();
    repository.GetSettings().SetValue<bool>("UsUnits", true);
    kesto::testing::LogCapture log;
    // One path for each way to miss: an unknown name, an index past the five volumes, an index
    // that is no number, and an unknown member of a known object. The secret tree gets the same
    // paths and knows none of them.
    for (const Path& path : {Path{"NoSuchSetting"}, Path{"Volumes", "7"}, Path{"Volumes", "x"},
                             Path{"SQSMode", "Nothing"}}) {
        EXPECT_FALSE(repository.AcceptSettingsChange(path, "admin", korvan::testing::AdministratorApproval()));
        EXPECT_FALSE(repository.RejectSettingsChange(path, "admin", korvan::testing::AdministratorApproval()));
        EXPECT_FALSE(repository.AcceptSecretSettingsChange(path, "admin", korvan::testing::AdministratorApproval()));
    }
    EXPECT_TRUE(log.Contains("Settings not found: Volumes/7"));
    // Setting the value on the tree directly saves nothing, and a decision on an unknown path ends
    // on the trial copy before the file is written, so no settings file has come into being.
    EXPECT_FALSE(files_.Exists(SettingsFiles::kSettings));
    EXPECT_TRUE(repository.HasUnvalidatedSettingsChange());
}

TEST_F(SettingsRepositoryTest, ApprovalFollowsValidationEnforcedAtLoginAndEndsAtLogout)
{
    korvan::SettingsRepository& repository = Start();
    repository.GetSettings().SetValue<bool>("ValidationEnforced", false);
    RunUntilIdle();
    // Approval stays off after this login, because EnableValidation() returns early when the
    // approved ValidationEnforced is false. "Lab 1" is thus approved the moment it is set.
    repository.EnableValidation();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 1");
    EXPECT_FALSE(repository.HasUnvalidatedSettingsChange());

    repository.GetSettings().SetValue<bool>("ValidationEnforced", true);
    RunUntilIdle();
    // A logout and a new login: EnableValidation() now finds the approved switch on, and "Lab 2"
    // waits while "Lab 1" remains the approved value.
    repository.DisableValidation();
    repository.EnableValidation();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 2");
    EXPECT_TRUE(repository.HasUnvalidatedSettingsChange());
    repository.DisableValidation();
    // Set after the logout, so it takes effect without waiting and must not turn up in the
    // validation file below.
    repository.GetSettings().SetValue<int>("OperatorAccess", 1);
    RunUntilIdle();
    repository.SaveSettings();
    EXPECT_EQ(Parse(R"({"Settings": {"InstrumentLabel": "Lab 1"}})"), files_.ReadSettings(SettingsFiles::kValidation))
        << "after logout the waiting change still waits, new ones take effect directly";
}

TEST_F(SettingsRepositoryTest, SecretChangesAreAuditedHiddenAndTheirOldValueLeavesTheDiskWhenDecided)
{
    // A secrets file left readable by others is tightened at start.
    files_.Write(SettingsFiles::kSecret, R"({"SecretSettings": {"Network": {"AuthMethod": "PSK",
        "Passphrase": "old-secret"}}})");
    chmod(files_.PathOf(SettingsFiles::kSecret).c_str(), 0644);
    korvan::SettingsRepository& repository = Start();
    // Checked before any save, so it is the start itself that narrows the mode from 0644.
    EXPECT_EQ(0600, ModeOf(files_.PathOf(SettingsFiles::kSecret)));
    std::vector<std::string> changed;
    repository.secretSettingChanged.Connect([&changed](std::string key) { changed.push_back(key); });
    int validated = 0;
    repository.secretSettingsValidated.Connect([&validated] { ++validated; });

    repository.EnableValidation();
    auto wifi = repository.GetSecretSettings().GetValue<kesto::SecretWifi>("Network");
    EXPECT_EQ(kesto::WifiAuthMethod::kPsk, wifi.AuthMethod);
    wifi.Passphrase = "new-secret";
    repository.GetSecretSettings().SetValue("Network", wifi);
    repository.GetSecretSettings().SetValue("Network", wifi);  // equal: nothing
    ASSERT_TRUE(repository.SaveSecretSettings());
    EXPECT_FALSE(files_.Exists(SettingsFiles::kSettings)) << "the secret tree saves only its own files";
    // Two calls set the value but one entry results, and both its sides are masked: neither the
    // old nor the new passphrase gets into the trail.
    ASSERT_EQ(1U, Audit().size());
    EXPECT_EQ("WiFi secrets were changed", Audit()[0].message);
    EXPECT_EQ(kTemplate + "^*****^*****", Audit()[0].parameter);
    EXPECT_EQ(std::vector<std::string>{"Network"}, changed);
    // While the change waits, the old secret has to stay on disk, since a rejection after a
    // restart needs it. That is why the decision below must remove it.
    EXPECT_EQ("old-secret",
              files_.Read(SettingsFiles::kSecretValidation)["SecretSettings"]["Network"]["Passphrase"].asString());
    ClearAudit();

    EXPECT_TRUE(repository.AcceptSecretSettingsChange(
        {}, "Changed to userless mode", korvan::testing::AdministratorApproval()));
    ASSERT_EQ(1U, Audit().size());
    EXPECT_EQ("Accept Wifi settings change", Audit()[0].message);
    EXPECT_EQ("Changed to userless mode", Audit()[0].parameter);
    EXPECT_EQ(1, validated);
    EXPECT_TRUE(files_.Read(SettingsFiles::kSecretValidation).isNull());
    // A ".-1" file beside the validation file could still hold the old passphrase after the
    // decision, so it must be gone as well.
    EXPECT_FALSE(files_.Exists(std::string(SettingsFiles::kSecretValidation) + ".-1"));
    EXPECT_EQ("new-secret", files_.Read(SettingsFiles::kSecret)["SecretSettings"]["Network"]["Passphrase"].asString());
    for (const std::string secret : {SettingsFiles::kSecret, SettingsFiles::kSecretValidation}) {
        EXPECT_EQ(0600, ModeOf(files_.PathOf(secret))) << secret;
        // Not a check for 0600, because the ".-1" file may be absent, as the one of the validation
        // file is here; ModeOf() then gives -1, which passes.
        EXPECT_NE(0644, ModeOf(files_.PathOf(secret + ".-1"))) << secret;
    }
}

TEST_F(SettingsRepositoryTest, RejectingASecretChangeRestoresItAndWritesTheRejectText)
{
    korvan::SettingsRepository& repository = Start();
    repository.EnableValidation();
    repository.GetSecretSettings().SetValue("ActiveDirectory", kesto::SecretActiveDirectory{"pw"});
    RunUntilIdle();
    ClearAudit();
    EXPECT_TRUE(repository.RejectSecretSettingsChange(
        {"ActiveDirectory"}, "admin", korvan::testing::AdministratorApproval()));
    ASSERT_EQ(2U, Audit().size());
    EXPECT_EQ("Reject Active directory settings change", Audit()[0].message);
    EXPECT_EQ("Active directory was changed", Audit()[1].message);
    // The way back is masked like any other change: neither "pw" nor the restored value can be
    // read from the trail.
    EXPECT_EQ(kTemplate + "^*****^*****", Audit()[1].parameter);
    EXPECT_EQ("", repository.GetSecretSettings().GetValue<kesto::SecretActiveDirectory>("ActiveDirectory")
                      .TechnicalUserPassword);
}

}  // namespace
