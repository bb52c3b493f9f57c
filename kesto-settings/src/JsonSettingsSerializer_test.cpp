/*
 * Saves a small settings tree to a values file and a validation file in a temporary directory,
 * loads the pair into fresh trees and checks which values come back as current and which as
 * waiting for approval. The values file holds the current values, the validation file the approved
 * value of a setting whose change still waits. Files are opened anew for a save or a load, so
 * state passes from one tree to the next through the disk. Several tests block one of the writes
 * or delete or replace a file, then check that an unapproved value does not load as approved.
 */
#include <algorithm>
#include <filesystem>
#include <functional>

#include <gmock/gmock.h>

#include "SettingsTestSupport.h"
#include "kesto-settings/SettingsNode.h"
#include "kesto-settings/SettingsSerializer.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

using kesto::JsonFile;
using kesto::JsonSettingsDeserializer;
using kesto::JsonSettingsSerializer;
using kesto::SettingsNode;
using kesto::SettingsValue;
using kesto::testing::ParseJson;
using kesto::testing::SignalLog;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// A small instrument-like tree on its two files in a temporary directory.
class SettingsFilesTest : public kesto::testing::SettingsLoopTest {
protected:
    // The pointers lead into nodes under root, so they are of use only while the Tree lives. Every
    // Tree starts with the same defaults ("en", 50, true and two volumes), so a value that a load
    // left alone can be told from one it changed.
    struct Tree {
        explicit Tree(const std::shared_ptr<kesto::IMainloop>& loop) : root(loop)
        {
            SettingsNode& settings = root.AddNode("Settings");
            language = &settings.AddValue<std::string>("Language", "en");
            brightness = &settings.AddValue<int>("Brightness", 50);
            beep = &settings.AddNode("Sound").AddValue<bool>("Beep", true);
            auto& volumes = settings.AddList<SettingsValue<kesto::Volume>>("Volumes");
            volumes.AppendElement().SetValue(kesto::Volume{true, 100.0F});
            volumes.AppendElement().SetValue(kesto::Volume{true, 500.0F});
            // The addresses are taken only after both appends, so they do not depend on elements
            // staying in place while the list grows.
            volume0 = &volumes.GetElement(0);
            volume1 = &volumes.GetElement(1);
        }
        SettingsNode root;
        SettingsValue<std::string>* language;
        SettingsValue<int>* brightness;
        SettingsValue<bool>* beep;
        SettingsValue<kesto::Volume>* volume0;
        SettingsValue<kesto::Volume>* volume1;
    };

    // Reading and writing start on the same path. A test can redirect the writes alone with a
    // second SetWritableFile call and still have the present content read. The file need not exist
    // yet: the first save of a test runs on an empty directory.
    std::shared_ptr<JsonFile> OpenFile(const std::string& name)
    {
        auto file = std::make_shared<JsonFile>(&reports_);
        file->TryInitializationWith(dir_ / name, true);
        file->SetWritableFile(dir_ / name);
        return file;
    }

    // Serializer and deserializer on freshly opened files, as at a start.
    struct Files {
        std::shared_ptr<JsonFile> values;
        std::shared_ptr<JsonFile> validation;
    };
    Files Open() { return {OpenFile("settings.json"), OpenFile("settings-validation.json")}; }

    bool Save(Tree& tree)
    {
        // Opening again makes the serializer start from what is on the disk now, which is how the
        // generation can count on from one save to the next.
        Files files = Open();
        return JsonSettingsSerializer(files.values, files.validation).Serialize(tree.root);
    }

    kesto::ErrorCode Load(Tree& tree)
    {
        Files files = Open();
        // Cleared after opening and before deserializing, so reports_ then holds only what this
        // load reports from Deserialize on.
        reports_.Clear();
        return JsonSettingsDeserializer(files.values, files.validation, &reports_).Deserialize(tree.root);
    }

    Json::Value Raw(const std::string& name) { return ParseJson(dir_.ReadFile(name)); }
    // The saved settings, without the members that tie the two files together.
    Json::Value OnDisk(const std::string& name)
    {
        Json::Value document = Raw(name);
        // With nothing waiting the validation document is null and passes through unchanged, which
        // the isNull checks rely on; an object emptied of its members would not count as null. A
        // stamp that is absent is no problem, as removeMember then does nothing.
        if (document.isObject()) {
            for (const char* stamp : {"Generation", "ChangesWaiting", "Generations"}) {
                document.removeMember(stamp);
            }
        }
        return document;
    }

    kesto::testing::TempDir dir_;
    kesto::testing::RecordingReportWriter reports_;
};

TEST_F(SettingsFilesTest, WaitingChangeSurvivesSavingAndLoading)
{
    Tree tree(loop_);
    ASSERT_TRUE(Save(tree));
    EXPECT_TRUE(OnDisk("settings-validation.json").isNull());

    tree.root.EnableValidation();
    tree.root.FromJson({"Settings", "Language"}, Json::Value("de"));
    ASSERT_TRUE(Save(tree));
    // Only the waiting setting is listed, with its approved value, while the values file already
    // holds the new one.
    EXPECT_EQ(OnDisk("settings-validation.json"), ParseJson(R"({"Settings": {"Language": "en"}})"));
    EXPECT_EQ(OnDisk("settings.json")["Settings"]["Language"], Json::Value("de"));
    // Each save is a new generation, and the validation file names the one it was made for.
    EXPECT_EQ(Raw("settings.json")["Generation"], Json::Value(2));
    EXPECT_EQ(Raw("settings.json")["ChangesWaiting"], Json::Value(true));
    // Kept in a local variable because begin() and end() must come from the same object; two calls
    // of Raw would give two. The stamp is a list that may name several generations, so 2 is
    // searched for in it.
    const Json::Value generations = Raw("settings-validation.json")["Generations"];
    EXPECT_NE(std::find(generations.begin(), generations.end(), Json::Value(2)), generations.end());

    Tree fresh(loop_);
    SignalLog log;
    log.Watch(*fresh.language);
    EXPECT_EQ(Load(fresh), kesto::kNoError);
    EXPECT_EQ(fresh.language->GetValue(), "de");
    EXPECT_EQ(fresh.language->GetValidatedValue(), "en");
    EXPECT_TRUE(fresh.root.HasUnvalidatedChange());
    EXPECT_FALSE(fresh.brightness->HasUnvalidatedChange());
    // The load took the language from "en" to "de" without a signal, although the watcher was in
    // place before it.
    EXPECT_THAT(log.Take(), IsEmpty());

    fresh.root.RejectChange("anna");
    EXPECT_EQ(fresh.language->GetValue(), "en");
    // The rejection with its user comes first, then the step back from "de" to "en", then the
    // general change signal.
    EXPECT_THAT(log.Take(), ElementsAre("anna:rejected", "de->en", "changed"));
    ASSERT_TRUE(Save(fresh));
    EXPECT_TRUE(OnDisk("settings-validation.json").isNull());
    EXPECT_EQ(OnDisk("settings.json")["Settings"]["Language"], Json::Value("en"));
}

TEST_F(SettingsFilesTest, WaitingListElementKeepsItsPosition)
{
    Tree tree(loop_);
    // From here on a SetValue waits for approval, while the values set in the Tree constructor
    // count as approved.
    tree.root.EnableValidation();
    tree.volume1->SetValue(kesto::Volume{false, 500.0F});
    ASSERT_TRUE(Save(tree));
    // Element 0 does not wait and is written as null, which keeps the approved value of element 1
    // at index 1. Only Enable was changed, but a Volume is one value, so its approved form carries
    // both members.
    EXPECT_EQ(OnDisk("settings-validation.json"),
              ParseJson(R"({"Settings": {"Volumes": [null, {"Enable": true, "Volume": 500.0}]}})"));

    Tree fresh(loop_);
    EXPECT_EQ(Load(fresh), kesto::kNoError);
    EXPECT_FALSE(fresh.volume1->GetValue().Enable);
    EXPECT_TRUE(fresh.volume1->GetValidatedValue().Enable);
    EXPECT_TRUE(fresh.volume1->HasUnvalidatedChange());
    EXPECT_FALSE(fresh.volume0->HasUnvalidatedChange());
}

TEST_F(SettingsFilesTest, OneWronglyTypedMemberLoadsEverythingElseAndKeepsSignalsOn)
{
    // One file with three kinds of member: readable ones, a text where Brightness needs a number,
    // and Retired, for which the tree has no setting.
    dir_.WriteFile("settings.json", R"({"Settings": {"Language": "fr", "Brightness": "bright",
                                                     "Sound": {"Beep": false}, "Retired": 1}})");
    kesto::testing::LogCapture logs;
    Tree tree(loop_);
    SignalLog log;
    log.Watch(*tree.language);
    EXPECT_EQ(Load(tree), JsonFile::kErrorLoadFailed);

    EXPECT_EQ(tree.language->GetValue(), "fr");
    EXPECT_FALSE(tree.beep->GetValue());
    EXPECT_EQ(tree.brightness->GetValue(), 50);
    const auto reported = reports_.EntriesWithCode(JsonFile::kErrorLoadFailed);
    // The unknown Retired member adds no report of its own; the single entry stands for the whole
    // file.
    ASSERT_EQ(reported.size(), 1U);
    EXPECT_EQ(reported[0].parameter, "settings.json");
    EXPECT_TRUE(logs.Contains("Exception while loading settings.json"));
    EXPECT_THAT(log.Take(), IsEmpty());

    // Signals are held back during a load and must be on again even after one that failed, so this
    // change has to reach the watcher.
    tree.language->SetValue("it");
    EXPECT_THAT(log.Take(), ElementsAre("fr->it", "changed"));

    // The next save writes the default in place of the broken member and drops the retired one.
    ASSERT_TRUE(Save(tree));
    EXPECT_EQ(OnDisk("settings.json")["Settings"]["Brightness"], Json::Value(50));
    EXPECT_FALSE(OnDisk("settings.json")["Settings"].isMember("Retired"));
}

TEST_F(SettingsFilesTest, MissingMembersKeepTheirDefaults)
{
    dir_.WriteFile("settings.json", R"({"Settings": {"Brightness": 80}})");
    Tree tree(loop_);
    EXPECT_EQ(Load(tree), kesto::kNoError);
    EXPECT_EQ(tree.brightness->GetValue(), 80);
    EXPECT_EQ(tree.language->GetValue(), "en");
    ASSERT_TRUE(Save(tree));
    EXPECT_EQ(OnDisk("settings.json")["Settings"]["Language"], Json::Value("en"));
}

TEST_F(SettingsFilesTest, WithoutAValidationFileWaitingChangesAreNotKept)
{
    Tree tree(loop_);
    tree.root.EnableValidation();
    tree.brightness->SetValue(10);
    auto values = OpenFile("settings.json");
    JsonSettingsSerializer serializer(values);
    ASSERT_TRUE(serializer.Serialize(tree.root));
    // The same address shows that a serializer given one file has no separate validation document.
    EXPECT_EQ(&serializer.GetValidationJson(), &serializer.GetJson());

    Tree fresh(loop_);
    EXPECT_EQ(JsonSettingsDeserializer(OpenFile("settings.json")).Deserialize(fresh.root), kesto::kNoError);
    // The 10 was still waiting in the first tree, but nothing on the disk says so, and it comes
    // back as an ordinary approved value.
    EXPECT_EQ(fresh.brightness->GetValue(), 10);
    EXPECT_FALSE(fresh.root.HasUnvalidatedChange());
}

// A save that stops after the validation file (here: the values file cannot be
// written) leaves files from which no unapproved value loads as approved.
TEST_F(SettingsFilesTest, InterruptedSavesNeverLeaveAnUnapprovedValueApproved)
{
    Tree tree(loop_);
    ASSERT_TRUE(Save(tree));
    tree.root.EnableValidation();

    // Redirects only the write of the values file, into a directory that does not exist. The
    // validation file is still written, so the disk ends up with a new validation file beside the
    // old values file.
    auto saveWithBrokenValuesFile = [&] {
        Files files = Open();
        files.values->SetWritableFile(dir_ / "missing-dir/settings.json");
        JsonSettingsSerializer serializer(files.values, files.validation);
        return serializer.Serialize(tree.root);
    };
    // Loads into a Tree of its own, so the answer comes from the disk and the defaults and not
    // from the tree under test. The error code is left aside, as only the approved value counts
    // here.
    auto approvedOnDisk = [&] {
        Tree fresh(loop_);
        Load(fresh);
        return fresh.brightness->GetValidatedValue();
    };

    // A new change: the old values file with the new validation file just waits.
    tree.brightness->SetValue(90);
    // The values file still holds 50 and the validation file names 50 as approved, so both agree.
    // The full save that follows brings 90 to the disk as a waiting value, and the approved one is
    // still 50.
    EXPECT_FALSE(saveWithBrokenValuesFile());
    EXPECT_EQ(approvedOnDisk(), 50);
    ASSERT_TRUE(Save(tree));
    EXPECT_EQ(approvedOnDisk(), 50);

    // A rejection: the values file on disk still holds the rejected 90.
    tree.root.RejectChange("anna");
    // Nothing waits in memory any more, but a validation file that said just that would turn the
    // 90 in the old values file into an approved value. The one written here must go on covering
    // the old values file too.
    EXPECT_FALSE(saveWithBrokenValuesFile());
    EXPECT_EQ(approvedOnDisk(), 50);
    ASSERT_TRUE(Save(tree));
    EXPECT_EQ(approvedOnDisk(), 50);
    EXPECT_TRUE(OnDisk("settings-validation.json").isNull());

    // An acceptance then a new change of the same value.
    tree.brightness->SetValue(70);
    ASSERT_TRUE(Save(tree));
    tree.root.AcceptChange("anna");
    tree.brightness->SetValue(20);
    // The values file on disk holds 70, by now approved, and the new validation file names 70 as
    // the approved value under the waiting 20. The load must give 70, not the 50 from before the
    // acceptance.
    EXPECT_FALSE(saveWithBrokenValuesFile());
    EXPECT_EQ(approvedOnDisk(), 70);
    ASSERT_TRUE(Save(tree));
    EXPECT_EQ(OnDisk("settings-validation.json"), ParseJson(R"({"Settings": {"Brightness": 70}})"));
}

TEST_F(SettingsFilesTest, FailedValidationWriteLeavesTheValuesFileAlone)
{
    Tree tree(loop_);
    ASSERT_TRUE(Save(tree));
    tree.root.EnableValidation();
    tree.language->SetValue("sv");
    Files files = Open();
    files.validation->SetWritableFile(dir_ / "missing-dir/v.json");
    // The validation file is written first and its failure ends the save. Otherwise "sv" would
    // reach the values file with no record that it still waits.
    EXPECT_FALSE(JsonSettingsSerializer(files.values, files.validation).Serialize(tree.root));
    EXPECT_EQ(OnDisk("settings.json")["Settings"]["Language"], Json::Value("en"));
}

// Where no validation file covers the values file on the medium (it is
// missing, or nothing was saved yet), a save whose validation file cannot be
// written changes neither file, and one cut short after it approves nothing.
TEST_F(SettingsFilesTest, OverAMissingValidationFileAFailedSaveChangesNeitherFile)
{
    // The second name is the backup, which has to go as well so that no earlier state can be read
    // from it. Removing a file that does not exist is no error, so this also works when there is
    // no backup.
    const auto removeValidation = [this] {
        std::filesystem::remove(dir_ / "settings-validation.json");
        std::filesystem::remove(dir_ / "settings-validation.json.-1");
    };
    // The "(none)" text makes a missing file comparable too: a file created by a failed save shows
    // up as a difference, just like changed content.
    const auto fileText = [this](const char* name) {
        return std::filesystem::exists(dir_ / name) ? dir_.ReadFile(name) : std::string("(none)");
    };
    for (const bool valuesFileSaved : {true, false}) {
        SCOPED_TRACE(valuesFileSaved ? "values file with a waiting change" : "nothing saved yet");
        // The directory lives as long as the test, so each pass has to clear away the files of the
        // one before.
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
            std::filesystem::remove(entry.path());
        }
        if (valuesFileSaved) {
            Tree tree(loop_);
            tree.root.EnableValidation();
            tree.brightness->SetValue(80);
            ASSERT_TRUE(Save(tree));
            removeValidation();
        }
        kesto::testing::LogCapture logs;
        Tree tree(loop_);
        // In the first pass this finds 80 without a validation file and lets it wait against the
        // default 50. In the second it finds no files and the defaults stay. The results differ,
        // so the code is not checked.
        Load(tree);
        tree.root.EnableValidation();
        // A rejection that would take the waiting 80 back, and a new change.
        tree.root.RejectChange("anna");
        tree.language->SetValue("sv");
        const std::string valuesBefore = fileText("settings.json");

        Files files = Open();
        files.validation->SetWritableFile(dir_ / "missing-dir/settings-validation.json");
        EXPECT_FALSE(JsonSettingsSerializer(files.values, files.validation).Serialize(tree.root));
        EXPECT_EQ(fileText("settings.json"), valuesBefore);
        EXPECT_EQ(fileText("settings-validation.json"), "(none)");

        // Cut short after the validation file: its values never came.
        files = Open();
        files.values->SetWritableFile(dir_ / "missing-dir/settings.json");
        EXPECT_FALSE(JsonSettingsSerializer(files.values, files.validation).Serialize(tree.root));
        EXPECT_EQ(fileText("settings.json"), valuesBefore);
        Tree fresh(loop_);
        Load(fresh);
        EXPECT_EQ(fresh.language->GetValue(), "en");
        EXPECT_EQ(fresh.brightness->GetValidatedValue(), 50);
        // In the first pass the old values file still holds the 80, which waits over 50. In the
        // second there is no values file, so the default 50 remains.
        EXPECT_EQ(fresh.brightness->GetValue(), valuesFileSaved ? 80 : 50);
    }
}

// Whatever becomes of the validation file, a value that waited never loads as
// approved: without a validation file made for the values file, every value the
// file changes waits against the value the tree held.
TEST_F(SettingsFilesTest, AWaitingValueNeverLoadsApprovedWithoutItsOwnValidationFile)
{
    // Refilled in each pass and read by the third case, whose lambda holds a reference to it, so
    // it has to be declared before the table.
    std::string olderValidation;
    const auto removeValidation = [this] {
        std::filesystem::remove(dir_ / "settings-validation.json");
        std::filesystem::remove(dir_ / "settings-validation.json.-1");
    };
    // Each case alters the saved pair in its own way, and the checks after the load are the same
    // for all of them.
    const struct {
        const char* name;
        std::function<void()> tamper;
    } cases[] = {
        {"validation file and its backup deleted", removeValidation},
        {"validation file emptied", [this] { dir_.WriteFile("settings-validation.json", "null"); }},
        {"older validation file put back",
         [&] {
             // The text put back belongs to the second save, while the values file comes from the
             // third. Without its backup, the newest validation file cannot be found either.
             removeValidation();
             dir_.WriteFile("settings-validation.json", olderValidation);
         }},
        {"validation file made for another values file",
         [this] {
             // Names generations 1 and 2, but the values file is from the third save. If its
             // content were used, "de" and 80 would count as approved and nothing would wait.
             dir_.WriteFile("settings-validation.json",
                            R"({"Generations": [1, 2], "Settings": {"Language": "de", "Brightness": 80}})");
         }},
        {"values file with an unreadable generation",
         [this] {
             // Replaces the number with a text and leaves the other members as they were, so the
             // values are readable but cannot be matched to a validation file.
             Json::Value values = Raw("settings.json");
             values["Generation"] = "5";
             dir_.WriteFile("settings.json", values.toStyledString());
         }},
    };
    for (const auto& tampered : cases) {
        SCOPED_TRACE(tampered.name);
        for (const auto& entry : std::filesystem::directory_iterator(dir_.Path())) {
            std::filesystem::remove(entry.path());
        }
        {
            // Three saves lead to generation 3: brightness 80 approved at once because validation
            // is off, then beep waiting, then beep accepted and language "de" waiting. Two changes
            // are thus approved and one waits when the files are altered.
            Tree tree(loop_);
            tree.brightness->SetValue(80);
            ASSERT_TRUE(Save(tree));
            tree.root.EnableValidation();
            tree.beep->SetValue(false);
            ASSERT_TRUE(Save(tree));
            olderValidation = dir_.ReadFile("settings-validation.json");
            tree.root.AcceptChange("anna");
            tree.language->SetValue("de");
            ASSERT_TRUE(Save(tree));
        }
        tampered.tamper();

        kesto::testing::LogCapture logs;
        Tree fresh(loop_);
        EXPECT_EQ(Load(fresh), JsonFile::kErrorLoadFailed);
        EXPECT_EQ(fresh.language->GetValue(), "de");
        EXPECT_TRUE(fresh.language->HasUnvalidatedChange());
        EXPECT_EQ(fresh.language->GetValidatedValue(), "en");
        // Changes approved before wait again too: the record of their approval is gone.
        EXPECT_EQ(fresh.brightness->GetValue(), 80);
        EXPECT_TRUE(fresh.brightness->HasUnvalidatedChange());
        EXPECT_FALSE(fresh.volume0->HasUnvalidatedChange()) << "unchanged values do not wait";
        EXPECT_EQ(reports_.EntriesWithCode(JsonFile::kErrorLoadFailed).size(), 1U);

        // The next save ties the files together again.
        ASSERT_TRUE(Save(fresh));
        Tree again(loop_);
        EXPECT_EQ(Load(again), kesto::kNoError);
        EXPECT_EQ(again.language->GetValidatedValue(), "en");
        // The first tree had approved 80, but the new pair records the state of the fresh tree, in
        // which 80 waits over the default 50.
        EXPECT_EQ(again.brightness->GetValidatedValue(), 50);
    }
}

TEST_F(SettingsFilesTest, FilesWithoutGenerationLoadAsBeforeAndApprovedValuesNeedNoValidationFile)
{
    // Written before files carried a generation: the pair loads as it always did.
    dir_.WriteFile("settings.json", R"({"Settings": {"Language": "de", "Brightness": 70}})");
    dir_.WriteFile("settings-validation.json", R"({"Settings": {"Language": "en"}})");
    Tree legacy(loop_);
    // Without a generation there is nothing to match, so the validation file is used as it is:
    // Language waits over "en", and Brightness, which it does not list, counts as approved.
    EXPECT_EQ(Load(legacy), kesto::kNoError);
    EXPECT_TRUE(legacy.language->HasUnvalidatedChange());
    EXPECT_EQ(legacy.language->GetValidatedValue(), "en");
    EXPECT_FALSE(legacy.brightness->HasUnvalidatedChange());

    std::filesystem::remove(dir_ / "settings-validation.json");
    Tree legacyAlone(loop_);
    // The values file carries no sign that anything waited, so a missing validation file is no
    // error here.
    EXPECT_EQ(Load(legacyAlone), kesto::kNoError);
    EXPECT_EQ(legacyAlone.language->GetValue(), "de");
    EXPECT_FALSE(legacyAlone.root.HasUnvalidatedChange());

    // A save after an upgrade interrupted before the values file: the old values
    // file pairs with the new validation file.
    legacy.root.EnableValidation();
    legacy.brightness->SetValue(10);
    Files files = Open();
    files.values->SetWritableFile(dir_ / "missing-dir/settings.json");
    // The disk now pairs a values file without a stamp ("de", 70) with a validation file from this
    // save. Language must still wait over "en", and the 10 never arrived.
    EXPECT_FALSE(JsonSettingsSerializer(files.values, files.validation).Serialize(legacy.root));
    Tree interrupted(loop_);
    EXPECT_EQ(Load(interrupted), kesto::kNoError);
    EXPECT_EQ(interrupted.language->GetValidatedValue(), "en");
    EXPECT_EQ(interrupted.brightness->GetValue(), 70);

    // Nothing waited when the values file was written: it needs no validation file.
    ASSERT_TRUE(Save(legacyAlone));
    // The same deletion makes the load fail when a change was waiting; here none was, so every
    // value must load as approved and without a report.
    std::filesystem::remove(dir_ / "settings-validation.json");
    std::filesystem::remove(dir_ / "settings-validation.json.-1");
    Tree approved(loop_);
    EXPECT_EQ(Load(approved), kesto::kNoError);
    EXPECT_EQ(approved.language->GetValue(), "de");
    EXPECT_FALSE(approved.root.HasUnvalidatedChange());
    EXPECT_THAT(reports_.Entries(), IsEmpty());
}

}  // namespace
