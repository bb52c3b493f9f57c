/*
 * Drives JsonFile on real files in temporary directories and checks the document in memory, the
 * file and its ".-1" backup on disk, and the codes reported. The saving tests go through
 * SetWritableFile before Write, because Write refuses until a target is set. Two tests fork a
 * writer, kill it at an uncontrolled moment and let the parent judge what is left. The fixture's
 * recorder and sync counter outlive the JsonFile objects that point to them, and tests clear the
 * recorder between cases where rows are counted afresh.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <vector>
#include <algorithm>

#include <fcntl.h>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

using kesto::JsonFile;
using kesto::testing::RecordingReportWriter;

// Counts sync requests, which tells a completed Write, asking once, from one that stopped early
// and asks for nothing.
class CountingSync : public kesto::IFileSystemSync {
public:
    void RequestSync() override { ++requests; }
    void ForceSync() override {}
    int requests = 0;
};

// Parses with the JSON library directly rather than through JsonFile, so that a check of what is
// on disk does not rest on the code under test.
bool Parses(const std::string& text, Json::Value* value = nullptr)
{
    Json::Value parsed;
    std::string errors;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const bool ok = reader->parse(text.data(), text.data() + text.size(), &parsed, &errors);
    if (value != nullptr) {
        *value = parsed;
    }
    return ok;
}

class JsonFileTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) const { return dir_ / name; }
    Json::Value ReadJson(const std::string& name) const
    {
        Json::Value value;
        // This check is non-fatal because the ASSERT macros cannot be used in a function that
        // returns a value; after a failure the test goes on with whatever was parsed.
        EXPECT_TRUE(Parses(dir_.ReadFile(name), &value)) << name;
        return value;
    }
    bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.Path() / name); }

    kesto::testing::TempDir dir_;
    RecordingReportWriter reports_;
    CountingSync sync_;
};

TEST_F(JsonFileTest, BrokenOrMissingFileLoadsItsBackupAndReportsOnce)
{
    struct Case {
        const char* what;
        const char* main;  // nullptr: no main file
    };
    for (const Case& c : {Case{"torn", "{\"a\": 1, \"b\": [1, 2"}, Case{"empty", ""}, Case{"missing", nullptr}}) {
        SCOPED_TRACE(c.what);
        reports_.Clear();
        // The previous case ended with a Write that created this file, so without the removal the
        // "missing" case would find it and load it.
        std::filesystem::remove(Path("settings.json"));
        if (c.main != nullptr) {
            dir_.WriteFile("settings.json", c.main);
        }
        dir_.WriteFile("settings.json.-1", R"({"a": 7})");

        JsonFile file(&reports_, &sync_);
        EXPECT_EQ(file.TryInitializationWith(Path("settings.json"), false), kesto::kNoError);
        EXPECT_EQ(file.GetJson()["a"].asInt(), 7);
        // Until the first Write the name follows the file that was actually loaded, here the
        // backup.
        EXPECT_EQ(file.GetName(), "settings.json.-1");
        EXPECT_EQ(file.GetPath(), dir_.Path().string());
        // Only the main file's failure makes a row: the backup loads, and a successful load
        // reports nothing.
        ASSERT_EQ(reports_.Entries().size(), 1u);
        EXPECT_EQ(reports_.Entries()[0].code, -35193);
        EXPECT_EQ(reports_.Entries()[0].parameter, "settings.json");

        // The broken file never becomes the backup: the next write puts the
        // new content in both places.
        ASSERT_TRUE(file.SetWritableFile(Path("settings.json")));
        file.GetJson()["a"] = 8;
        ASSERT_TRUE(file.Write());
        EXPECT_EQ(ReadJson("settings.json")["a"].asInt(), 8);
        EXPECT_EQ(ReadJson("settings.json.-1")["a"].asInt(), 8);
    }
}

TEST_F(JsonFileTest, LoadFailures)
{
    JsonFile file(&reports_);
    // An empty name is turned away before any load is tried, so it has its own code and leaves no
    // row.
    EXPECT_EQ(file.TryInitializationWith("", false), JsonFile::kErrorNoFileGiven);
    EXPECT_TRUE(reports_.Entries().empty());

    dir_.WriteFile("broken.json", "{");
    dir_.WriteFile("broken.json.-1", "[1,");
    EXPECT_EQ(file.TryInitializationWith(Path("broken.json"), false), JsonFile::kErrorLoadFailed);
    // Both files exist and are broken, so each gets a row. A backup that is merely missing would
    // get none.
    ASSERT_EQ(reports_.Entries().size(), 2u);
    EXPECT_EQ(reports_.Entries()[0].parameter, "broken.json");
    EXPECT_EQ(reports_.Entries()[1].parameter, "broken.json.-1");
    EXPECT_TRUE(file.GetJson().empty());
}

// Every way a file was found damaged in the field, in the file alone and then in
// the file and its backup. The owner's shape check wants an object with "users".
TEST_F(JsonFileTest, EveryKindOfDamageTakesTheBackupAndBothDamagedAreKeptAsFound)
{
    using Damage = std::function<void(const std::string&)>;
    // Turns a text into a damage that overwrites whatever regular file is at the path; the other
    // damages below need the path to be free.
    const auto write = [](const char* text) {
        return Damage([text](const std::string& path) { std::ofstream(path, std::ios::trunc) << text; });
    };
    struct Case {
        const char* what;
        Damage damage;
    };
    const Case cases[] = {
        {"torn", write(R"({"users": [)")},
        {"zero bytes", write("")},
        {"array", write("[]")},
        {"number", write("42")},
        {"text", write(R"("x")")},
        {"object of another shape", write(R"({"users": 5})")},
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); }},
        {"FIFO", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }},
        {"link to a device", [](const std::string& path) { std::filesystem::create_symlink("/dev/zero", path); }},
        {"dangling link", [](const std::string& path) { std::filesystem::create_symlink(path + ".gone", path); }},
    };
    // The object test comes first because looking up a member by name in an array or a number is
    // an error in JsonCpp. On a const document a missing "users" reads as null, which is no array
    // either.
    const auto shape = [](const Json::Value& document) {
        return document.isObject() && document["users"].isArray() ? std::string() : std::string("no list of users");
    };
    // A FIFO opened for reading waits for a writer: a load that has not ended
    // after a minute is freed by opening its other end, and fails the test.
    const auto load = [this, &shape](JsonFile& file) {
        // The load runs on a thread of its own so that this one can watch the clock. It holds
        // references to file and shape, which stay valid because result.get() waits for it before
        // the lambda returns.
        auto result = std::async(std::launch::async, [&] {
            file.SetShapeCheck(shape);
            return file.TryInitializationWith(Path("list.json"), false);
        });
        // There is one round per file: once the main file is freed, the load goes on to the backup
        // and may block there as well.
        for (const char* name : {"list.json", "list.json.-1"}) {
            if (result.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
                ADD_FAILURE() << "the load hangs on " << name;
                // O_NONBLOCK keeps this open from waiting in turn: on a FIFO without a reader it
                // fails instead. With a reader waiting, the open releases it and the close gives
                // it an end of file.
                const int end = open(Path(name).c_str(), O_WRONLY | O_NONBLOCK);
                if (end >= 0) {
                    close(end);
                }
            }
        }
        return result.get();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* name : {"list.json", "list.json.-1"}) {
            // The last case may have left a directory, a FIFO or a link here; remove_all takes
            // each of them, and removes a link itself, not its target.
            std::filesystem::remove_all(Path(name));
        }
        dir_.WriteFile("list.json.-1", R"({"users": ["kept"]})");
        c.damage(Path("list.json"));
        reports_.Clear();
        {
            JsonFile file(&reports_, &sync_);
            EXPECT_EQ(load(file), kesto::kNoError);
            EXPECT_EQ(file.GetJson()["users"][0].asString(), "kept");
            EXPECT_TRUE(file.LoadedFromBackup());
            EXPECT_FALSE(file.IsDamaged());
            // The one row is for list.json; taking the backup instead is not reported as a second
            // failure.
            EXPECT_EQ(reports_.EntriesWithCode(-35193).size(), 1u);
        }

        // The good backup has to go first, since a directory, FIFO or link cannot be created over
        // an existing name. The main file is still damaged from above because the first load wrote
        // nothing.
        std::filesystem::remove(Path("list.json.-1"));
        c.damage(Path("list.json.-1"));
        reports_.Clear();
        JsonFile file(&reports_, &sync_);
        EXPECT_EQ(load(file), JsonFile::kErrorLoadFailed);
        EXPECT_TRUE(file.IsDamaged());
        // Two rows mean that neither file counted as missing. This holds for the dangling link
        // too: the link is there, even if its target is not.
        EXPECT_EQ(reports_.EntriesWithCode(-35193).size(), 2u);
        // Nothing of this run replaces what was found.
        const auto found = [this] {
            std::string seen;
            for (const char* name : {"list.json", "list.json.-1"}) {
                struct stat status {};
                // lstat looks at the link itself; stat would follow it to the device, or fail on
                // the dangling one. The mode in the result shows when a regular file has taken the
                // place of a FIFO, link or directory.
                lstat(Path(name).c_str(), &status);
                seen += std::to_string(status.st_mode) + ":" +
                        (S_ISREG(status.st_mode) ? dir_.ReadFile(name) : std::string()) + ";";
            }
            return seen;
        };
        const std::string before = found();
        ASSERT_TRUE(file.SetWritableFile(Path("list.json")));
        file.GetJson()["users"] = Json::arrayValue;
        // The failed load set damaged_, which makes Write return before it opens a file, although
        // a writable file is set.
        EXPECT_FALSE(file.Write());
        EXPECT_EQ(found(), before);
    }

    // Nothing under either name is a fresh file, not damage.
    for (const char* name : {"list.json", "list.json.-1"}) {
        std::filesystem::remove_all(Path(name));
    }
    JsonFile fresh(&reports_, &sync_);
    EXPECT_EQ(load(fresh), JsonFile::kErrorLoadFailed);
    // The load fails here as well, but since both files are missing damaged_ stays false, and a
    // first Write would be allowed.
    EXPECT_FALSE(fresh.IsDamaged());

    // A damaged file never saved here has no backup: one row, naming the file.
    dir_.WriteFile("list.json", R"({"users": [)");
    reports_.Clear();
    JsonFile delivered(&reports_, &sync_);
    EXPECT_EQ(load(delivered), JsonFile::kErrorLoadFailed);
    // One file present and unusable is enough for damage, even with the backup missing.
    EXPECT_TRUE(delivered.IsDamaged());
    ASSERT_EQ(reports_.EntriesWithCode(-35193).size(), 1u);
    EXPECT_EQ(reports_.Entries()[0].parameter, "list.json");
}

TEST_F(JsonFileTest, TheBackupAlwaysHoldsTheLastSavedContent)
{
    // A first-run file, then an approved change saved with and without a
    // flush: a file damaged afterwards falls back to the last saved value,
    // never to the first-run content.
    dir_.WriteFile("state.json", R"({"InstrumentLabel": ""})");
    JsonFile file(&reports_, &sync_);
    ASSERT_EQ(file.TryInitializationWith(Path("state.json"), false), kesto::kNoError);
    ASSERT_TRUE(file.SetWritableFile(Path("state.json")));
    // Two saves are needed to tell the schemes apart: a backup made by moving the old file aside
    // would hold "Cleanroom 3" after the second one.
    for (const char* label : {"Cleanroom 3", "Cleanroom 4"}) {
        file.GetJson()["InstrumentLabel"] = label;
        ASSERT_TRUE(file.Write());
        EXPECT_EQ(ReadJson("state.json")["InstrumentLabel"].asString(), label);
        EXPECT_EQ(ReadJson("state.json.-1")["InstrumentLabel"].asString(), label);
    }
    // The text breaks off inside the string, as after a torn write, so the reload has to take the
    // backup.
    dir_.WriteFile("state.json", R"({"InstrumentLabel": "Clea)");
    JsonFile reloaded(&reports_);
    ASSERT_EQ(reloaded.TryInitializationWith(Path("state.json"), false), kesto::kNoError);
    EXPECT_EQ(reloaded.GetJson()["InstrumentLabel"].asString(), "Cleanroom 4");
    EXPECT_EQ(reports_.EntriesWithCode(-35193).size(), 1u);

    // Flush succeeds on the torn file because it syncs the bytes without parsing them. The Write
    // that follows replaces them from the document still in memory.
    ASSERT_TRUE(file.Flush());
    file.GetJson()["v"] = 4;
    ASSERT_TRUE(file.Write());
    // Two requests come from the loop and one from the last Write; Flush asks for none, and
    // reloaded was given no sync.
    EXPECT_EQ(sync_.requests, 3);

    // Written with one tab per level; others never get access.
    EXPECT_NE(dir_.ReadFile("state.json").find("\n\t\"v\" : 4"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(Path("state.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0007, 0u);
}

TEST_F(JsonFileTest, NameAndPathFollowTheWritableFileAfterTheFirstWrite)
{
    dir_.WriteFile("factory/a.json", "{}");
    JsonFile file(&reports_);
    ASSERT_EQ(file.TryInitializationWith(Path("factory/a.json"), false), kesto::kNoError);
    // Setting a writable file would not change this yet; name and path move only once a Write has
    // succeeded.
    EXPECT_EQ(file.GetPath(), Path("factory"));
    ASSERT_TRUE(file.SetWritableFile(Path("b.json")));
    ASSERT_TRUE(file.Write());
    EXPECT_EQ(file.GetName(), "b.json");
    EXPECT_EQ(file.GetPath(), dir_.Path().string());
    struct stat info {};
    ASSERT_EQ(stat(Path("b.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);  // a new file is its owner's alone
    dir_.WriteFile("c.json", "{}");
    ASSERT_EQ(file.TryLoadJsonFromFile(Path("c.json"), false), kesto::kNoError);
    // The load replaced the document, but after the first Write the name stays tied to the
    // writable file.
    EXPECT_EQ(file.GetName(), "b.json");
}

TEST_F(JsonFileTest, WriteFailures)
{
    JsonFile file(&reports_, &sync_);
    // Without a writable file Write fails silently, which is why just one row is expected further
    // down.
    EXPECT_FALSE(file.Write());
    EXPECT_FALSE(file.SetWritableFile(""));
    EXPECT_FALSE(file.Write());

    // SetWritableFile rejects only an empty name; a directory that does not exist shows up when
    // Write tries to open its replacement file.
    ASSERT_TRUE(file.SetWritableFile(Path("missing-dir/a.json")));
    EXPECT_FALSE(file.Write());
    ASSERT_EQ(reports_.Entries().size(), 1u);
    EXPECT_EQ(reports_.Entries()[0].code, -35931);
    // Write failures report the full path, whereas load failures report the bare file name.
    EXPECT_EQ(reports_.Entries()[0].parameter, Path("missing-dir/a.json"));
    EXPECT_FALSE(file.Flush());
    EXPECT_EQ(sync_.requests, 0);
}

TEST_F(JsonFileTest, FailedBackupStopsTheWriteAndKeepsTheOldFile)
{
    dir_.WriteFile("a.json", R"({"v": 1})");
    // A directory in the backup's place cannot be replaced by a rename.
    dir_.WriteFile("a.json.-1/blocker", "x");
    JsonFile file(&reports_, &sync_);
    ASSERT_EQ(file.TryInitializationWith(Path("a.json"), false), kesto::kNoError);
    ASSERT_TRUE(file.SetWritableFile(Path("a.json")));
    file.GetJson()["v"] = 2;
    kesto::testing::LogCapture log;
    EXPECT_FALSE(file.Write());
    EXPECT_TRUE(log.Contains("Unable to move " + Path("a.json") + " to " + Path("a.json.-1")));
    // The backup is replaced first, so its failure ends Write before a.json is touched.
    EXPECT_EQ(ReadJson("a.json")["v"].asInt(), 1);
    ASSERT_EQ(reports_.EntriesWithCode(-35931).size(), 1u);
    EXPECT_EQ(sync_.requests, 0);
    // No scratch file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.Path()), {}), 2);
}

TEST_F(JsonFileTest, QuietLoadsNeverLogContent)
{
    dir_.WriteFile("keys.json", R"({"privateKey": "hunter2-secret"})");
    // The malformed value itself contains the word searched for below, so a parser message quoting
    // the bad token would be caught.
    dir_.WriteFile("broken-keys.json", R"({"privateKey": "hunter2-secret", "n": 12hunter2})");
    dir_.WriteFile("broken-keys.json.-1", R"({"pin": 12hunter2})");
    kesto::testing::LogCapture log;
    JsonFile file(&reports_);
    ASSERT_EQ(file.TryInitializationWith(Path("keys.json"), true), kesto::kNoError);
    // Reset takes no quiet flag: it logs the path, but neither the document nor the parser's
    // error.
    file.Reset();
    EXPECT_EQ(file.GetJson()["privateKey"].asString(), "hunter2-secret");
    EXPECT_EQ(file.TryInitializationWith(Path("broken-keys.json"), true), JsonFile::kErrorLoadFailed);
    EXPECT_TRUE(log.Contains("Exception while loading " + Path("broken-keys.json")));
    EXPECT_EQ(log.Count("hunter2"), 0);

    // Loaded openly, the same content does reach the trace log.
    ASSERT_EQ(file.TryInitializationWith(Path("keys.json"), false), kesto::kNoError);
    // This also proves that the capture sees trace output, so the count of zero above is not due
    // to lines it missed.
    EXPECT_TRUE(log.Contains("hunter2"));
}

TEST_F(JsonFileTest, ResetParsesTheSourceFileAgain)
{
    dir_.WriteFile("a.json", R"({"v": 1})");
    JsonFile file(&reports_);
    ASSERT_EQ(file.TryInitializationWith(Path("a.json"), false), kesto::kNoError);
    file.GetJson()["v"] = 5;
    // The unsaved 5 is dropped, because Reset clears the document and reads the source file again.
    file.Reset();
    EXPECT_EQ(file.GetJson()["v"].asInt(), 1);
    dir_.WriteFile("a.json", "{");
    file.Reset();  // a broken file does not throw; the document is left empty
    EXPECT_TRUE(file.GetJson().empty());
}

TEST(JsonFileSplitTest, SplitFullPath)
{
    struct Case {
        const char* full;
        const char* name;
        const char* path;
        bool result;
    };
    // Without a slash the path becomes "." and the result is false. A file directly under the root
    // gets an empty path, not "/", and a trailing slash leaves the name empty.
    for (const Case& c : {Case{"settings.json", "settings.json", ".", false},
                          Case{"/data/settings.json", "settings.json", "/data", true},
                          Case{"/settings.json", "settings.json", "", true}, Case{"/data/", "", "/data", true}}) {
        std::string name;
        std::string path;
        EXPECT_EQ(JsonFile::SplitFullPath(c.full, name, path), c.result) << c.full;
        EXPECT_EQ(name, c.name) << c.full;
        EXPECT_EQ(path, c.path) << c.full;
    }
}

// A writer killed at any moment leaves a file that loads (the new or the old
// content, or the backup), and the main file itself is never half written.
TEST(JsonFileCrashTest, KilledWriterNeverLeavesFileAndBackupUnreadable)
{
    kesto::testing::TempDir dir;
    const std::string path = dir / "state.json";
    // The payload follows from the counter, so a mix of two saves shows as a mismatch. Counter
    // 1000 gives 2000 + 3 = 2003 characters, each 'a' + 12 = 'm'.
    auto payloadFor = [](int counter) { return std::string(2000 + counter % 997, static_cast<char>('a' + counter % 26)); };
    {
        JsonFile seed(nullptr);
        ASSERT_TRUE(seed.SetWritableFile(path));
        seed.GetJson()["counter"] = 0;
        seed.GetJson()["payload"] = payloadFor(0);
        // This puts a main file and a backup in place, so even a child killed before its first
        // write leaves something to load.
        ASSERT_TRUE(seed.Write());
        ASSERT_TRUE(seed.Flush());
    }
    std::mt19937 random(std::random_device{}());
    // A fixed number of kills, however long a busy machine takes for them.
    constexpr int kRuns = 40;
    for (int runs = 0; runs < kRuns; ++runs) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            JsonFile writer(nullptr);
            writer.TryInitializationWith(path, true);
            writer.SetWritableFile(path);
            // Counting goes on from the content the last killed writer left, and the loop has no
            // exit but a failed Write or the kill.
            for (int counter = writer.GetJson()["counter"].asInt() + 1;; ++counter) {
                writer.GetJson()["counter"] = counter;
                writer.GetJson()["payload"] = payloadFor(counter);
                if (!writer.Write()) {
                    // _exit skips the exit handlers and buffers inherited from the test process.
                    // The parent then sees a normal exit instead of a signal and fails the run.
                    _exit(2);
                }
                if (counter % 3 == 0) {
                    writer.Flush();
                }
            }
        }
        // A delay between 0 and 4000 microseconds spreads the kills from before the child's first
        // load to the middle of a later write.
        usleep(std::uniform_int_distribution<useconds_t>(0, 4000)(random));
        kill(child, SIGKILL);
        int status = 0;
        // Waiting makes sure the writer is gone before its files are judged; otherwise they could
        // still change during the checks.
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;

        // A missing main file is tolerated here, since the load below may take the backup; one
        // that exists must parse completely.
        if (std::filesystem::exists(path)) {
            std::ifstream in(path);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_TRUE(Parses(text)) << "half-written file after run " << runs;
        }
        JsonFile check(nullptr);
        ASSERT_EQ(check.TryInitializationWith(path, true), kesto::kNoError) << "run " << runs;
        const int counter = check.GetJson()["counter"].asInt();
        ASSERT_EQ(check.GetJson()["payload"].asString(), payloadFor(counter)) << "run " << runs;
    }
}

}  // namespace

namespace {

TEST(JsonFileLeftoverTest, InterruptedWritesAreClearedAtStartAndOversizedFilesAreNotRead)
{
    kesto::testing::TempDir dir;
    // The scratch file of a write cut short, found by its writer's own name...
    {
        kesto::JsonFile writer(nullptr);
        ASSERT_TRUE(writer.SetWritableFile(dir / "s.json"));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;) {
                // With 1 << 20 = 1,048,576 characters each write takes long enough that the kill
                // is likely to land inside one.
                writer.GetJson()["payload"] = std::string(1 << 20, 'x');
                writer.Write();
            }
        }
        usleep(20000);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    // One scratch name belongs to the file and one to its backup, because SetWritableFile clears
    // up after both.
    const std::vector<std::string> gone = {"s.json.korvan-write-Ab3xY9", "s.json.-1.korvan-write-Qz7wE2"};
    // ...and copies a person keeps beside the file, whatever their suffix.
    const std::vector<std::string> kept = {"s.json.-1",     "s.json.keep01",  "s.json.backup",
                                           "s.json.2024Q1", "s.json.before",  "s.json.Ab3xY9",
                                           "other.json.korvan-write-Ab3xY9", "s.json.korvan-write-Ab3xY9z"};
    for (const auto& name : gone) {
        dir.WriteFile(name, "{}");
    }
    for (const auto& name : kept) {
        dir.WriteFile(name, "{}");
    }
    kesto::JsonFile file(nullptr);
    // Setting the writable file is what removes the leftovers; no load or write is needed for it.
    ASSERT_TRUE(file.SetWritableFile(dir / "s.json"));
    for (const auto& name : gone) {
        EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    }
    for (const auto& name : kept) {
        EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    }
    // Whatever the killed writer left is gone too: only the files named above remain.
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path())) {
        const std::string name = entry.path().filename().string();
        // s.json is allowed but not required, as the child may have been killed before its first
        // write was complete.
        EXPECT_TRUE(name == "s.json" || std::find(kept.begin(), kept.end(), name) != kept.end()) << name;
    }

    const std::string big = dir / "big.json";
    dir.WriteFile("big.json", "{}");
    // truncate lengthens the two-byte file to one byte over the limit without the test having to
    // write that much data.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(JsonFile::kMaxFileSize) + 1), 0);
    EXPECT_EQ(file.TryLoadJsonFromFile(big, true), JsonFile::kErrorLoadFailed);
}

}  // namespace
