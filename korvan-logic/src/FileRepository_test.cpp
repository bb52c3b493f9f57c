/*
 * Runs the repository against a real directory tree in a temporary directory, with the real
 * locator but a recording report writer and a counting sync. A test first puts files into config,
 * etc or res, then asks for them by name and compares the JSON in memory with the bytes on disk,
 * the log and the reported rows. The order matters: the repository keeps one object per name, so a
 * file has to stand in place before the first request for its name. The fixture is built anew for
 * each test, so nothing cached or listed as damaged carries over.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "kesto-utils/JsonText.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace {

namespace fs = std::filesystem;

// Stands in for the file system sync and counts the requests, so a test can tell how many a save
// has caused. Forced syncs are not counted.
class CountingSync : public kesto::IFileSystemSync {
public:
    void RequestSync() override { ++requests; }
    void ForceSync() override {}
    int requests = 0;
};

// The directories play fixed roles: config is the writable one, etc holds the factory copies, res
// the resources and tmp the temporary files. Members are destroyed in reverse order, so
// repository_ goes before the directory, the locator and the sync it works with.
class FileRepositoryTest : public ::testing::Test {
protected:
    FileRepositoryTest()
    {
        for (const char* sub : {"config", "etc", "res", "tmp"}) {
            fs::create_directories(dir_.Path() / sub);
        }
        locator_ = std::make_shared<korvan::FileLocator>(
            korvan::FileLocator::Paths{dir_ / "config", dir_ / "tmp", "/usr/share/locale"});
        locator_->AddSearchPath(dir_ / "etc");
        locator_->AddResourcePath(dir_ / "res");
        // The repository shares ownership of the locator and the report writer but gets only a
        // plain pointer to sync_, which therefore has to outlive it.
        repository_ = std::make_unique<korvan::FileRepository>(locator_, reports_, &sync_);
    }
    std::string P(const std::string& name) const { return dir_ / name; }

    kesto::testing::TempDir dir_;
    std::shared_ptr<kesto::testing::RecordingReportWriter> reports_ =
        std::make_shared<kesto::testing::RecordingReportWriter>();
    CountingSync sync_;
    std::shared_ptr<korvan::FileLocator> locator_;
    std::unique_ptr<korvan::FileRepository> repository_;
};

TEST_F(FileRepositoryTest, OneObjectPerName)
{
    dir_.WriteFile("config/users.json", R"({"n": 1})");
    auto first = repository_->GetJsonFile("users.json", true);
    // With the file gone from the disk, the value 1 can only come from the object kept since the
    // first call.
    fs::remove(dir_.Path() / "config/users.json");
    auto second = repository_->GetJsonFile("users.json", false);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->GetJson()["n"].asInt(), 1);
    // Both look-ups share one map of names, so the resource call returns the object already
    // loaded, although res holds no such file.
    EXPECT_EQ(repository_->GetResourceJsonFile("users.json", false), first);

    // Temporary files are not entered in that map: the same name gives a new object each time,
    // with its write path already set to tmp.
    auto temporary = repository_->CreateTemporaryJsonFile("export.json");
    auto another = repository_->CreateTemporaryJsonFile("export.json");
    EXPECT_NE(temporary, another);
    temporary->GetJson()["x"] = 1;
    ASSERT_TRUE(temporary->Write());
    EXPECT_EQ(fs::path(P("tmp")), fs::path(temporary->GetPath()).parent_path());
    EXPECT_EQ(temporary->GetName(), "export.json");
}

TEST_F(FileRepositoryTest, NewFilesLandInTheConfigurationDirectory)
{
    // Only the factory copy exists, so the values are read from etc, while the write path is set
    // to config. The save must leave the factory copy as it was.
    dir_.WriteFile("etc/instrument-settings.json", R"({"v": "factory"})");
    auto settings = repository_->GetJsonFile("instrument-settings.json", false);
    EXPECT_EQ(settings->GetJson()["v"].asString(), "factory");
    settings->GetJson()["v"] = "user";
    ASSERT_TRUE(settings->Write());
    EXPECT_EQ(dir_.ReadFile("config/instrument-settings.json").find("factory"), std::string::npos);
    EXPECT_NE(dir_.ReadFile("etc/instrument-settings.json").find("factory"), std::string::npos);
    EXPECT_EQ(sync_.requests, 1);

    // The capture starts only here, so the loop below judges the messages of the missing file and
    // not those of the settings above.
    kesto::testing::LogCapture log;
    auto missing = repository_->GetJsonFile("local-user-list.json", true);
    EXPECT_TRUE(log.Contains("Unable to open file: local-user-list.json <- using default values"));
    for (const auto& entry : log.Entries()) {
        // A first start misses many such files: nothing a reader of the terminal should take for a fault.
        EXPECT_TRUE(entry.level == "DEBUG" || entry.level == "TRACE")
            << "a file that does not exist yet is no news: " << entry.level << " " << entry.message;
    }
    // The repository asks the locator for this name more than once, for the general path and for
    // the read-only one, yet the message may appear a single time.
    EXPECT_EQ(log.Count("Unable to find File: local-user-list.json"), 1) << "said once";
    EXPECT_TRUE(missing->GetJson().empty());
    missing->GetJson()["users"] = Json::arrayValue;
    ASSERT_TRUE(missing->Write());
    EXPECT_TRUE(fs::exists(dir_.Path() / "config/local-user-list.json"));
    // The save has just created the file, so its path is now found in config and is cut at the
    // last slash. An unknown name has an empty path with no slash to cut at, and stays empty.
    EXPECT_EQ(repository_->GetDirectoryPath("local-user-list.json"), P("config"));
    EXPECT_EQ(repository_->GetDirectoryPath("nowhere.json"), "");
}

TEST_F(FileRepositoryTest, ADamagedFileIsRestoredFromItsBackupAtOnceOrElseKeptAsFoundAndListed)
{
    // A shape check answers with an empty text when it accepts the document and with the reason
    // when it refuses it.
    const auto shape = [](const Json::Value& document) {
        return document.isObject() ? std::string() : std::string("not an object");
    };
    // The file of another shape: its backup is taken and put back whole at once.
    dir_.WriteFile("config/a.json", "[]");
    // The suffix .-1 marks the backup. The main file is valid JSON but a list, so it is the shape
    // check and not the parser that turns it down.
    dir_.WriteFile("config/a.json.-1", R"({"v": 2})");
    auto file = repository_->GetJsonFile("a.json", false, shape);
    EXPECT_EQ(file->GetJson()["v"].asInt(), 2);
    // The test has not called Write itself: GetJsonFile has already put the file back. The space
    // before the colon, absent from the text written above, shows that the content went through
    // the JSON writer.
    EXPECT_EQ(dir_.ReadFile("config/a.json"), dir_.ReadFile("config/a.json.-1"));
    EXPECT_NE(dir_.ReadFile("config/a.json").find("\"v\" : 2"), std::string::npos);
    EXPECT_EQ(reports_->EntriesWithCode(-35193).size(), 1u);

    // A broken file of the users or the components without a usable backup is
    // never replaced by a factory copy, and a link in its place is no missing
    // file: both are listed as damaged.
    dir_.WriteFile("config/local-user-list.json", "{ broken");
    dir_.WriteFile("etc/local-user-list.json", R"({"v": 1})");
    // The target of the link does not exist, so a check that follows links would report no file.
    // The repository uses lstat, which sees the link itself, and so stays with the path in config.
    fs::create_symlink(P("config/nowhere"), P("config/instrument-components.json"));
    dir_.WriteFile("etc/instrument-components.json", R"({"v": 1})");
    for (const char* name : {"local-user-list.json", "instrument-components.json"}) {
        auto damaged = repository_->GetJsonFile(name, false, shape);
        damaged->GetJson()["v"] = 3;
        // The values in memory can still be changed, but a file marked as damaged refuses to be
        // saved, so what was found on the disk stays there.
        EXPECT_FALSE(damaged->Write()) << name;
    }
    EXPECT_EQ(dir_.ReadFile("config/local-user-list.json"), "{ broken");
    EXPECT_FALSE(fs::exists(P("config/local-user-list.json.-1")));
    EXPECT_TRUE(fs::is_symlink(P("config/instrument-components.json")));
    // Names are listed in the order in which they were first requested. The file a.json is absent
    // because its backup made it whole again.
    EXPECT_EQ(repository_->GetDamagedFiles(),
              (std::vector<std::string>{"local-user-list.json", "instrument-components.json"}));
    EXPECT_EQ(repository_->GetDamagedFilesText(), "local-user-list.json, instrument-components.json");
}

// Every file whose defaults would open the instrument or falsify a record
// stops the start when it is damaged with its backup, and is never written.
TEST_F(FileRepositoryTest, EveryGuardedFileDamagedWithItsBackupIsKeptAndListed)
{
    // Repeats the repository's own list by hand, so a name added there has to be added here too.
    // The loop requests the names in this order, which is why the list of damaged files can be
    // compared with it directly.
    const std::vector<std::string> guarded = {
        "local-user-list.json",
        "instrument-device-keys.json",
        "instrument-settings.json",
        "instrument-settings-validation.json",
        "instrument-secret-settings.json",
        "instrument-secret-settings-validation.json",
        "instrument-components.json",
    };
    for (const std::string& name : guarded) {
        SCOPED_TRACE(name);
        dir_.WriteFile("config/" + name, "{ broken");
        dir_.WriteFile("config/" + name + ".-1", "{ bro");
        // No shape check is passed, so the default one applies. Here both texts already fail as
        // JSON, the main file as well as the backup.
        auto file = repository_->GetJsonFile(name, false);
        EXPECT_TRUE(file->IsDamaged());
        file->GetJson()["v"] = 1;
        EXPECT_FALSE(file->Write());
        EXPECT_EQ(dir_.ReadFile("config/" + name), "{ broken");
    }
    EXPECT_EQ(repository_->GetDamagedFiles(), guarded);
}

// A cache or derived state damaged with its backup, or without one, falsifies
// nothing: it takes its defaults, the rows of its loads name it, and its next
// save replaces it.
TEST_F(FileRepositoryTest, ACacheDamagedBeyondItsBackupTakesItsDefaultsAndIsReplacedByItsNextSave)
{
    dir_.WriteFile("config/instrument-battery-state.json", R"({"Cycles": 1)");
    dir_.WriteFile("config/instrument-battery-state.json.-1", R"({"Cyc)");
    // Valid JSON without a backup: the default shape check accepts only an object or null, so this
    // list counts as damage just like the truncated text above.
    dir_.WriteFile("config/flow_certificate_as_left.json", "[]");
    for (const char* name : {"instrument-battery-state.json", "flow_certificate_as_left.json"}) {
        SCOPED_TRACE(name);
        // Emptied for each name, so that the first row found below belongs to the file of this
        // round.
        reports_->Clear();
        kesto::testing::LogCapture log;
        auto file = repository_->GetJsonFile(name, false);
        // The name is not a guarded one, so the repository has given up the damaged content. That
        // clears the mark and lets the save below succeed.
        EXPECT_FALSE(file->IsDamaged());
        EXPECT_TRUE(file->GetJson().empty());
        EXPECT_TRUE(log.Contains(std::string(name) + " and its backup are damaged <- using default values"));
        const auto rows = reports_->EntriesWithCode(-35193);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.front().parameter, name);
        file->GetJson()["Cycles"] = 2;
        ASSERT_TRUE(file->Write());
        EXPECT_NE(dir_.ReadFile(std::string("config/") + name).find("\"Cycles\" : 2"), std::string::npos);
    }
    EXPECT_TRUE(repository_->GetDamagedFiles().empty());
}

// A values file of another shape is damage: its backup is taken, so the saved
// settings stay and the next save writes them, not the defaults.
TEST_F(FileRepositoryTest, SettingsOfAnotherShapeTakeTheBackup)
{
    const std::string saved = R"({"Settings": {"InstrumentLabel": "Cleanroom 5"}, "Generation": 4, "ChangesWaiting": false})";
    dir_.WriteFile("config/instrument-settings.json", R"({"Something": {}})");
    dir_.WriteFile("config/instrument-settings.json.-1", saved);
    // The default check would accept {"Something": {}} because it is an object. Only the check
    // passed here refuses it and so brings in the backup.
    auto file = repository_->GetJsonFile("instrument-settings.json", false, &korvan::SettingsRepository::CheckSettingsShape);
    EXPECT_EQ(file->GetJson()["Settings"]["InstrumentLabel"].asString(), "Cleanroom 5");
    EXPECT_EQ(reports_->EntriesWithCode(-35193).size(), 1u);
    EXPECT_NE(dir_.ReadFile("config/instrument-settings.json").find("Cleanroom 5"), std::string::npos);

    struct Case {
        const char* document;
        bool settings;  // a values file of the public tree
        bool secret;    // of the secret tree
    };
    // A values file needs its own top member, and that member must be an object: an unknown
    // neighbour, a text in its place or an empty document is refused. Neither tree accepts the
    // file of the other.
    const Case cases[] = {
        {R"({"Settings": {}})", true, false},
        {saved.c_str(), true, false},
        {R"({"SecretSettings": {"Network": {}}, "Generation": 2})", false, true},
        {R"({"Something": {}})", false, false},
        {R"({"Settings": {}, "Something": {}})", false, false},
        {R"({"Settings": "x"})", false, false},
        {R"({})", false, false},
        {R"([])", false, false},
        {R"(null)", false, false},
    };
    for (const Case& c : cases) {
        Json::Value document;
        // Parsing has to succeed first, so that a refusal below is due to the shape and not to the
        // syntax.
        ASSERT_TRUE(kesto::ParseJsonText(c.document, document, nullptr, 1024)) << c.document;
        EXPECT_EQ(korvan::SettingsRepository::CheckSettingsShape(document).empty(), c.settings) << c.document;
        EXPECT_EQ(korvan::SettingsRepository::CheckSecretSettingsShape(document).empty(), c.secret) << c.document;
    }
}

TEST_F(FileRepositoryTest, TheApplicationConfigurationIsNeverWrittenBack)
{
    dir_.WriteFile("config/korvan-app-config.json", R"({"PowerManager": {}})");
    auto config = repository_->GetJsonFile("korvan-app-config.json", false);
    EXPECT_TRUE(config->GetJson().isMember("PowerManager"));
    // The repository sets no writable path for this name, so the save has nowhere to go and fails,
    // even though the file lies in the writable directory.
    EXPECT_FALSE(config->Write());
}

TEST_F(FileRepositoryTest, SecretFilesAreAlwaysLoadedQuietly)
{
    dir_.WriteFile("config/instrument-device-keys.json", R"({"PrivateKey": "hunter2-key"})");
    dir_.WriteFile("config/instrument-secret-settings.json", R"({"Passphrase": "hunter2-wifi"})");
    // The counter-check: its content does appear in the log, which proves that loads are logged at
    // all and that the zero count below means something.
    dir_.WriteFile("config/instrument-settings.json", R"({"Name": "open-content"})");
    kesto::testing::LogCapture log;
    // Quiet is deliberately false here, since the repository has to override it for the names that
    // hold secrets.
    repository_->GetJsonFile("instrument-device-keys.json", false);
    repository_->GetJsonFile("instrument-secret-settings.json", false);
    repository_->GetJsonFile("instrument-settings.json", false);
    EXPECT_EQ(log.Count("hunter2"), 0);
    EXPECT_TRUE(log.Contains("open-content"));
}

TEST_F(FileRepositoryTest, ResourceLookUpsFallBackToTheSearchPaths)
{
    dir_.WriteFile("res/update.json", R"({"version": "2"})");
    dir_.WriteFile("etc/image.bin", "x");
    EXPECT_EQ(repository_->GetResourceJsonFile("update.json", false)->GetJson()["version"].asString(), "2");
    // The second request returns the object already loaded. A resource file is given no writable
    // path, so it cannot be saved.
    EXPECT_FALSE(repository_->GetResourceJsonFile("update.json", false)->Write());
    // The image lies only in etc: the resource look-up comes back empty and the general look-up
    // then finds it. A name that neither knows gives an empty path.
    EXPECT_EQ(repository_->GetResourceFilePath("image.bin"), P("etc/image.bin"));
    EXPECT_EQ(repository_->GetResourceFilePath("missing.bin"), "");
}

TEST_F(FileRepositoryTest, AResourceThatIsNotInstalledIsNoErrorButABrokenOneIs)
{
    dir_.WriteFile("res/broken.json", "{");
    kesto::testing::LogCapture log;
    // Nothing was loaded into this object, so its JSON is still null rather than an empty object.
    EXPECT_TRUE(repository_->GetResourceJsonFile("absent.json", true)->GetJson().isNull());
    // Reads the log anew at each call. The entries pile up, so the absent resource has to be
    // checked before the broken one adds its error.
    const auto levels = [&] {
        std::string text;
        for (const auto& entry : log.Entries()) {
            text += entry.level + " ";
        }
        return text;
    };
    EXPECT_EQ(levels().find("ERROR"), std::string::npos) << levels();
    // Quiet is true, yet the error line must still appear, because the repository logs it whatever
    // that flag says.
    repository_->GetResourceJsonFile("broken.json", true);
    EXPECT_NE(levels().find("ERROR"), std::string::npos) << levels();
}

}  // namespace
