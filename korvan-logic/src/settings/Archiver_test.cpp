/*
 * Runs the archiver through service dumps, memory stick dumps, settings backups and exports, then
 * lists, unpacks and signature-checks the zip files that result. A dump waits for the head's power
 * answer, which a test gives by calling the stored callback with a state. The outcome shows in
 * GetState, in the codes collected in finished_, in callbacks passed to single calls and in the
 * audit entries. Replacement command runners watch or imitate "zip" to test full or silent media,
 * and a derived fixture swaps the fake head for the real controller on a pty.
 */
#include <signal.h>

#include <fstream>

#include "ArchiverTestSupport.h"

namespace {

using namespace archiver_testing;

TEST_F(ArchiverTest, ServiceDumpWaitsForTheHeadAndWritesTheMembersInOrder)
{
    const fs::path before = fs::current_path();
    const std::string dump = out_ / "dump.zip";
    EXPECT_EQ(archiver_->GetState(), Archiver::kIdle);
    archiver_->StartServiceDump(dump);
    EXPECT_EQ(archiver_->GetState(), Archiver::kRunning);
    archiver_->StartServiceDump(out_ / "second.zip");
    // The refusal of the second start is reported at once, while the first dump goes on waiting
    // for the head.
    EXPECT_EQ(finished_, (std::vector<kesto::ErrorCode>{Archiver::kErrorServiceDumpRunning}));
    // The next line calls this callback, so the test has to stop here when none was stored.
    ASSERT_TRUE(head_->power);
    head_->power(SimpleHeadPowerStateId::Ready);

    EXPECT_EQ(archiver_->GetState(), Archiver::kFinished);
    // Still just the refusal from above: a dump that succeeds adds no code to finished_.
    EXPECT_EQ(finished_.size(), 1U);
    // Four fixed names, seven slots and six closing names make 17 members. Comparing whole vectors
    // checks the order too, with the signature and the public key at the end.
    std::vector<std::string> expected = {"instrument-settings.json", "instrument-versions.json",
                                         "instrument-components.json", "ambient_sensor_adjustment.json"};
    // Slots 0 to 6 have data. Slots 7 to 9 have none; they are logged and left out, and the dump
    // still succeeds.
    for (int slot = 0; slot < 7; ++slot) {
        expected.push_back("flow_sensor_adjustment_" + std::to_string(slot) + ".json");
    }
    // There is no as_found_flow_calibration.json in this list, which matches the log line about
    // the missing certificate checked below.
    for (const char* name : {"head_config.json", "as_left_flow_calibration.json", "as_found_time_calibration.json",
                             "as_left_time_calibration.json", "zip-signature.sig", "zip-public-key.der"}) {
        expected.push_back(name);
    }
    EXPECT_EQ(Members(dump), expected);
    EXPECT_EQ(korvan::settings::SignedArchive(dump).CheckSignature({keys_->GetPublicKey()}),
              kesto::SignatureCheck::kValid);
    // One confirmation for each of the slots 7, 8 and 9 that fail; the missing certificate adds
    // none.
    EXPECT_EQ(head_->confirmations, 3U);
    for (int slot = 7; slot < 10; ++slot) {
        EXPECT_TRUE(log_.Contains("Failed to get flow sensor adjustment data of slot " + std::to_string(slot)));
    }
    EXPECT_TRUE(log_.Contains("Could not find as found flow certificate data"));
    EXPECT_TRUE(Audited("Service files exported"));
    // The working directory belongs to the whole process, so a dump that changed it and did not
    // change it back would shift the relative paths of other code.
    EXPECT_EQ(fs::current_path(), before);
    const auto config = kesto::SystemCommandHelper::Run({"unzip", "-p", dump, "head_config.json"});
    ASSERT_TRUE(config);
    // The text searched for includes the blanks around the colon, so a change of the JSON
    // formatting fails here as well as a wrong value.
    EXPECT_NE(config->output.find("\"max_specified_flow_deviation\" : 0.05"), std::string::npos) << config->output;
    EXPECT_TRUE(WorkIsClean());
}

// A link planted among the configuration files would otherwise carry the file
// it points to into a signed dump.
TEST_F(ArchiverTest, ALinkInTheConfigurationDirectoryIsNeitherFollowedNorArchived)
{
    // The name "x" is arbitrary: its path is needed just to get at the directory the configuration
    // files lie in.
    const std::string config = fs::path(files_.PathOf("x")).parent_path().string();
    out_.WriteFile("outside-secret.txt", "{\"Components\": \"outside secret\"}");
    fs::remove(config + "/instrument-components.json");
    fs::create_symlink(out_ / "outside-secret.txt", config + "/instrument-components.json");

    const std::string dump = out_ / "dump.zip";
    archiver_->StartServiceDump(dump);
    // Whether the link is noticed before or after the head is asked stays open, so the answer is
    // given if one is awaited and skipped otherwise.
    if (head_->power) {
        head_->power(SimpleHeadPowerStateId::Ready);
    }
    ASSERT_EQ(finished_.size(), 1U);
    EXPECT_NE(finished_[0], kesto::kNoError);
    EXPECT_FALSE(fs::exists(dump));
    // Nor is a link that gets past the search handed to the archive.
    const korvan::settings::SignedArchive direct(out_ / "direct.zip");
    EXPECT_FALSE(direct.CopyFileToArchive(config + "/instrument-components.json"));
    // One proper file next to the link is not enough: the whole list is refused, and no archive
    // holding the settings file alone may be left behind.
    EXPECT_FALSE(direct.CopyFilesToArchive({config + "/instrument-settings.json", config + "/instrument-components.json"}));
    EXPECT_TRUE(log_.Contains("Refused to archive the symbolic link"));
    EXPECT_FALSE(fs::exists(out_ / "direct.zip"));
    // Nothing was followed on the way: the outside file and the link are as they were.
    EXPECT_TRUE(fs::is_symlink(config + "/instrument-components.json"));
    EXPECT_EQ(kesto::ReadFileToString(out_ / "outside-secret.txt"), "{\"Components\": \"outside secret\"}");
    EXPECT_TRUE(WorkIsClean());
}

TEST_F(ArchiverTest, ASilentHeadEndsTheDumpAfterAMinute)
{
    const std::string dump = out_ / "dump.zip";
    archiver_->StartServiceDump(dump);
    // The two steps lie on either side of the one-minute limit: the dump still runs at 59 seconds
    // and has ended at 61.
    loop_->Advance(std::chrono::seconds(59));
    EXPECT_EQ(archiver_->GetState(), Archiver::kRunning);
    loop_->Advance(std::chrono::seconds(2));
    EXPECT_EQ(archiver_->GetState(), Archiver::kFinished);
    EXPECT_EQ(finished_, (std::vector<kesto::ErrorCode>{Archiver::kErrorHeadPower}));
    // Codes read back as their labelled messages.
    EXPECT_TRUE(Audited(kesto::GetErrorCodeLabelAndMessage(static_cast<kesto::ErrorCode>(-82001))));
    EXPECT_FALSE(fs::exists(dump));
    // A late answer of the head changes nothing.
    head_->power(SimpleHeadPowerStateId::Ready);
    EXPECT_FALSE(fs::exists(dump));

    // A head that ends in its boot loader fails the same way.
    archiver_->StartUSBDump(dump, [] {});
    head_->power(SimpleHeadPowerStateId::Bootloader);
    // The timeout gave the first code and the boot loader the second, so this count also shows
    // that the late answer in between reported nothing.
    EXPECT_EQ(finished_.size(), 2U);
    EXPECT_FALSE(fs::exists(dump));
}

// Packing and signing on the writer thread: the head's answer and the backup
// call return before the archive is written, the completions come back on the
// main loop, and an archiver that goes meanwhile calls none of them.
TEST_F(ArchiverTest, InTheBackgroundArchivesAreWrittenOffTheLoop)
{
    // Without this call the archive is written before the head's answer returns, which the first
    // test relies on when it checks for kFinished straight away.
    archiver_->WriteInBackground();
    const std::string dump = out_ / "dump.zip";
    archiver_->StartServiceDump(dump);
    head_->power(SimpleHeadPowerStateId::Ready);
    EXPECT_EQ(archiver_->GetState(), Archiver::kRunning) << "the loop's turn ended before the archive was written";
    std::optional<kesto::ErrorCode> backup;
    // Ordered while the dump may still be in the writer's hands, so the two archives must not get
    // in each other's way.
    archiver_->ExportSettings(out_ / "backup.zip", [&backup](kesto::ErrorCode code) { backup = code; });
    EXPECT_FALSE(backup.has_value());
    // Ends when both archives are done, or after 3000 turns of 10 ms, about 30 seconds, so that a
    // lost completion fails the test instead of hanging it. Each turn runs the main loop, because
    // that is where the completions are delivered.
    for (int turns = 0; (archiver_->GetState() != Archiver::kFinished || !backup) && turns < 3000; ++turns) {
        kesto::testing::RunUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(archiver_->GetState(), Archiver::kFinished);
    EXPECT_TRUE(finished_.empty());
    EXPECT_TRUE(Audited("Service files exported"));
    EXPECT_EQ(korvan::settings::SignedArchive(dump).CheckSignature({keys_->GetPublicKey()}),
              kesto::SignatureCheck::kValid);
    EXPECT_EQ(Members(dump).front(), "instrument-settings.json");
    ASSERT_EQ(backup, std::optional<kesto::ErrorCode>(kesto::kNoError));
    EXPECT_EQ(Members(out_ / "backup.zip").size(), 4U);
    EXPECT_TRUE(Audited("Settings exported"));
    EXPECT_TRUE(WorkIsClean());

    bool called = false;
    archiver_->ExportSettings(out_ / "late.zip", [&called](kesto::ErrorCode) { called = true; });
    // The archiver goes while the export may be queued, running or just finished. Running the loop
    // afterwards gives a completion that was already posted its chance to show up.
    archiver_.reset();
    kesto::testing::RunUntilIdle();
    EXPECT_FALSE(called);
}

// The backup runs to its end between the start of the stick dump and the head's answer. The dump
// must keep its own destination, selection of files and completion.
TEST_F(ArchiverTest, ASettingsBackupLeavesAWaitingDumpAlone)
{
    bool completed = false;
    archiver_->StartUSBDump(out_ / "stick.zip", [&completed] { completed = true; });
    // Called without a completion, ExportSettings gives its result as the return value.
    ASSERT_EQ(archiver_->ExportSettings(out_ / "backup.zip"), kesto::kNoError);
    head_->power(SimpleHeadPowerStateId::Ready);
    EXPECT_TRUE(completed);
    const auto members = Members(out_ / "stick.zip");
    // The head's configuration belongs to a dump, so finding it on the stick shows that the
    // waiting job was not exchanged for the smaller settings selection.
    EXPECT_NE(std::find(members.begin(), members.end(), "head_config.json"), members.end());
    EXPECT_EQ(Members(out_ / "backup.zip").size(), 4U);
}

// Runs interleaved with other entries, more than one page of them: files are
// numbered by position, not by entry id, and each holds its own run.
TEST_F(ArchiverTest, SamplingRunsBecomeOneFileEachInEntryOrder)
{
    // Goes past one hundred, so that the positions 99 and 100 checked below both exist, with a few
    // more runs after them.
    constexpr int kRuns = 103;
    korvan::WritableSamplingStatus status;
    status.SetParameters(std::chrono::seconds(0), 100.0F,
                         std::make_shared<korvan::gas::CalibrationPoint>("Lid A", 100.0F, 0, 1),
                         std::chrono::seconds(0), 1);
    status.Start();
    status.Success();
    std::vector<std::string> names;
    for (int run = 0; run < kRuns; ++run) {
        // The extra entry before each run makes ids and positions drift apart: run 0 gets id 2,
        // run 1 id 4 and run 102 id 206.
        store_->Write(4, "between runs");
        korvan::SamplingSummary summary(status, "SN1", "Room " + std::to_string(run), {"Olga", "Admin"}, "olga",
                                        "UTC", kesto::UserType::kOperator);
        // Steps of 3661 seconds are one hour, one minute and one second, so hour, minute and
        // second all move in the file name: 22:13:20 UTC for run 0 and 23:14:21 for run 1.
        summary.startTime = 1700000000 + run * 3661;
        ASSERT_TRUE(store_->AddSampling(summary));
    }
    Archiver::FilesToExport files;
    files.samplings = files.versions = true;
    const std::string path = out_ / "runs.zip";
    ASSERT_EQ(archiver_->Export(path, files, true), kesto::kNoError);

    const auto members = Members(path);
    // 103 runs, the versions file, the signature and the public key make 106 members.
    ASSERT_EQ(members.size(), kRuns + 3U);
    EXPECT_EQ(members[0], "sampling_000_20231114-221320.xml");
    EXPECT_EQ(members[1], "sampling_001_20231114-231421.xml");
    // Thirteen characters cover the name up to the second underscore. The time behind it is not
    // checked for this run.
    EXPECT_EQ(members[102].substr(0, 13), "sampling_102_");
    EXPECT_EQ(members[kRuns], "instrument-versions.json");
    EXPECT_EQ(members[kRuns + 2], "zip-public-key.der");

    // What a reader takes out of the signed archive is each run's document.
    const fs::path extracted = out_ / "extracted";
    fs::create_directory(extracted);
    // Leaves out the last two members, the signature and the public key, which are no content to
    // extract.
    std::vector<std::string> content(members.begin(), members.end() - 2);
    ASSERT_TRUE(korvan::settings::SignedArchive(path).ExtractVerifiedMembers(content, extracted,
                                                                              {keys_->GetPublicKey()}));
    std::vector<korvan::SamplingSummary> runs;
    // With zeros as the last two arguments the store has to hand back all 103 runs, as the size
    // check demands.
    ASSERT_TRUE(store_->GetSamplings(runs, true, 0, 0));
    ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRuns));
    // The first two positions, the two around one hundred and the last one stand for the rest.
    for (const int position : {0, 1, 99, 100, 102}) {
        SCOPED_TRACE(position);
        EXPECT_EQ(runs[position].entryId, 2 * position + 2);
        const auto text = kesto::ReadFileToString(extracted / members[position]);
        ASSERT_TRUE(text);
        // Comparing with a fresh rendering proves that the file holds the run at this position in
        // the store. The room label then ties it to the run that was written in that turn, which
        // the comparison alone would not show if the store had mixed them up.
        EXPECT_EQ(*text, korvan::ExportSamplingSummaryToXmlString(runs[position], *settings_));
        EXPECT_NE(text->find("<label>Room " + std::to_string(position) + "</label>"), std::string::npos);
    }
    EXPECT_TRUE(WorkIsClean());

    // A service engineer's export leaves the runs out.
    users_->type = kesto::UserType::kServiceEngineer;
    ASSERT_EQ(archiver_->Export(path, files, true), kesto::kNoError);
    // The versions file, the signature and the public key remain. The path is the one used before,
    // so this also shows that the second export replaces the 106 members instead of adding to
    // them.
    EXPECT_EQ(Members(path).size(), 3U);
}

// A sampling archive that fails, or holds more runs than an archive can carry.
class BrokenSamplingArchive : public korvan::ISamplingArchive {
public:
    BrokenSamplingArchive(std::size_t count, bool readable) : count_(count), readable_(readable) {}
    bool AddSampling(const korvan::SamplingSummary&) override { return false; }
    std::size_t GetSamplingCount() override { return count_; }
    std::optional<korvan::SamplingSummary> GetSampling(std::size_t) override { return std::nullopt; }
    // Leaves the vector as it came in and counts the call, so that a test can tell a failed read
    // from one that was never tried.
    bool GetSamplings(std::vector<korvan::SamplingSummary>&, bool, std::size_t, std::size_t) override
    {
        ++reads;
        return readable_;
    }
    int reads = 0;

private:
    std::size_t count_;
    bool readable_;
};

TEST_F(ArchiverTest, FailedSamplingRunsFailTheExportAndLeaveNoArchive)
{
    const struct {
        std::size_t count;
        bool readable;
        int reads;
    } cases[] = {{2, false, 1}, {korvan::settings::SignedArchive::kMaxMembers, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        auto runs = std::make_shared<BrokenSamplingArchive>(c.count, c.readable);
        // A separate archiver, because the broken archive has to take the place where the sampling
        // runs come from; the audit entries still go to the shared store_.
        Archiver archiver(settings_, versions_, store_, keys_, runs, repositoryFiles_, repositoryFiles_, login_, users_,
                          head_, loop_);
        Archiver::FilesToExport files;
        files.samplings = files.versions = true;
        // Taken anew for each case because store_ keeps the entries of the case before. A failed
        // export adds exactly one.
        const std::size_t audited = store_->GetEntries().size();
        EXPECT_EQ(archiver.Export(out_ / "runs.zip", files, true), Archiver::kErrorSampleLogs);
        EXPECT_EQ(runs->reads, c.reads);
        EXPECT_FALSE(fs::exists(out_ / "runs.zip"));
        EXPECT_EQ(store_->GetEntries().size(), audited + 1);
        EXPECT_TRUE(WorkIsClean());
    }
}

TEST_F(ArchiverTest, ArchivesAppearUnderTheirNameOnlyWhenCompleteAndSigned)
{
    // A stick with what a crash left of an earlier backup, and files of others.
    const fs::path stick = out_.Path() / "stick";
    // The ending of this name has six characters, that of ".korvan-partial-notours" has seven. The
    // last check expects the first directory to be cleared away by the stick backup and the second
    // one to stay.
    fs::create_directories(stick / ".korvan-partial-Ab12Cd");
    kesto::WriteToFile((stick / ".korvan-partial-Ab12Cd/backup.zip").string(), std::string("PK partial"));
    fs::create_directories(stick / ".korvan-partial-notours");
    kesto::WriteToFile((stick / "notes.txt").string(), std::string("kept"));
    const std::string backup = (stick / "backup.zip").string();
    const std::string exported = out_ / "exported.zip";
    const struct {
        const char* operation;
        std::string destination;
        std::function<void()> run;
    } cases[] = {
        {"stick backup", backup,
         [&] {
             bool completed = false;
             archiver_->StartUSBDump(backup, [&completed] { completed = true; });
             // A failing ASSERT_TRUE returns from this lambda alone, so the checks that follow
             // c.run() still take place.
             ASSERT_TRUE(head_->power);
             head_->power(SimpleHeadPowerStateId::Ready);
             EXPECT_TRUE(completed);
         }},
        {"export", exported,
         [&] {
             Archiver::FilesToExport files;
             files.settings = files.versions = true;
             EXPECT_EQ(archiver_->Export(exported, files, true), kesto::kNoError);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        const auto runner = std::make_shared<korvan::testing::WatchingZipRunner>(c.destination);
        {
            kesto::testing::ScopedCommandRunner installed(runner);
            c.run();
        }
        // More than one "zip" run goes into an archive, and during none of them may anything be
        // seen under the final name; otherwise an unfinished or unsigned archive could be taken
        // for a good one.
        EXPECT_GE(runner->zipRuns, 2);
        EXPECT_EQ(runner->finalNameSeen, 0);
        EXPECT_EQ(korvan::settings::SignedArchive(c.destination).CheckSignature({keys_->GetPublicKey()}),
                  kesto::SignatureCheck::kValid);
        EXPECT_TRUE(WorkIsClean());
    }
    // A set, because directory_iterator gives the entries in no particular order.
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(stick)) {
        left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, (std::set<std::string>{"backup.zip", "notes.txt", ".korvan-partial-notours"}));
}

// "zip" as a medium that may be full: every run first looks whether the file
// already under the destination's name is still the old one.
class FullMediumZip : public kesto::CommandRunner {
public:
    FullMediumZip(std::string destination, std::string old, bool full) :
        destination_(std::move(destination)), old_(std::move(old)), full_(full)
    {
    }
    std::optional<kesto::ProgramResult> Run(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input) override
    {
        // Other programs run as usual, so a test with this runner fails at "zip" or not at all.
        if (argv.empty() || argv[0] != "zip") {
            return CommandRunner::Run(argv, input);
        }
        ++zipRuns;
        // A missing file counts as gone just like a changed one, since an empty optional is
        // unequal to the old text.
        oldGone += kesto::ReadFileToString(destination_) == old_ ? 0 : 1;
        if (full_) {
            // Built like a wait status with exit code 1 in its second byte, so 1 << 8 is 256.
            // "zip" itself is not started, and nothing is written.
            return kesto::ProgramResult{1 << 8, "zip I/O error: No space left on device"};
        }
        return CommandRunner::Run(argv, input);
    }

    int zipRuns = 0;
    int oldGone = 0;

private:
    std::string destination_;
    std::string old_;
    bool full_;
};

// "zip" on a medium that stopped answering: it never returns. Each run writes
// its process number first.
class SilentMediumZip : public kesto::CommandRunner {
public:
    explicit SilentMediumZip(std::string numbers) : numbers_(std::move(numbers)) {}
    std::optional<kesto::ProgramResult> Run(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input) override
    {
        if (argv.empty() || argv[0] != "zip") {
            return CommandRunner::Run(argv, input);
        }
        // The shell writes its own process number, and exec then turns the same process into the
        // sleep, so the number stays that of the process that hangs. The file's path is passed as
        // $0, which spares quoting it inside the script.
        return CommandRunner::Run({"sh", "-c", "echo $$ >> \"$0\"; exec sleep 100000", numbers_}, input);
    }

private:
    std::string numbers_;
};

// The archiver's end does not wait for a "zip" that never returns: it is
// killed, the archive it built never reaches its name, and the completion
// never comes.
TEST_F(ArchiverTest, AnArchiverThatGoesEndsTheZipItsWriterWaitsFor)
{
    const std::string numbers = out_ / "zip-numbers";
    // Installed before the writer gets its job and kept until after the archiver is gone, because
    // it is a local of the test.
    kesto::testing::ScopedCommandRunner installed(std::make_shared<SilentMediumZip>(numbers));
    archiver_->WriteInBackground();
    bool called = false;
    archiver_->ExportSettings(out_ / "backup.zip", [&called](kesto::ErrorCode) { called = true; });
    // Its whole line: the file appears a moment before its number.
    for (int turns = 0; kesto::ReadFileToString(numbers).value_or("").find('\n') == std::string::npos && turns < 12000;
         ++turns) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_t zip = 0;
    std::ifstream(numbers) >> zip;
    // For kill a number of 0 means the caller's own process group, so the check below would say
    // nothing about the "zip" unless a real number was read.
    ASSERT_GT(zip, 0);
    archiver_.reset();
    kesto::testing::RunUntilIdle();
    EXPECT_FALSE(called);
    // Signal 0 sends nothing and just asks whether the process exists. One that was killed but not
    // yet waited for still counts as existing, so the archiver has to collect it as well before
    // its destructor returns.
    EXPECT_EQ(kill(zip, 0), -1) << "the zip runs on";
    EXPECT_FALSE(log_.Contains("left running"));
    EXPECT_TRUE(WorkIsClean());
    // Apart from the number file nothing may be left, neither a backup.zip nor a directory with a
    // partial archive.
    for (const auto& entry : fs::directory_iterator(out_.Path())) {
        EXPECT_EQ(entry.path().filename(), "zip-numbers") << entry.path();
    }
}

// Backups are named by the local time to the second: a clock set back or the
// autumn hour gives a new backup the name of an old one.
TEST_F(ArchiverTest, AnArchiveUnderAnExistingNameNeverCostsTheFileAlreadyThere)
{
    const std::string old = "PK an earlier backup";
    const fs::path stick = out_.Path() / "stick";
    fs::create_directories(stick);
    const std::string onStick = (stick / "1234_Backup_20251026-023000.zip").string();
    const std::string exported = out_ / "settings-backup.zip";
    // StartUSBDump returns no code, so the last one reported stands for the result, and an empty
    // finished_ means success. This works because finished_ is cleared before each case.
    const auto stickBackup = [&]() -> kesto::ErrorCode {
        archiver_->StartUSBDump(onStick, [] {});
        // ASSERT_TRUE cannot be used in a lambda that returns a value, so the check is followed by
        // an if that guards the call.
        EXPECT_TRUE(head_->power);
        if (head_->power) {
            head_->power(SimpleHeadPowerStateId::Ready);
        }
        return finished_.empty() ? kesto::kNoError : finished_.back();
    };
    const auto settingsBackup = [&] { return archiver_->ExportSettings(exported); };
    const auto plainExport = [&] {
        Archiver::FilesToExport files;
        files.settings = files.versions = true;
        return archiver_->Export(exported, files, true);
    };
    // Each operation runs once with room on the medium and once without. A stick backup fails in
    // both cases, because the taken name alone is enough to refuse it.
    const struct {
        const char* operation;
        std::string destination;
        std::function<kesto::ErrorCode()> run;
        bool full;
        // The stick keeps an earlier backup of the same name; elsewhere the
        // finished archive replaces the file.
        bool replaced;
    } cases[] = {
        {"stick backup", onStick, stickBackup, false, false},
        {"stick backup, full stick", onStick, stickBackup, true, false},
        {"settings backup", exported, settingsBackup, false, true},
        {"settings backup, full medium", exported, settingsBackup, true, false},
        {"export", exported, plainExport, false, true},
        {"export, full medium", exported, plainExport, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        finished_.clear();
        // Put back for each case, because a replacing case leaves its own archive under the same
        // name.
        kesto::WriteToFile(c.destination, old);
        const auto zip = std::make_shared<FullMediumZip>(c.destination, old, c.full);
        kesto::ErrorCode result = kesto::kNoError;
        {
            kesto::testing::ScopedCommandRunner installed(zip);
            result = c.run();
        }
        // Applies to the replacing operations as well: at the start of each "zip" run the old file
        // must still be there unchanged.
        EXPECT_EQ(zip->oldGone, 0) << "the old file went before the new archive was complete";
        if (c.replaced) {
            EXPECT_EQ(result, kesto::kNoError);
            EXPECT_EQ(korvan::settings::SignedArchive(c.destination).CheckSignature({keys_->GetPublicKey()}),
                      kesto::SignatureCheck::kValid);
        } else {
            EXPECT_NE(result, kesto::kNoError);
            // Whatever the reason for the failure, the old file has to keep its exact content.
            EXPECT_EQ(kesto::ReadFileToString(c.destination), old);
        }
        EXPECT_TRUE(WorkIsClean());
        for (const auto& entry : fs::directory_iterator(fs::path(c.destination).parent_path())) {
            // Searching backwards from position 0 can match at the start of the name alone, so the
            // result is 0 exactly when the name begins with the prefix.
            EXPECT_NE(entry.path().filename().string().rfind(".korvan-partial-", 0), 0U) << entry.path();
        }
    }
    EXPECT_TRUE(log_.Contains("already on the memory stick"));
}

// Head power that is on: a switch-on is answered when the test says so.
class OnHeadPower : public korvan::ISimpleHeadPower {
public:
    bool IsStateEntered() override { return true; }
    SimpleHeadPowerStateId GetStateId() override { return SimpleHeadPowerStateId::Ready; }
    // Accepts the request but leaves it open, so a test can look at the running state first and
    // then answer by calling pending.
    bool TurnOn(korvan::PowerStateCallback callback) override
    {
        pending = std::move(callback);
        return true;
    }
    // Accepted without an answer: the callback is dropped, here and in ChangeToBootloader.
    bool TurnOff(korvan::PowerStateCallback) override { return true; }
    bool ChangeToBootloader(korvan::PowerStateCallback) override { return true; }
    void UpdateActivityTime() override {}

    korvan::PowerStateCallback pending;
};

// The real head controller and its commands on a pty, a head at the other end
// that has adjustments in slots 0 to 6 only and holds no certificates.
class ArchiverWithAHeadTest : public ArchiverTest {
protected:
    ArchiverWithAHeadTest()
    {
        // The scripted head passes each request to Answer, which works on members of this fixture,
        // so the peer must not outlive them.
        peer_ = std::make_unique<korvan::gas::testing::ScriptedHead>(
            pty_.Master(), [this](const Head::Message& request) { return Answer(request); });
        auto transceiver = std::make_shared<korvan::gas::RawUARTDataTransceiver>(
            pty_.SlavePath(), kesto::UartBaudrate::Baud115200, 1, std::nullopt);
        transceiver->SetTimeout(2000);
        auto configurations =
            std::make_shared<korvan::settings::Configurations>(std::make_shared<kesto::JsonFile>(nullptr));
        // A busy test machine may take its time to pass the head's acknowledgement on.
        Json::Value link;
        link["HeadCommunication"]["HeadAcknowledgeTimeoutMilliseconds"] = 2000;
        commands_ = std::make_shared<korvan::gas::SimpleHeadCommands>(
            korvan::settings::configuration::gascontrol::HeadCommunication(link, "SimpleHeadController",
                                                                          "HeadCommunication"),
            loop_, power_, transceiver, store_);
        controller_ = std::make_shared<korvan::gas::SimpleHeadController>(loop_, store_, nullptr, configurations,
                                                                          settings_->GetSettingsRepository());
        controller_->Initialize(commands_, nullptr, power_);
        // Takes the place of the base fixture's archiver, which used the fake head. The finished
        // callback belonged to the old object and has to be set again.
        archiver_ = std::make_unique<Archiver>(settings_, versions_, store_, keys_, store_, repositoryFiles_,
                                               repositoryFiles_, login_, users_, controller_, loop_);
        archiver_->SetFinishedCallback([this](kesto::ErrorCode code) { finished_.push_back(code); });
        // The head has been talking since it was switched on.
        EXPECT_TRUE(commands_->GetState().has_value());
    }
    // Takes the objects down from user to used. The peer needs an explicit reset: mutex_, slot_
    // and confirmations_ are declared after peer_, so they would otherwise be destroyed first,
    // while Answer could still be using them.
    ~ArchiverWithAHeadTest() override
    {
        archiver_.reset();
        controller_.reset();
        commands_.reset();
        peer_.reset();
    }

    std::vector<std::string> Answer(const Head::Message& request)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        korvan::gas::testing::AnswerSpec spec(request.function());
        switch (request.function()) {
        case Head::Function::kSetAdjustmentSlot:
            // The head remembers the selected slot, and the following read of the flow sensors
            // refers to it. A read therefore depends on the selection sent before it.
            slot_ = request.data_as_SetAdjustmentSlotParam()->adjustment_slot();
            break;
        case Head::Function::kGetAdjustmentOfFlowSensors: {
            const int slot = slot_;
            // Slots from 7 up answer with an error and not with empty data. That leads to the
            // messages for slots 7, 8 and 9 and to the three confirmations.
            if (slot >= 7) {
                spec.result = Head::Result::kError;
                spec.data =
                    korvan::gas::testing::ExceptionData(Head::ExceptionType::kParameterOutOfRange, "not adjusted");
                break;
            }
            // The slot is captured by value, because BuildAnswer uses this function after the
            // switch, when the local variable no longer exists.
            spec.data = [slot](flatbuffers::FlatBufferBuilder& b) {
                Head::AdjustmentOfFlowSensorsDataBuilder data(b);
                data.add_adjustment_slot(static_cast<std::int8_t>(slot));
                // Gives each slot a value of its own, for example 1003 for slot 3, so that
                // mixed-up files show.
                data.add_rpm_adj(static_cast<std::uint16_t>(1000 + slot));
                return std::make_pair(Head::Data::AdjustmentOfFlowSensorsData, data.Finish().Union());
            };
            break;
        }
        case Head::Function::kGetAdjustmentOfAmbientSensor:
            spec.data = [](flatbuffers::FlatBufferBuilder& b) {
                // FlatBuffers does not allow a string to be created while a table is being built,
                // so it comes before the builder.
                const auto info = b.CreateString("lab");
                Head::AdjustmentOfAmbientSensorDataBuilder data(b);
                data.add_reference_info(info);
                data.add_p_gain(1.5F);
                return std::make_pair(Head::Data::AdjustmentOfAmbientSensorData, data.Finish().Union());
            };
            break;
        case Head::Function::kGetConfiguration:
            spec.data = [](flatbuffers::FlatBufferBuilder& b) {
                Head::ConfigurationDataBuilder data(b);
                data.add_min_specified_flow_deviation(0.05F);
                return std::make_pair(Head::Data::ConfigurationData, data.Finish().Union());
            };
            break;
        case Head::Function::kConfirmError:
            ++confirmations_;
            break;
        // Other requests, those for certificates among them, get an answer without data set here.
        default:
            break;
        }
        return {korvan::gas::testing::BuildAnswer(spec)};
    }

    // Declared before the peer and the commands and therefore destroyed after them, so the line
    // stays open as long as they exist.
    korvan::gas::testing::PtyPair pty_;
    std::unique_ptr<korvan::gas::testing::ScriptedHead> peer_;
    std::shared_ptr<OnHeadPower> power_ = std::make_shared<OnHeadPower>();
    std::shared_ptr<korvan::gas::SimpleHeadCommands> commands_;
    std::shared_ptr<korvan::gas::SimpleHeadController> controller_;
    std::mutex mutex_;
    int slot_ = 0;
    int confirmations_ = 0;
};

TEST_F(ArchiverWithAHeadTest, ServiceDumpReadsTheHeadOverItsSerialLine)
{
    ASSERT_TRUE(pty_.IsOpen());
    const fs::path before = fs::current_path();
    const std::string dump = out_ / "dump.zip";
    EXPECT_EQ(archiver_->GetState(), Archiver::kIdle);
    archiver_->StartServiceDump(dump);
    EXPECT_EQ(archiver_->GetState(), Archiver::kRunning);
    ASSERT_TRUE(power_->pending);
    power_->pending(SimpleHeadPowerStateId::Ready);
    // The whole exchange with the head takes place inside the callback, so the archive is complete
    // when the call returns.
    EXPECT_EQ(archiver_->GetState(), Archiver::kFinished);
    EXPECT_TRUE(finished_.empty());

    std::vector<std::string> expected = {"instrument-settings.json", "instrument-versions.json",
                                         "instrument-components.json", "ambient_sensor_adjustment.json"};
    for (int slot = 0; slot < 7; ++slot) {
        expected.push_back("flow_sensor_adjustment_" + std::to_string(slot) + ".json");
    }
    // Four fixed names, seven slots and these three make 14 members. The certificate files are
    // missing because this head holds none.
    for (const char* name : {"head_config.json", "zip-signature.sig", "zip-public-key.der"}) {
        expected.push_back(name);
    }
    EXPECT_EQ(Members(dump), expected);
    EXPECT_EQ(korvan::settings::SignedArchive(dump).CheckSignature({keys_->GetPublicKey()}),
              kesto::SignatureCheck::kValid);
    for (int slot = 7; slot < 10; ++slot) {
        EXPECT_TRUE(log_.Contains("Failed to get flow sensor adjustment data of slot " + std::to_string(slot)));
    }
    // The refused slots 7, 8 and 9 are confirmed; the absent certificates are no errors of the
    // head and add nothing.
    EXPECT_EQ(confirmations_, 3);
    EXPECT_TRUE(log_.Contains("Could not find as found flow certificate data"));
    EXPECT_TRUE(log_.Contains("Could not find as left time certificate data"));
    EXPECT_TRUE(Audited("Service files exported"));
    EXPECT_EQ(fs::current_path(), before);

    // Each slot's file holds what the head sent for that slot.
    const auto slot3 = kesto::SystemCommandHelper::Run({"unzip", "-p", dump, "flow_sensor_adjustment_3.json"});
    ASSERT_TRUE(slot3);
    EXPECT_NE(slot3->output.find("\"adjustment_slot\" : 3"), std::string::npos) << slot3->output;
    // Slot 3 was given 1000 + 3. Together with the slot number this shows that selecting a slot
    // and reading it stayed in step.
    EXPECT_NE(slot3->output.find("\"rpm_adj\" : 1003"), std::string::npos) << slot3->output;
    const auto ambient = kesto::SystemCommandHelper::Run({"unzip", "-p", dump, "ambient_sensor_adjustment.json"});
    ASSERT_TRUE(ambient);
    // The head's field reference_info appears in the JSON under the name reference_info_blob.
    EXPECT_NE(ambient->output.find("\"reference_info_blob\" : \"lab\""), std::string::npos) << ambient->output;
    EXPECT_TRUE(WorkIsClean());
}

}  // namespace
