// Drives the built program the way an operator does: the power button, the
// scanner (typed text ending with Return) and the touch screen (the mouse), all
// through the X server with xdotool, and reads what it recorded with the sqlite3
// program from its report store.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <json/value.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "ProgramUnderTest.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/UserManagementMode.h"
#include "korvan-logic/user/UserManager.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using korvan::testing::LastLines;
using korvan::testing::ReadText;
using korvan::testing::kProgramPatience;
using korvan::testing::WaitFor;

// Runs a program found on PATH with the given arguments (no shell) and returns
// what it printed; an empty text when it could not run or failed.
std::string RunProgram(const std::vector<std::string>& arguments)
{
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) {
        return {};
    }
    std::vector<char*> argv;
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    pid_t child = -1;
    const int result = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string text;
    if (result == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(pipeEnds[0]);
    if (result != 0) {
        return {};
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : std::string();
}

class KorvanAppRoadTest : public korvan::testing::ProgramUnderTest<::testing::Test> {
protected:
    void SetUp() override
    {
        ProgramUnderTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        if (RunProgram({"xdotool", "version"}).empty() || RunProgram({"sqlite3", "-version"}).empty()) {
            GTEST_SKIP() << "xdotool and sqlite3 drive and read the program";
        }
        // The desktop configuration has the simulated head ready with
        // certificates of today and one slot on, the shortest run (50 l at
        // once), a simulated memory stick.
        ASSERT_TRUE(fs::exists(config.Path() / "flow_certificate_as_left.json"));
    }

    // Operators log in on the instrument: user management on and one local
    // operator, added through the user manager into the list file the program
    // reads at start.
    void RequireOperatorLogin(const std::string& name, const std::string& password)
    {
        config.WriteFile("instrument-settings.json", std::regex_replace(ReadText(config.Path() / "instrument-settings.json"),
                                                                        std::regex(R"("Settings":\s*\{)"),
                                                                        R"("Settings": {"OperatorAccess": 1, )"));
        auto memory = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        auto mainloop = std::make_shared<kesto::glib::Mainloop>();
        auto settings = std::make_shared<korvan::Settings>(
            mainloop, memory(), memory(), memory(), memory(),
            std::make_shared<korvan::report::RecordingAudittrailWriter>(), nullptr);
        const fs::path listFile = config.Path() / "local-user-list.json";
        auto list = std::make_shared<kesto::JsonFile>(nullptr);
        list->TryInitializationWith(listFile, true);
        list->SetWritableFile(listFile);
        Json::Value configuration;
        configuration["UserManager"] = Json::objectValue;
        auto users = std::make_shared<korvan::user::UserManager>(
            nullptr, list, nullptr, nullptr, nullptr, settings->GetSettingsRepository(),
            std::make_shared<korvan::settings::configuration::UserManager>(configuration, "", "UserManager"),
            mainloop);
        users->Initialize(nullptr);
        users->SetUserManagementMode(korvan::user::UserManagementMode::kUserManagementEnabled, false, false);
        ASSERT_EQ(users->AddUser(name, password, kesto::UserType::kOperator), kesto::kNoError);
        ASSERT_NE(ReadText(listFile).find(name), std::string::npos);
    }

    void Start() { StartIn(output.Path()); }

    // The audit trail as "message|parameter" lines, oldest first.
    std::string AuditRows() const
    {
        return RunProgram({"sqlite3", (config.Path() / "korvan-report.sqlite").string(),
                    "SELECT a.message, coalesce(p.parameter, '') FROM audittrail a "
                    "LEFT JOIN parameters p ON p.audittrail_id = a.id ORDER BY a.id"});
    }
    bool HasRow(const std::string& row) const
    {
        return ("\n" + AuditRows()).find("\n" + row + "\n") != std::string::npos;
    }
    bool WaitForRow(const std::string& row, std::chrono::milliseconds limit = kProgramPatience) const
    {
        return WaitFor([&] { return HasRow(row); }, limit);
    }

    // The state machine names each state it enters in the log; the screen of
    // that state is up once the line is there.
    bool WaitForState(const std::string& state, std::size_t since,
                      std::chrono::milliseconds limit = kProgramPatience) const
    {
        const std::regex entered("Changing state: (.* -> " + state + "|(Entering first state|Reentering) " + state +
                                 " of )");
        const auto seen = [&] {
            const std::string log = Log();
            return log.size() > since && std::regex_search(log.substr(since), entered);
        };
        // A program that has ended will not get there: no point waiting out the limit.
        return WaitFor([&] { return seen() || HasEnded(); }, limit) && seen();
    }
    std::size_t LogSize() const { return Log().size(); }
    // The road so far and what went wrong on it, for a failure's message.
    std::string Road() const
    {
        std::istringstream lines(Log());
        std::string road;
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Changing state") != std::string::npos || line.find("  ERROR  ") != std::string::npos ||
                line.find("  WARNING  ") != std::string::npos) {
                road += line + "\n";
            }
        }
        // What the program did last and what it printed last (a sanitizer's
        // report lands there), so a failure far from the machine can be read.
        road += "--- last log lines\n" + LastLines(Log(), 40);
        road += "--- last output lines\n" + LastLines(Output(), 60);
        if (HasEnded()) {
            road += "--- the program has ended: status " + std::to_string(endStatus) + "\n";
        }
        return road;
    }
    // Typed on the keyboard, ended with Return.
    void Type(const std::string& text)
    {
        RunProgram({"xdotool", "mousemove", "160", "12", "type", "--delay", "20", text});
        RunProgram({"xdotool", "key", "Return"});
    }
    void Key(const std::string& key) { RunProgram({"xdotool", "mousemove", "160", "12", "key", key}); }
    void Tap(int x, int y) { RunProgram({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    // The scanner types the code and ends it with Return.
    void Scan(const std::string& code)
    {
        RunProgram({"xdotool", "mousemove", "160", "12", "type", "--delay", "20", code});
        RunProgram({"xdotool", "key", "Return"});
    }

    // Taps until the next state is entered, so a touch that came before the
    // screen was ready is simply repeated.
    bool TapUntilState(int x, int y, const std::string& state)
    {
        const std::size_t since = LogSize();
        for (int attempt = 0; attempt < 10; ++attempt) {
            Tap(x, y);
            if (WaitForState(state, since, 6s)) {
                return true;
            }
        }
        return false;
    }
    // Scans until its audit row is there; the reader ignores a repeat within a
    // short time, so a retry comes only after a while.
    bool ScanUntil(const std::string& code, const std::string& row)
    {
        for (int attempt = 0; attempt < 5; ++attempt) {
            Scan(code);
            if (WaitForRow(row, 10s)) {
                return true;
            }
        }
        return false;
    }

};

TEST_F(KorvanAppRoadTest, AnOperatorSamplesOnePlateFromPowerOnToTheResultCode)
{
    std::size_t since = 0;
    Start();
    // Switched on, past the start-up checks of memory, clock and head, the
    // instrument waits for the first plate.
    ASSERT_TRUE(WaitForState("ScanNutrientPlate", since)) << Road();
    ASSERT_TRUE(HasRow("Instrument switched on|" KORVAN_VERSION)) << AuditRows();

    // The power button opens the menu; "Sampling" (top left) goes back to the plate.
    since = LogSize();
    Key("F5");
    ASSERT_TRUE(WaitForState("MenuScreen", since)) << Road();
    ASSERT_TRUE(TapUntilState(80, 64, "ScanNutrientPlate")) << Road();

    since = LogSize();
    ASSERT_TRUE(ScanUntil("PLATE1", "Agar plate barcode scanned|PLATE1")) << AuditRows();
    ASSERT_TRUE(WaitForState("InsertNutrientPlate", since));
    // The insertion screen's OK, bottom right.
    ASSERT_TRUE(TapUntilState(238, 210, "ScanLid")) << Road();
    ASSERT_TRUE(HasRow("Agar plate inserted|")) << AuditRows();
    since = LogSize();
    ASSERT_TRUE(ScanUntil("LID1", "Perforated lid barcode scanned|LID1")) << AuditRows();
    ASSERT_TRUE(WaitForState("ScanSamplingLocation", since));
    since = LogSize();
    ASSERT_TRUE(ScanUntil("LOC1", "Sampling location barcode scanned|LOC1")) << AuditRows();
    // The run's settings follow, the head checked first if it was off; Start
    // sits bottom right once the head has answered.
    ASSERT_TRUE(WaitForState("SamplingSettings", since)) << Road();
    ASSERT_TRUE(TapUntilState(238, 210, "SamplingProgress")) << Road();

    // The run ends by itself; the plate is taken out and confirmed with OK.
    since = LogSize();
    ASSERT_TRUE(WaitForState("RemovePetriDish", since, 300s)) << Road();
    ASSERT_TRUE(TapUntilState(238, 210, "ShowQRResults")) << Road();
    ASSERT_TRUE(WaitForRow("Agar plate removed|")) << AuditRows();

    // One result, in the order of the road, holding what was scanned.
    const std::string database = (config.Path() / "korvan-report.sqlite").string();
    ASSERT_TRUE(WaitFor(
        [&] {
            return !RunProgram({"sqlite3", database, "SELECT id FROM audittrail WHERE message = 'Sampling result'"})
                        .empty();
        },
        kProgramPatience))
        << AuditRows();
    EXPECT_EQ(RunProgram({"sqlite3", database,
                          "SELECT count(*), a.category, json_extract(p.parameter, '$.status'), json_extract(p.parameter, "
                          "'$.plate_sn'), json_extract(p.parameter, '$.lid_sn'), json_extract(p.parameter, "
                          "'$.location'), json_extract(p.parameter, '$.lid_type'), json_extract(p.parameter, "
                          "'$.volume') FROM audittrail a JOIN parameters p ON p.audittrail_id = a.id "
                          "WHERE a.message = 'Sampling result'"}),
              "1|6|SUCCESS|PLATE1|LID1|LOC1|Lid 1|50 SL\n")
        << AuditRows();
    const std::string rows = AuditRows();
    std::size_t at = 0;
    for (const char* row : {"Agar plate barcode scanned|PLATE1\n", "Agar plate inserted|\n",
                            "Perforated lid barcode scanned|LID1\n", "Sampling location barcode scanned|LOC1\n",
                            "Start Sampling|", "Sampling result|", "Agar plate removed|\n"}) {
        const auto found = rows.find(row, at);
        ASSERT_NE(found, std::string::npos) << row << " after " << at << "\n" << rows;
        at = found + 1;
    }
    EXPECT_EQ(rows.find("Agar plate barcode scanned", rows.find("Agar plate barcode scanned") + 1),
              std::string::npos)
        << rows;

    // OK under the code leads to the next plate.
    since = LogSize();
    ASSERT_TRUE(TapUntilState(280, 210, "ScanNutrientPlate")) << Road();

    // F12 plugs the simulated stick in; YES (bottom right) backs the instrument
    // up onto it, in an archive signed with the instrument's key.
    // Plugging in while the head is still busy after the run is ignored, as on
    // the instrument: then the stick is pulled and plugged in again.
    bool asked = false;
    for (int attempt = 0; attempt < 6 && !asked; ++attempt) {
        since = LogSize();
        Key("F12");
        asked = WaitForState("DumpDialog", since, 10s);
        if (!asked) {
            Key("F12");
            std::this_thread::sleep_for(1s);
        }
    }
    ASSERT_TRUE(asked) << Road();
    ASSERT_TRUE(TapUntilState(238, 210, "AppStateBackupInProgress")) << Road();
    ASSERT_TRUE(WaitForState("DumpResult", since)) << Road();
    const fs::path stick = config.Path() / "media" / "stick";
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(stick)) {
        backups.push_back(entry.path());
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(std::regex_match(backups[0].filename().string(),
                                 std::regex(R"(DESK0001_Backup_\d{8}-\d{6}\.zip)")))
        << backups[0];
    auto keyFile = std::make_shared<kesto::JsonFile>(nullptr);
    ASSERT_EQ(keyFile->TryInitializationWith(config.Path() / "instrument-device-keys.json", true), kesto::kNoError);
    const korvan::settings::DeviceKeys keys(keyFile);
    const korvan::settings::SignedArchive archive(backups[0].string());
    EXPECT_TRUE(archive.IsSignatureValid({keys.GetPublicKey()}));
    EXPECT_EQ(archive.GetContentMemberNames().value_or(std::vector<std::string>{}).front(),
              "instrument-settings.json");
    // OK returns to the plate; pulling the stick out removes its mount point.
    ASSERT_TRUE(TapUntilState(160, 210, "ScanNutrientPlate")) << Road();
    Key("F12");
    EXPECT_TRUE(WaitFor([&] { return !fs::exists(config.Path() / "mpoint"); }, 10s));

    // Stand-by from the menu (middle left): on the desktop the machine does not
    // sleep, so the instrument is back at once, through its start-up checks.
    since = LogSize();
    Key("F5");
    ASSERT_TRUE(WaitForState("MenuScreen", since)) << Road();
    since = LogSize();
    ASSERT_TRUE(TapUntilState(80, 132, "StandBy")) << Road();
    ASSERT_TRUE(WaitForState("ScanNutrientPlate", since)) << Road();

    // POWER OFF (bottom left), confirmed with YES: the instrument records the
    // shut-down and the program ends, cleanly.
    since = LogSize();
    Key("F5");
    ASSERT_TRUE(WaitForState("MenuScreen", since)) << Road();
    Tap(80, 200);
    const bool off = WaitFor(
        [&] {
            Tap(238, 210);
            return HasEnded();
        },
        kProgramPatience);
    ASSERT_TRUE(off) << Road();
    EXPECT_TRUE(WIFEXITED(endStatus) && WEXITSTATUS(endStatus) == 0) << endStatus;
    EXPECT_NE(ReadText(config.Path() / "system-commands.log").find("'/usr/sbin/shutdown' '-P' 'now'"),
              std::string::npos);
    EXPECT_TRUE(HasRow("Instrument switched off|")) << AuditRows();

    // Start, run, backup, stand-by and power-off: no error on the way, and the
    // terminal saw nothing but log lines.
    const std::string log = Log();
    EXPECT_EQ(log.find("  ERROR  "), std::string::npos) << Road();
    std::istringstream terminal(ReadText(output / "output.txt"));
    const std::regex logLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}  .*)");
    int lines = 0;
    for (std::string line; std::getline(terminal, line); ++lines) {
        EXPECT_TRUE(std::regex_match(line, logLine)) << line;
    }
    EXPECT_GT(lines, 10);
}

TEST_F(KorvanAppRoadTest, AnOperatorLogsInWithNameAndPasswordAndReachesSamplingPreparation)
{
    RequireOperatorLogin("op1", "secret12");
    std::size_t since = 0;
    Start();
    // Past the start-up checks the instrument asks who is there.
    ASSERT_TRUE(WaitForState("AppStateEnterUserName", since)) << Road();
    since = LogSize();
    Type("op1");
    ASSERT_TRUE(WaitForState("AppStateEnterPassword", since)) << Road();

    // A wrong password is refused with PASSWORD IS INCORRECT;
    // CANCEL, bottom left, asks for it again.
    since = LogSize();
    Type("secret13");
    ASSERT_TRUE(WaitForState("WrongPassword", since)) << Road();
    EXPECT_EQ(AuditRows().find("Login successfull"), std::string::npos) << AuditRows();
    ASSERT_TRUE(TapUntilState(82, 210, "AppStateEnterPassword")) << Road();

    since = LogSize();
    Type("secret12");
    ASSERT_TRUE(WaitForState("ScanNutrientPlate", since)) << Road();
    EXPECT_TRUE(WaitFor([&] { return AuditRows().find("Login successfull|") != std::string::npos; }, kProgramPatience))
        << AuditRows();

    // Logged out from the menu (power button, then "Logout" on the right),
    // the next login starts at an empty name, whoever comes: the name typed
    // is taken as it is, not added to the last one.
    since = LogSize();
    Key("F5");
    ASSERT_TRUE(WaitForState("MenuScreen", since)) << Road();
    // The start-up warnings and head checks come again before the login.
    since = LogSize();
    ASSERT_TRUE(TapUntilState(238, 132, "FlashWarning")) << Road();
    ASSERT_TRUE(WaitForState("AppStateEnterUserName", since)) << Road();
    since = LogSize();
    Type("op1");
    ASSERT_TRUE(WaitForState("AppStateEnterPassword", since)) << Road();
    // Nothing typed reached the program's log, only its size.
    EXPECT_EQ(Log().find("Complete Keyboard Input: op1"), std::string::npos);
}

}  // namespace
