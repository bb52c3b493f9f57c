// The way back through archives: a settings restore, a user-list import and a
// site join.

#include <gmock/gmock.h>
#include <json/writer.h>

#include <cstdlib>

#include "ArchiverTestSupport.h"
#include "kesto-utils/testing/FullMedium.h"
#include "korvan-logic/report/AuditParameter.h"

namespace {

using namespace archiver_testing;

TEST_F(ArchiverTest, BackupRestoresTheOldValueAndForgedBackupsAreRefused)
{
    const std::string backup = out_ / "backup.zip";
    ASSERT_EQ(archiver_->ExportSettings(backup), kesto::kNoError);
    EXPECT_EQ(Members(backup), (std::vector<std::string>{"instrument-settings.json", "instrument-versions.json",
                                                          "zip-signature.sig", "zip-public-key.der"}));
    EXPECT_TRUE(Audited("Settings exported"));

    settings_->GetSettingsRepository()->GetSettings().SetValue<std::string>("Language", "fr_FR");
    const std::string upload = out_ / "upload.zip";
    fs::copy_file(backup, upload);
    EXPECT_EQ(archiver_->PrepareRestore(upload), std::make_pair(kesto::kNoError, Archiver::kPrepared));
    // An import between the two steps has a directory of its own.
    EXPECT_NE(archiver_->ImportLocalUserList(backup), kesto::kNoError);
    EXPECT_EQ(archiver_->Restore(), kesto::kNoError);
    EXPECT_EQ(Language(), "de_CH");
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_EQ(archiver_->Restore(), Archiver::kErrorRestore);

    // Forged backups: a flipped byte, a foreign signer, an extra member.
    const std::string bytes = *kesto::ReadFileToString(backup);
    std::string flipped = bytes;
    flipped[bytes.find("Language") + 2] ^= 0x01;
    kesto::WriteToFile(out_ / "flipped.zip", flipped);
    fs::copy_file(backup, out_ / "foreign.zip");
    ASSERT_TRUE(korvan::settings::SignedArchive(out_ / "foreign.zip").CreateAndAddSignature(*NewKeys()));
    fs::copy_file(backup, out_ / "extra.zip");
    out_.WriteFile("extra.txt", "x");
    korvan::settings::SignedArchive extra(out_ / "extra.zip");
    ASSERT_TRUE(extra.CopyFileToArchive(out_ / "extra.txt"));
    ASSERT_TRUE(extra.CreateAndAddSignature(*keys_));
    for (const char* name : {"flipped.zip", "foreign.zip", "extra.zip"}) {
        SCOPED_TRACE(name);
        const auto [code, state] = archiver_->PrepareRestore(out_ / name);
        EXPECT_TRUE(code == Archiver::kErrorInvalidSignature || code == Archiver::kErrorRestore) << code;
        EXPECT_EQ(state, Archiver::kPreparationFailed);
        EXPECT_EQ(archiver_->Restore(), Archiver::kErrorRestore);
        EXPECT_TRUE(WorkIsClean());
    }
    EXPECT_EQ(archiver_->PrepareRestore(out_ / "foreign.zip").first, Archiver::kErrorInvalidSignature);

    // While approval is on, a backup's values wait for approval like any
    // change, whether the backup carries its approved side or (made by an
    // earlier version) not: the approved values stay, the changes that waited
    // are dropped with a row each, and the restore writes a row of its own.
    auto& repository = *settings_->GetSettingsRepository();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 10");
    repository.EnableValidation();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 11");
    ASSERT_TRUE(repository.SaveSettings());
    const std::string waiting = out_ / "waiting.zip";
    ASSERT_EQ(archiver_->ExportSettings(waiting), kesto::kNoError);
    EXPECT_EQ(Members(waiting), Members(backup));
    const fs::path earlier = out_.Path() / "earlier";
    fs::create_directory(earlier);
    Json::Value values = files_.Read("instrument-settings.json");
    kesto::WriteToFile(earlier / "instrument-settings.json", Json::writeString(Json::StreamWriterBuilder(), values));
    kesto::WriteToFile(earlier / "instrument-versions.json", std::string("{}"));
    korvan::settings::SignedArchive earlierBackup(out_ / "earlier.zip");
    ASSERT_TRUE(earlierBackup.CopyFilesToArchive(
        {(earlier / "instrument-settings.json").string(), (earlier / "instrument-versions.json").string()}));
    ASSERT_TRUE(earlierBackup.CreateAndAddSignature(*keys_));
    const auto* language = repository.FindSetting<kesto::SettingsValue<std::string>>("Language");
    const auto* label = repository.FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel");
    const auto* usUnits = repository.FindSetting<kesto::SettingsValue<bool>>("UsUnits");
    for (const std::string name : {"waiting.zip", "earlier.zip"}) {
        SCOPED_TRACE(name);
        repository.GetSettings().SetValue<std::string>("Language", "fr_FR");
        repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 12");
        ASSERT_TRUE(repository.AcceptSettingsChange({}, "sa", korvan::testing::AdministratorApproval()));
        repository.GetSettings().SetValue<bool>("UsUnits", true);
        ASSERT_TRUE(usUnits->HasUnvalidatedChange());
        kesto::testing::RunUntilIdle();
        files_.audit_->Clear();
        const std::size_t rowsBefore = store_->GetTotalEntryCount();
        fs::copy_file(out_ / name, upload, fs::copy_options::overwrite_existing);
        ASSERT_EQ(archiver_->PrepareRestore(upload).first, kesto::kNoError);
        ASSERT_EQ(archiver_->Restore("eve"), kesto::kNoError);
        kesto::testing::RunUntilIdle();
        EXPECT_EQ(language->GetValue(), "de_CH");
        EXPECT_EQ(label->GetValue(), "Lab 11");
        EXPECT_EQ(language->GetValidatedValue(), "fr_FR");
        EXPECT_EQ(label->GetValidatedValue(), "Lab 12");
        EXPECT_FALSE(usUnits->GetValue()) << "the waiting change is dropped";
        EXPECT_FALSE(usUnits->HasUnvalidatedChange());
        std::vector<std::pair<std::string, std::string>> settingsRows;
        for (const auto& row : files_.audit_->Entries()) {
            settingsRows.emplace_back(row.message, row.parameter);
        }
        EXPECT_THAT(settingsRows, ::testing::Contains(::testing::Pair(korvan::SettingsRepository::kDroppedText,
                                                                      "UsUnits")));
        std::vector<korvan::report::IReportStore::Entry> rows;
        ASSERT_TRUE(store_->GetEntries(rows, true, 100, rowsBefore));
        ASSERT_EQ(rows.size(), 1U);
        EXPECT_EQ(rows[0].message, korvan::SettingsRepository::kRestoredText);
        EXPECT_THAT(rows[0].parameter, ::testing::StartsWith("By eve from the backup "));
        // What the files keep is what the tree holds.
        const auto restarted = files_.Start();
        EXPECT_EQ(restarted->GetSettingsRepository()->HasUnvalidatedSettingsChange(),
                  repository.HasUnvalidatedSettingsChange());
        EXPECT_EQ(restarted->GetSettingsRepository()
                      ->FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel")
                      ->GetValidatedValue(),
                  "Lab 12");
    }
    repository.DisableValidation();

    // A signed settings file that does not load, and prepared files that are gone.
    out_.WriteFile("instrument-settings.json", "not json");
    out_.WriteFile("instrument-versions.json", "{}");
    korvan::settings::SignedArchive broken(out_ / "broken.zip");
    ASSERT_TRUE(broken.CopyFileToArchive(out_ / "instrument-settings.json"));
    ASSERT_TRUE(broken.CopyFileToArchive(out_ / "instrument-versions.json"));
    ASSERT_TRUE(broken.CreateAndAddSignature(*keys_));
    EXPECT_EQ(archiver_->PrepareRestore(out_ / "broken.zip"),
              std::make_pair(Archiver::kErrorRestore, Archiver::kPreparationFailed));
    fs::copy_file(backup, upload);
    ASSERT_EQ(archiver_->PrepareRestore(upload).first, kesto::kNoError);
    for (const auto& entry : fs::directory_iterator(*repositoryFiles_->GetTemporaryPath("archiver"))) {
        fs::remove_all(entry.path() / "instrument-settings.json");
    }
    EXPECT_EQ(archiver_->Restore(), Archiver::kErrorRestore);

    // Trusted once the site lists the other instrument's key.
    auto other = NewKeys();
    fs::copy_file(backup, out_ / "site.zip");
    ASSERT_TRUE(korvan::settings::SignedArchive(out_ / "site.zip").CreateAndAddSignature(*other));
    archiver_->SetTrustedInstrumentKeys({other->GetPublicKey()});
    EXPECT_EQ(archiver_->PrepareRestore(out_ / "site.zip").first, kesto::kNoError);
}

// The settings file or its validation twin damaged with its backup: the
// instrument stops, the file is kept from every write, and a restore of a
// backup is the way back that replaces it; the next start finds nothing
// damaged. With approval off (no login) what waited in the backup is taken as
// it is: nobody could decide it.
TEST_F(ArchiverTest, ARestoreReplacesASettingsFileDamagedWithItsBackup)
{
    auto& repository = *settings_->GetSettingsRepository();
    repository.EnableValidation();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 3");
    ASSERT_TRUE(repository.SaveSettings());
    repository.DisableValidation();
    const std::string backup = out_ / "backup.zip";
    ASSERT_EQ(archiver_->ExportSettings(backup), kesto::kNoError);
    for (const std::string name : {"instrument-settings.json", "instrument-settings-validation.json"}) {
        SCOPED_TRACE(name);
        for (const std::string& file : {name, name + ".-1"}) {
            files_.Write(file, R"({"Settings": {"Langu)");
        }
        auto damagedSettings = files_.Start();
        auto files = files_.Repository();
        ASSERT_EQ(files->GetDamagedFiles(), std::vector<std::string>{name});
        Archiver archiver(damagedSettings, versions_, store_, keys_, store_, files, files, login_, users_, head_,
                          loop_);
        // The restore removes the upload it took.
        const std::string upload = out_ / "upload.zip";
        fs::copy_file(backup, upload);
        ASSERT_EQ(archiver.PrepareRestore(upload).first, kesto::kNoError);
        EXPECT_EQ(archiver.Restore(), kesto::kNoError);
        EXPECT_EQ(files_.Read("instrument-settings.json")["Settings"]["Language"].asString(), "de_CH");
        EXPECT_EQ(files_.Read("instrument-settings.json.-1")["Settings"]["Language"].asString(), "de_CH");

        const auto restarted = files_.Start();
        EXPECT_TRUE(files_.Repository()->GetDamagedFiles().empty());
        EXPECT_EQ(restarted->GetSettingsRepository()->GetSettings().GetValue<std::string>("Language"), "de_CH");
        EXPECT_EQ(restarted->GetSettingsRepository()->GetSettings().GetValue<std::string>("InstrumentLabel"), "Lab 3");
        EXPECT_FALSE(restarted->GetSettingsRepository()->HasUnvalidatedSettingsChange());
    }
}

// Only where the approved side could not be read (the validation file or
// the values file damaged with its backup, alone or both) does a restore
// bring back the backup's approved values, from its approved side or, for a
// backup of an earlier version, as the values it holds, with a row for each;
// the old values of its rows are those the values file gave, or "Could not be
// read". Over a damaged values file alone, the approved values the validation
// file holds stay (see TheWayBackLeavesWaitingOnlyWhatTheBackupChanges).
TEST_F(ArchiverTest, ARestoreOverADamagedSettingsFileBringsBackTheApprovedValues)
{
    auto& repository = *settings_->GetSettingsRepository();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 10");
    ASSERT_TRUE(repository.SaveSettings());
    ASSERT_EQ(archiver_->ExportSettings(out_ / "backup.zip"), kesto::kNoError);
    const fs::path earlier = out_.Path() / "earlier";
    fs::create_directory(earlier);
    fs::copy_file(files_.PathOf("instrument-settings.json"), earlier / "instrument-settings.json");
    kesto::WriteToFile(earlier / "instrument-versions.json", std::string("{}"));
    korvan::settings::SignedArchive earlierBackup(out_ / "earlier.zip");
    ASSERT_TRUE(earlierBackup.CopyFilesToArchive(
        {(earlier / "instrument-settings.json").string(), (earlier / "instrument-versions.json").string()}));
    ASSERT_TRUE(earlierBackup.CreateAndAddSignature(*keys_));
    const fs::path sound = out_.Path() / "sound";
    fs::create_directory(sound);
    struct Case {
        std::vector<std::string> damaged;
        std::string oldLabel;
    };
    const std::string values = "instrument-settings.json";
    const std::string twin = "instrument-settings-validation.json";
    const Case cases[] = {{{twin}, "Lab 11"}, {{values, twin}, "Could not be read"}, {{values}, "Could not be read"}};
    for (const Case& test : cases) {
        for (const std::string name : {"backup.zip", "earlier.zip"}) {
            SCOPED_TRACE(test.damaged.size() == 2 ? "both" : test.damaged.front());
            SCOPED_TRACE(name);
            {
                // Approved since: "Lab 11"; and a change that waits.
                auto running = files_.Start();
                auto& tree = *running->GetSettingsRepository();
                tree.GetSettings().SetValue<std::string>("InstrumentLabel", "Lab 11");
                tree.EnableValidation();
                tree.GetSettings().SetValue<bool>("UsUnits", true);
                ASSERT_TRUE(tree.SaveSettings());
                kesto::testing::RunUntilIdle();
            }
            for (const std::string& file : test.damaged) {
                files_.Write(file, R"({"Settings": {"Langu)");
                files_.Write(file + ".-1", R"({"Settings": {"Langu)");
            }
            auto started = files_.Start();
            auto files = files_.Repository();
            ASSERT_EQ(files->GetDamagedFiles().size(), test.damaged.size());
            auto& restored = *started->GetSettingsRepository();
            restored.EnableValidation();
            const auto* label = restored.FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel");
            Archiver archiver(started, versions_, store_, keys_, store_, files, files, login_, users_, head_,
                              files_.loop_);
            kesto::testing::RunUntilIdle();
            files_.audit_->Clear();
            fs::copy_file(out_ / name, out_ / "upload.zip", fs::copy_options::overwrite_existing);
            ASSERT_EQ(archiver.PrepareRestore(out_ / "upload.zip").first, kesto::kNoError);
            ASSERT_EQ(archiver.Restore(), kesto::kNoError);
            kesto::testing::RunUntilIdle();
            EXPECT_EQ(label->GetValue(), "Lab 10");
            EXPECT_EQ(label->GetValidatedValue(), "Lab 10");
            std::vector<std::string> approvedRows;
            std::vector<std::string> droppedRows;
            std::vector<std::vector<std::string>> labelRows;
            for (const auto& entry : files_.audit_->Entries()) {
                if (entry.message == korvan::SettingsRepository::kApprovedFromBackupText) {
                    approvedRows.push_back(entry.parameter);
                } else if (entry.message == korvan::SettingsRepository::kDroppedText) {
                    droppedRows.push_back(entry.parameter);
                } else if (entry.message == "Changed instrument label") {
                    labelRows.push_back(korvan::report::SplitAuditParameter(entry.parameter));
                }
            }
            EXPECT_EQ(std::count(approvedRows.begin(), approvedRows.end(), "InstrumentLabel: \"Lab 10\""), 1);
            // Only a values file that was read held a change that waited.
            EXPECT_EQ(std::count(droppedRows.begin(), droppedRows.end(), "UsUnits"),
                      test.damaged == std::vector<std::string>{twin} ? 1 : 0);
            EXPECT_EQ(labelRows, (std::vector<std::vector<std::string>>{
                                     {korvan::SettingsSchemaBase::kValueTemplate, test.oldLabel, "Lab 10"}}));
            ASSERT_TRUE(restored.RejectSettingsChange({}, "sa", korvan::testing::AdministratorApproval()));
            EXPECT_EQ(label->GetValue(), "Lab 10");
            kesto::testing::RunUntilIdle();
        }
    }
}

// The top-level settings with a change that waits for approval.
std::vector<std::string> WaitingKeys(korvan::SettingsRepository& repository)
{
    Json::Value waiting;
    repository.GetSettings().ValidatedValueToJson(waiting);
    return waiting.isObject() ? waiting.getMemberNames() : std::vector<std::string>{};
}

// The desktop configuration's file of that name, as placed in a run directory.
std::string DesktopConfigFile(const std::string& name)
{
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const auto text = kesto::ReadFileToString(std::string(source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR) +
                                              "/config/desktop/" + name);
    EXPECT_TRUE(text.has_value()) << name;
    return text.value_or(std::string());
}

// The way back over a damaged values file on an instrument of a site that
// started from the desktop configuration: its values file placed without a
// validation twin, its lists (delays, volumes, calibration slots) set away
// from the shipped values. The approved values the damaged file held are the
// backup's again, so what waits afterwards, and after the start that follows,
// is what the backup changes: its own waiting change, and a value it holds
// against an approved value the validation file kept when the values file
// was damaged (a change made after the backup, approved, then changed again).
TEST_F(ArchiverTest, TheWayBackLeavesWaitingOnlyWhatTheBackupChanges)
{
    const std::string values = "instrument-settings.json";
    const std::string twin = "instrument-settings-validation.json";
    for (const std::string& file : {values, values + ".-1", twin, twin + ".-1"}) {
        fs::remove(files_.PathOf(file));
    }
    files_.Write(values, DesktopConfigFile(values));
    {
        auto running = files_.Start();
        auto& tree = *running->GetSettingsRepository();
        tree.EnableValidation();
        ASSERT_TRUE(WaitingKeys(tree).empty());
        // Changed and approved as a site's administrators do it.
        ASSERT_TRUE(tree.WriteSettings({"InstrumentLabel"}, Json::Value("Lab 20")));
        ASSERT_TRUE(tree.WriteSettings({"UsUnits"}, Json::Value(true)));
        ASSERT_TRUE(tree.AcceptSettingsChange({}, "sa", korvan::testing::AdministratorApproval()));
        // And one that waits when the backup is taken.
        ASSERT_TRUE(tree.WriteSettings({"DisplayBrightness"}, Json::Value(0.3)));
        kesto::testing::RunUntilIdle();
        Archiver archiver(running, versions_, store_, keys_, store_, repositoryFiles_, repositoryFiles_, login_, users_,
                          head_, files_.loop_);
        ASSERT_EQ(archiver.ExportSettings(out_ / "site-backup.zip"), kesto::kNoError);
        kesto::testing::RunUntilIdle();
        // After the backup: the language approved, then changed again.
        ASSERT_TRUE(tree.WriteSettings({"Language"}, Json::Value("fr_FR")));
        ASSERT_TRUE(tree.AcceptSettingsChange({"Language"}, "sa", korvan::testing::AdministratorApproval()));
        ASSERT_TRUE(tree.WriteSettings({"Language"}, Json::Value("de_CH")));
        kesto::testing::RunUntilIdle();
    }
    for (const std::string& file : {values, values + ".-1"}) {
        files_.Write(file, R"({"Settings": {"Langu)");
    }
    auto started = files_.Start();
    auto files = files_.Repository();
    ASSERT_EQ(files->GetDamagedFiles(), std::vector<std::string>{values});
    auto& restored = *started->GetSettingsRepository();
    restored.EnableValidation();
    Archiver archiver(started, versions_, store_, keys_, store_, files, files, login_, users_, head_, files_.loop_);
    kesto::testing::RunUntilIdle();
    fs::copy_file(out_ / "site-backup.zip", out_ / "upload.zip", fs::copy_options::overwrite_existing);
    ASSERT_EQ(archiver.PrepareRestore(out_ / "upload.zip").first, kesto::kNoError);
    ASSERT_EQ(archiver.Restore(), kesto::kNoError);
    kesto::testing::RunUntilIdle();
    const std::vector<std::string> changed{"DisplayBrightness", "Language"};
    EXPECT_EQ(WaitingKeys(restored), changed);
    const auto* language = restored.FindSetting<kesto::SettingsValue<std::string>>("Language");
    EXPECT_EQ(language->GetValidatedValue(), "fr_FR");

    auto again = files_.Start();
    again->GetSettingsRepository()->EnableValidation();
    EXPECT_EQ(WaitingKeys(*again->GetSettingsRepository()), changed);
    kesto::testing::RunUntilIdle();
}

// The roads beside the way back over a damaged values file, on one
// instrument: a label approved and a brightness waiting when the backup was
// taken (its language "de_CH"); after it, the language approved and changed
// again (the validation
// file keeps its approved value). Whatever the road, only what the backup
// changes waits, and no value that only waited ends approved: with the values
// file damaged; with the restore cut short between its two files and then
// done again, and across the start between; with approval off (nothing can
// wait, the backup's values stand). A values file that is missing is no
// damage: the instrument starts as from its first start, and a restore then
// waits against what it started with.
TEST_F(ArchiverTest, EveryRoadOfTheWayBackOverADamagedValuesFileLeavesWaitingOnlyWhatTheBackupChanges)
{
    const std::string values = "instrument-settings.json";
    {
        auto running = files_.Start();
        auto& tree = *running->GetSettingsRepository();
        tree.EnableValidation();
        Archiver archiver(running, versions_, store_, keys_, store_, repositoryFiles_, repositoryFiles_, login_, users_,
                          head_, files_.loop_);
        // Another backup: the label approved "Lab 39", "Lab 38" waiting.
        ASSERT_TRUE(tree.WriteSettings({"InstrumentLabel"}, Json::Value("Lab 39")));
        ASSERT_TRUE(tree.AcceptSettingsChange({}, "sa", korvan::testing::AdministratorApproval()));
        ASSERT_TRUE(tree.WriteSettings({"InstrumentLabel"}, Json::Value("Lab 38")));
        kesto::testing::RunUntilIdle();
        ASSERT_EQ(archiver.ExportSettings(out_ / "other.zip"), kesto::kNoError);
        kesto::testing::RunUntilIdle();
        ASSERT_TRUE(tree.WriteSettings({"InstrumentLabel"}, Json::Value("Lab 40")));
        ASSERT_TRUE(tree.AcceptSettingsChange({}, "sa", korvan::testing::AdministratorApproval()));
        ASSERT_TRUE(tree.WriteSettings({"DisplayBrightness"}, Json::Value(0.3)));
        kesto::testing::RunUntilIdle();
        ASSERT_EQ(archiver.ExportSettings(out_ / "backup.zip"), kesto::kNoError);
        kesto::testing::RunUntilIdle();
        ASSERT_TRUE(tree.WriteSettings({"Language"}, Json::Value("fr_FR")));
        ASSERT_TRUE(tree.AcceptSettingsChange({"Language"}, "sa", korvan::testing::AdministratorApproval()));
        ASSERT_TRUE(tree.WriteSettings({"Language"}, Json::Value("it_IT")));
        kesto::testing::RunUntilIdle();
    }
    const fs::path kept = out_.Path() / "kept";
    fs::create_directory(kept);
    for (const std::string& file : {values, values + ".-1", std::string("instrument-settings-validation.json"),
                                    std::string("instrument-settings-validation.json.-1")}) {
        fs::copy_file(files_.PathOf(file), kept / file);
    }
    enum class Road { kDamaged, kCutShort, kCutShortWithAnother, kApprovalOff, kMissing };
    struct Case {
        const char* name;
        Road road;
        std::vector<std::string> waiting;
        std::string approvedLanguage;
    };
    const Case cases[] = {
        {"damaged", Road::kDamaged, {"DisplayBrightness", "Language"}, "fr_FR"},
        {"cut short, then done again", Road::kCutShort, {"DisplayBrightness", "Language"}, "fr_FR"},
        {"cut short with another backup, then done with this one", Road::kCutShortWithAnother,
         {"DisplayBrightness", "Language"}, "fr_FR"},
        {"approval off", Road::kApprovalOff, {}, "de_CH"},
        // Started as from a first start, the validation file's approved
        // language over the shipped values: the label waits too.
        {"missing", Road::kMissing, {"DisplayBrightness", "InstrumentLabel", "Language"}, "fr_FR"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        for (const auto& file : fs::directory_iterator(kept)) {
            fs::copy_file(file.path(), files_.PathOf(file.path().filename().string()),
                          fs::copy_options::overwrite_existing);
        }
        for (const std::string& file : {values, values + ".-1"}) {
            if (test.road == Road::kMissing) {
                fs::remove(files_.PathOf(file));
            } else {
                files_.Write(file, R"({"Settings": {"Langu)");
            }
        }
        const auto restore = [&](bool cutShort, const char* backup) {
            auto started = files_.Start();
            auto files = files_.Repository();
            EXPECT_EQ(files->GetDamagedFiles().size(), test.road == Road::kMissing ? 0U : 1U);
            if (test.road != Road::kApprovalOff) {
                started->GetSettingsRepository()->EnableValidation();
            }
            Archiver archiver(started, versions_, store_, keys_, store_, files, files, login_, users_, head_,
                              files_.loop_);
            kesto::testing::RunUntilIdle();
            fs::copy_file(out_ / backup, out_ / "upload.zip", fs::copy_options::overwrite_existing);
            EXPECT_EQ(archiver.PrepareRestore(out_ / "upload.zip").first, kesto::kNoError);
            if (cutShort) {
                // Room for the validation file, not for the values file.
                kesto::testing::FullMedium full(1000);
                EXPECT_TRUE(full.IsActive());
                EXPECT_NE(archiver.Restore(), kesto::kNoError);
            } else {
                EXPECT_EQ(archiver.Restore(), kesto::kNoError);
            }
            kesto::testing::RunUntilIdle();
        };
        if (test.road == Road::kCutShort || test.road == Road::kCutShortWithAnother) {
            restore(true, test.road == Road::kCutShort ? "backup.zip" : "other.zip");
            auto between = files_.Start();
            EXPECT_EQ(files_.Repository()->GetDamagedFiles(), std::vector<std::string>{values});
            between->GetSettingsRepository()->EnableValidation();
            auto& tree = *between->GetSettingsRepository();
            EXPECT_EQ(tree.FindSetting<kesto::SettingsValue<float>>("DisplayBrightness")->GetValidatedValue(), 0.6F);
            EXPECT_NE(tree.FindSetting<kesto::SettingsValue<std::string>>("Language")->GetValidatedValue(), "it_IT");
            kesto::testing::RunUntilIdle();
        }
        restore(false, "backup.zip");
        auto again = files_.Start();
        auto& tree = *again->GetSettingsRepository();
        tree.EnableValidation();
        EXPECT_TRUE(files_.Repository()->GetDamagedFiles().empty());
        EXPECT_EQ(WaitingKeys(tree), test.waiting);
        EXPECT_EQ(tree.GetSettings().GetValue<std::string>("Language"), "de_CH");
        EXPECT_EQ(tree.FindSetting<kesto::SettingsValue<std::string>>("Language")->GetValidatedValue(),
                  test.approvedLanguage);
        EXPECT_EQ(tree.FindSetting<kesto::SettingsValue<float>>("DisplayBrightness")->GetValidatedValue(),
                  test.road == Road::kApprovalOff ? 0.3F : 0.6F);
        EXPECT_EQ(tree.FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel")->GetValidatedValue(),
                  test.road == Road::kMissing ? "" : "Lab 40");
        kesto::testing::RunUntilIdle();
    }
}

// A restore over a damaged validation file, alone or with the values file,
// cut short between the two files (the medium full, the power gone) leaves
// the instrument as it was: stopped on the damaged files, never started with
// the values that waited standing approved, nor with the approved side
// readable but not the backup's.
TEST_F(ArchiverTest, AWayBackCutShortNeverApprovesTheValuesThatWaited)
{
    // The backup carries a change that waits, so its restore leaves one waiting.
    auto& repository = *settings_->GetSettingsRepository();
    repository.EnableValidation();
    repository.GetSettings().SetValue<std::string>("Language", "fr_FR");
    ASSERT_TRUE(repository.SaveSettings());
    ASSERT_EQ(archiver_->ExportSettings(out_ / "backup.zip"), kesto::kNoError);
    {
        auto running = files_.Start();
        auto& tree = *running->GetSettingsRepository();
        tree.EnableValidation();
        ASSERT_TRUE(tree.RejectSettingsChange({}, "sa", korvan::testing::AdministratorApproval()));
        tree.GetSettings().SetValue<bool>("UsUnits", true);
        ASSERT_TRUE(tree.SaveSettings());
        kesto::testing::RunUntilIdle();
    }
    const std::string values = files_.Read("instrument-settings.json").toStyledString();
    for (const bool both : {false, true}) {
        SCOPED_TRACE(both ? "both damaged" : "validation file damaged");
        files_.Write("instrument-settings.json", values);
        std::vector<std::string> damaged{"instrument-settings-validation.json"};
        if (both) {
            damaged.emplace_back("instrument-settings.json");
        }
        for (const std::string& file : damaged) {
            files_.Write(file, R"({"Settings": {"Langu)");
            files_.Write(file + ".-1", R"({"Settings": {"Langu)");
        }
        auto started = files_.Start();
        auto files = files_.Repository();
        ASSERT_EQ(files->GetDamagedFiles().size(), damaged.size());
        started->GetSettingsRepository()->EnableValidation();
        Archiver archiver(started, versions_, store_, keys_, store_, files, files, login_, users_, head_,
                          files_.loop_);
        kesto::testing::RunUntilIdle();
        fs::copy_file(out_ / "backup.zip", out_ / "upload.zip", fs::copy_options::overwrite_existing);
        ASSERT_EQ(archiver.PrepareRestore(out_ / "upload.zip").first, kesto::kNoError);
        {
            // Room for the validation file, not for the values file.
            kesto::testing::FullMedium full(1000);
            ASSERT_TRUE(full.IsActive());
            EXPECT_NE(archiver.Restore(), kesto::kNoError);
        }
        kesto::testing::RunUntilIdle();
        const auto restarted = files_.Start();
        EXPECT_EQ(files_.Repository()->GetDamagedFiles().size(), damaged.size()) << "the way back is still needed";
        EXPECT_FALSE(restarted->GetSettingsRepository()->FindSetting<kesto::SettingsValue<bool>>("UsUnits")
                         ->GetValidatedValue());
    }
}

// The rows of a restore give the old values the instrument had: none where the
// settings file could not be read (the tree held defaults in its place), and
// never a row whose old and new texts are the same.
TEST_F(ArchiverTest, TheRowsOfARestoreGiveTheOldValuesOnFileOrSayTheyCouldNotBeRead)
{
    auto& repository = *settings_->GetSettingsRepository();
    repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Cleanroom 4");
    ASSERT_TRUE(repository.SaveSettings());
    const std::string backup = out_ / "backup.zip";
    ASSERT_EQ(archiver_->ExportSettings(backup), kesto::kNoError);
    for (const bool damaged : {false, true}) {
        SCOPED_TRACE(damaged ? "damaged" : "intact");
        repository.GetSettings().SetValue<std::string>("InstrumentLabel", "Cleanroom 5");
        ASSERT_TRUE(repository.SaveSettings());
        if (damaged) {
            for (const std::string file : {"instrument-settings.json", "instrument-settings.json.-1"}) {
                files_.Write(file, R"({"Settings": {"Langu)");
            }
        }
        auto started = files_.Start();
        auto files = files_.Repository();
        Archiver archiver(started, versions_, store_, keys_, store_, files, files, login_, users_, head_, files_.loop_);
        kesto::testing::RunUntilIdle();
        files_.audit_->Clear();
        fs::copy_file(backup, out_ / "upload.zip", fs::copy_options::overwrite_existing);
        ASSERT_EQ(archiver.PrepareRestore(out_ / "upload.zip").first, kesto::kNoError);
        ASSERT_EQ(archiver.Restore(), kesto::kNoError);
        kesto::testing::RunUntilIdle();
        std::vector<std::vector<std::string>> rows;
        for (const auto& entry : files_.audit_->Entries()) {
            const auto parts = korvan::report::SplitAuditParameter(entry.parameter);
            if (parts.size() == 3) {
                SCOPED_TRACE(entry.message);
                EXPECT_NE(parts[1], parts[2]);
                if (damaged) {
                    EXPECT_EQ(parts[1], "Could not be read");
                }
                rows.push_back(parts);
            }
        }
        const std::vector<std::string> label{korvan::SettingsSchemaBase::kValueTemplate,
                                             damaged ? "Could not be read" : "Cleanroom 5", "Cleanroom 4"};
        EXPECT_NE(std::find(rows.begin(), rows.end(), label), rows.end());
        EXPECT_EQ(started->GetSettingsRepository()->GetSettings().GetValue<std::string>("InstrumentLabel"),
                  "Cleanroom 4");
    }
}

TEST_F(ArchiverTest, UserListExportImportAndJoin)
{
    const std::string list = out_ / "users.zip";
    ASSERT_EQ(archiver_->ExportLocalUserList(list), kesto::kNoError);
    EXPECT_EQ(Members(list), (std::vector<std::string>{"instrument-versions.json", "local-user-list.json",
                                                        "zip-signature.sig", "zip-public-key.der"}));
    EXPECT_TRUE(Audited("User list export"));
    EXPECT_EQ(archiver_->ImportLocalUserList(list), kesto::kNoError);
    EXPECT_EQ(users_->restored["Users"].size(), 2U);
    EXPECT_EQ(archiver_->JoinSiteWithLocalUserList(list), kesto::kNoError);
    EXPECT_EQ(users_->joined["Site"], "here");

    // The user manager's verdict on another site's list is passed on.
    const std::string config = fs::path(files_.PathOf("x")).parent_path().string();
    kesto::WriteToFile(config + "/local-user-list.json", std::string(R"({"Site": "other"})"));
    auto otherFiles = std::make_shared<korvan::FileRepository>(locator_, nullptr, nullptr);
    Archiver other(settings_, versions_, store_, keys_, store_, otherFiles, otherFiles, login_, users_, head_, loop_);
    ASSERT_EQ(other.ExportLocalUserList(out_ / "other.zip"), kesto::kNoError);
    EXPECT_EQ(archiver_->ImportLocalUserList(out_ / "other.zip"), static_cast<kesto::ErrorCode>(10143));

    users_->type = kesto::UserType::kOperator;
    EXPECT_EQ(archiver_->ExportLocalUserList(out_ / "operator.zip"), Archiver::kErrorNotAllowed);
    EXPECT_FALSE(fs::exists(out_ / "operator.zip"));
    // A settings backup is not a user list.
    ASSERT_EQ(archiver_->ExportSettings(out_ / "backup.zip"), kesto::kNoError);
    EXPECT_EQ(archiver_->ImportLocalUserList(out_ / "backup.zip"), Archiver::kErrorMissingMember);

    // An export that fails half-way leaves nothing that could pass for a list.
    users_->type = kesto::UserType::kUserAdmin;
    fs::remove(config + "/local-user-list.json");
    EXPECT_NE(archiver_->ExportLocalUserList(out_ / "broken.zip"), kesto::kNoError);
    EXPECT_FALSE(fs::exists(out_ / "broken.zip"));
}

// The real user manager behind the archiver; the first one's list file is the
// one the archiver exports.
class ArchiverWithUsersTest : public ArchiverTest {
protected:
    std::shared_ptr<korvan::user::UserManager> MakeUsers(const std::string& listPath)
    {
        auto file = std::make_shared<kesto::JsonFile>(nullptr);
        file->TryInitializationWith(listPath, true);
        file->SetWritableFile(listPath);
        auto users = std::make_shared<korvan::user::UserManager>(
            nullptr, file, nullptr, store_, nullptr, settings_->GetSettingsRepository(),
            std::make_shared<korvan::settings::configuration::UserManager>(config_, "", "UserManager"), loop_);
        users->SetLoginService(login_);
        return users;
    }
    std::unique_ptr<Archiver> ArchiverFor(std::shared_ptr<korvan::user::UserManager> users)
    {
        return std::make_unique<Archiver>(settings_, versions_, store_, keys_, store_, repositoryFiles_,
                                          repositoryFiles_, login_, std::move(users), head_, loop_);
    }
    korvan::user::SessionId LogIn(korvan::user::UserManager& users, const std::string& name,
                                  const std::string& password)
    {
        korvan::user::SessionId session = 0;
        EXPECT_EQ(users.OpenLoginSession(&session, name), kesto::kNoError);
        EXPECT_EQ(users.LogIn(session, password), kesto::kNoError);
        login_->RegisterLoginWithSessionId(session);
        return session;
    }
    static std::vector<korvan::user::SiteUserData> FirstUsers()
    {
        return {{"sa", "Sam", "Sys", "sa-pass", kesto::UserType::kSysAdmin, 0},
                {"ua1", "Ulla", "One", "ua1-pass", kesto::UserType::kUserAdmin, 0},
                {"ua2", "Uwe", "Two", "ua2-pass", kesto::UserType::kUserAdmin, 0}};
    }

    Json::Value config_;
};

TEST_F(ArchiverWithUsersTest, AUserListTravelsThroughAnArchiveUnderTheSiteRules)
{
    const std::string list = fs::path(files_.PathOf("x")).parent_path() / "local-user-list.json";
    fs::remove(list);
    auto users = MakeUsers(list);
    ASSERT_EQ(users->InitializeNewSite(FirstUsers()), kesto::kNoError);
    const auto admin = LogIn(*users, "ua1", "ua1-pass");
    auto archiver = ArchiverFor(users);
    const std::string exported = out_ / "users.zip";
    ASSERT_EQ(archiver->ExportLocalUserList(exported), kesto::kNoError);

    // A user added after the export is gone once the export is imported.
    ASSERT_EQ(users->AddNewUserToLocalUserList(admin, "late", "L", "A", kesto::UserType::kOperator,
                                               kesto::UserStatus::kActive, "late-pass", 2, std::nullopt, {}),
              kesto::kNoError);
    ASSERT_TRUE(users->DoesUserExist("late"));
    EXPECT_EQ(archiver->ImportLocalUserList(exported), kesto::kNoError);
    EXPECT_FALSE(users->DoesUserExist("late"));
    EXPECT_TRUE(users->DoesUserExist("ua2"));
    EXPECT_TRUE(users->IsLoggedIn(admin));

    // Without a user administrator's login the list is not exported.
    login_->RegisterLoginWithSessionId(admin + 1);
    EXPECT_EQ(archiver->ExportLocalUserList(out_ / "refused.zip"), Archiver::kErrorNotAllowed);
    EXPECT_FALSE(fs::exists(out_ / "refused.zip"));
    login_->RegisterLoginWithSessionId(admin);

    // The list of another site, signed by a trusted instrument, is refused by the user manager.
    auto other = MakeUsers(out_ / "other.json");
    ASSERT_EQ(other->InitializeNewSite(FirstUsers()), kesto::kNoError);
    ASSERT_NE(other->GetSiteId(), users->GetSiteId());
    const fs::path members = out_.Path() / "foreign";
    fs::create_directory(members);
    fs::copy_file(out_ / "other.json", members / "local-user-list.json");
    kesto::WriteToFile(members / "instrument-versions.json", std::string("{}"));
    korvan::settings::SignedArchive foreign(out_ / "foreign.zip");
    ASSERT_TRUE(foreign.CopyFilesToArchive(
        {(members / "local-user-list.json").string(), (members / "instrument-versions.json").string()}));
    ASSERT_TRUE(foreign.CreateAndAddSignature(*keys_));
    EXPECT_EQ(archiver->ImportLocalUserList(out_ / "foreign.zip"), static_cast<kesto::ErrorCode>(10143));
    EXPECT_TRUE(users->DoesUserExist("ua2"));

    // A new instrument joins the site with the exported list.
    auto joining = MakeUsers(out_ / "joining.json");
    login_->RegisterLoginWithSessionId(0);
    EXPECT_EQ(ArchiverFor(joining)->JoinSiteWithLocalUserList(exported), kesto::kNoError);
    EXPECT_EQ(joining->GetSiteId(), users->GetSiteId());
    // The site secret comes along in the signed list: the two instruments may mesh.
    EXPECT_EQ(joining->GetLocalUserStore()->GetSiteSecret().size(), 32U);
    EXPECT_EQ(joining->GetLocalUserStore()->GetSiteSecret(), users->GetLocalUserStore()->GetSiteSecret());
    EXPECT_TRUE(joining->DoesUserExist("ua1"));
}

}  // namespace
