/*
 * Tests the settings facade on real settings files in a temporary directory, with system commands
 * and audit rows recorded for inspection. A test typically writes a value into the tree, runs the
 * main loop until it is idle so that the change handlers do their work, and then looks at the
 * timer, the commands, the log, the audit rows or the saved file. Locale, TZ and the zoneinfo path
 * belong to the whole process, so the fixture and ScopedEnv put them back after each test.
 */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/SystemTime.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/RecordingCommandRunner.h"
#include "SettingsTestSupport.h"

namespace {

using korvan::testing::SettingsFiles;
using kesto::testing::RunUntilIdle;

// Sets an environment variable for the scope.
class ScopedEnv {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; a string
    // literal does. The C library may go on using the old time zone after TZ changes, so callers
    // follow up with tzset.
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        // A variable that was not set is removed again, because an empty TZ does not mean the same
        // as a missing one.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after another scope had set it.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Gives each test a freshly started facade on default settings. The order of the members matters:
// the timer uses the loop of files_, and settings_ comes last so that it is destroyed before the
// things it works with.
class SettingsTest : public ::testing::Test {
protected:
    // Calling setlocale with a null pointer only asks for the current locale. The answer is copied
    // into a string, since a later call may overwrite the library's buffer.
    SettingsTest() : locale_(std::setlocale(LC_ALL, nullptr)), zoneinfo_(kesto::SystemTime::GetZoneinfoPath())
    {
        // The only two zones that exist for the facade. Four letters of content are enough for the
        // zone check, and parent_path creates the Europe directory for the second name.
        for (const char* zone : {"UTC", "Europe/Zurich"}) {
            std::filesystem::create_directories((zones_.Path() / zone).parent_path());
            zones_.WriteFile(zone, "TZif");
        }
        kesto::SystemTime::SetZoneinfoPath(zones_.Path().string() + "/");
        // Started last, when the zone files, their path and the recording command runner are all
        // in place.
        settings_ = files_.Start(timer_);
    }
    ~SettingsTest() override
    {
        // Handles what is still queued while the facade and its files exist. It has to come before
        // the locale is restored, because a queued language change could set the locale once more.
        RunUntilIdle();
        std::setlocale(LC_ALL, locale_.c_str());
        kesto::SystemTime::SetZoneinfoPath(zoneinfo_);
        tzset();
    }

    kesto::SettingsNode& Node() { return settings_->GetSettingsRepository()->GetSettings(); }

    std::string locale_;
    std::string zoneinfo_;
    kesto::testing::TempDir zones_;
    std::shared_ptr<kesto::testing::RecordingCommandRunner> commands_ =
        std::make_shared<kesto::testing::RecordingCommandRunner>();
    kesto::testing::ScopedCommandRunner runner_{commands_};
    SettingsFiles files_;
    std::shared_ptr<kesto::InactivityTimer> timer_ =
        std::make_shared<kesto::InactivityTimer>(files_.loop_, [] { return kesto::Duration(0); });
    std::shared_ptr<korvan::Settings> settings_;
};

TEST_F(SettingsTest, InactivityTimeoutSwitchesTheTimer)
{
    // Switched on by hand first, so that finding the timer off below can only come from the value
    // 0.
    timer_->Enable();
    Node().SetValue<int>("InactivityTimeout", 0);
    RunUntilIdle();
    EXPECT_FALSE(timer_->IsEnabled());
    Node().SetValue<int>("InactivityTimeout", 300);
    RunUntilIdle();
    EXPECT_TRUE(timer_->IsEnabled());
    EXPECT_EQ(300, settings_->GetInactivityTimeout());
}

TEST_F(SettingsTest, NetworkTimeSettingStartsAndStopsTheTimeService)
{
    Node().SetValue<bool>("AutomaticNetworkTimeUpdate", true);
    RunUntilIdle();
    // An assertion, not an expectation: front() on an empty list would be undefined.
    ASSERT_FALSE(commands_->Commands().empty());
    const std::string started = commands_->Commands().front();
    EXPECT_NE(std::string::npos, started.find("start")) << started;
    EXPECT_NE(std::string::npos, started.find("systemd-timesyncd")) << started;
    // The number of commands so far is also the index of the next one. If starting took one
    // command, before is 1 and Commands()[1] is the first that stopping issued.
    const std::size_t before = commands_->Commands().size();
    Node().SetValue<bool>("AutomaticNetworkTimeUpdate", false);
    RunUntilIdle();
    ASSERT_GT(commands_->Commands().size(), before);
    EXPECT_NE(std::string::npos, commands_->Commands()[before].find("stop"));
}

// Switching approval off is itself a change that waits: until it is approved,
// every later change waits too, also after a new login; once approved, later
// public changes pass at once.
TEST_F(SettingsTest, SwitchingApprovalOffEndsItForThePublicTreeOnceApproved)
{
    auto repository = settings_->GetSettingsRepository();
    const auto* usUnits = repository->FindSetting<kesto::SettingsValue<bool>>("UsUnits");
    repository->EnableValidation();
    Node().SetValue<bool>("ValidationEnforced", false);
    RunUntilIdle();
    Node().SetValue<bool>("UsUnits", true);
    // Read without running the loop: whether a change waits is already settled when SetValue
    // returns.
    EXPECT_TRUE(usUnits->HasUnvalidatedChange()) << "written while the switch-off waits";
    // Stands for a logout followed by a new login.
    repository->DisableValidation();
    repository->EnableValidation();
    Node().SetValue<bool>("HideAuditTrailWithoutLogin", true);
    const auto* hidden = repository->FindSetting<kesto::SettingsValue<bool>>("HideAuditTrailWithoutLogin");
    EXPECT_TRUE(hidden->HasUnvalidatedChange()) << "a new login keeps approval on while the switch-off waits";

    ASSERT_TRUE(repository->AcceptSettingsChange(
        {"ValidationEnforced"}, "admin", korvan::testing::AdministratorApproval()));
    // The acceptance reaches the tree at once, but approval ends only when the loop has handled
    // the new value of ValidationEnforced.
    RunUntilIdle();
    EXPECT_TRUE(usUnits->HasUnvalidatedChange()) << "what waited still waits for its own approval";
    Node().SetValue<std::string>("InstrumentLabel", "Lab 7");
    EXPECT_FALSE(repository->FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel")->HasUnvalidatedChange())
        << "later public changes need no approval";

    repository->GetSecretSettings().SetValue("ActiveDirectory", kesto::SecretActiveDirectory{"pw"});
    EXPECT_TRUE(repository->GetSecretSettings().HasUnvalidatedChange()) << "the secret tree waits for logout";
}

// Switching approval enforcement off and on again, with approval off: a
// login's approval starts at once, but with nobody logged in (userless mode,
// or before the first login) nothing is made to wait that nobody could decide.
TEST_F(SettingsTest, EnforcementSwitchedOnAgainStartsApprovalOnlyUnderALogin)
{
    auto repository = settings_->GetSettingsRepository();
    // The round without a login has to come first, since the other one ends with approval switched
    // on.
    for (const bool loggedIn : {false, true}) {
        SCOPED_TRACE(loggedIn ? "logged in" : "nobody logged in");
        Node().SetValue<bool>("ValidationEnforced", false);
        RunUntilIdle();
        if (loggedIn) {
            repository->EnableValidation();
        }
        Node().SetValue<bool>("ValidationEnforced", true);
        RunUntilIdle();
        // The label differs in each round, so that both writes are real changes: first to Lab 1,
        // then from Lab 1 to Lab 2.
        Node().SetValue<std::string>("InstrumentLabel", loggedIn ? "Lab 2" : "Lab 1");
        EXPECT_EQ(repository->HasUnvalidatedSettingsChange(), loggedIn);
    }
    // The logout ends it; what waited waits on.
    repository->DisableValidation();
    EXPECT_TRUE(repository->HasUnvalidatedSettingsChange());
}

TEST_F(SettingsTest, ShortcutsReadTheEnabledListElementsInOrder)
{
    EXPECT_EQ(5U, settings_->GetVolumes().size());
    auto* volumes = settings_->GetSettingsRepository()->FindSetting<korvan::SettingsSchema::VolumeList>("Volumes");
    // Element 2 is the volume of 500 by default. Disabling it leaves four of five, and the order
    // of the others must stay.
    volumes->GetElement(2).SetValue(kesto::Volume{false, 500.0F});
    const auto enabled = settings_->GetVolumes();
    ASSERT_EQ(4U, enabled.size());
    EXPECT_EQ((std::vector<float>{100.0F, 250.0F, 1000.0F, 2000.0F}),
              (std::vector<float>{enabled[0].Volume, enabled[1].Volume, enabled[2].Volume, enabled[3].Volume}));

    const auto delays = settings_->GetDelays();
    ASSERT_EQ(3U, delays.size());
    EXPECT_EQ(300, delays[0].Duration);
    EXPECT_EQ(30, delays[2].Duration);
    EXPECT_EQ("", settings_->GetInstrumentLabel());
}

TEST_F(SettingsTest, SettingTheSameCertificateAddressSavesAgainWithoutAuditEntry)
{
    settings_->SetCertificateAddress("Lab 7");
    RunUntilIdle();
    // Exactly one row also shows that starting with default settings wrote none.
    EXPECT_EQ(1U, files_.audit_->Entries().size());
    // With the file gone, only a second save can bring it back. Read returns a null document for a
    // missing file, so the comparison below would fail without that save.
    std::filesystem::remove(files_.PathOf(SettingsFiles::kSettings));
    files_.audit_->Clear();

    settings_->SetCertificateAddress("Lab 7");
    RunUntilIdle();
    EXPECT_TRUE(files_.audit_->Entries().empty());
    EXPECT_EQ("Lab 7", files_.Read(SettingsFiles::kSettings)["Settings"]["CertificateAddress"].asString());
    EXPECT_EQ("Lab 7", settings_->GetCertificateAddress());
}

TEST_F(SettingsTest, UnknownLanguageKeepsTheLocaleAndFormatsAsDeCh)
{
    ScopedEnv tz("TZ", "UTC");
    tzset();
    kesto::testing::LogCapture log;
    settings_->SetLanguage("xx_XX");
    RunUntilIdle();
    EXPECT_TRUE(log.Contains("Setting locale to: xx_XX.UTF-8 failed - response: null"));
    EXPECT_EQ(locale_, std::setlocale(LC_ALL, nullptr));

    // 1709211900 is 47100 seconds after midnight UTC on 29 February 2024, which is 13:05.
    EXPECT_EQ("2024-02-29 13:05", settings_->GetLocalizedDateTime(1709211900));
    EXPECT_EQ("2024-02-29", settings_->GetLocalizedDate(1709211900));
    EXPECT_EQ("13:05", settings_->GetLocalizedTime(1709211900));
    // Each of the three calls above logs its own failure.
    EXPECT_EQ(3, log.Count("Could not format time to set language: xx_XX"));
}

// The writer for many times writes "%F %R" itself: it must give what strftime
// gives, across summer-time changes, half-hour zones and the ends of the
// four-digit years.
TEST_F(SettingsTest, TheDateTimeWriterWritesWhatStrftimeWrites)
{
    // The pairs lie one second apart around a boundary: the start and end of summer time in Zurich
    // in 2024, the start of the year 1000 and the end of the year 9999, all in UTC. 951782400 is
    // 29 February 2000, and the last value falls in the year 2147483647, which needs ten digits.
    const std::vector<long long> times = {0,          -1,         1711846799, 1711846800, 1729990799, 1729990800,
                                          1709211900, 951782400,  -30610224001LL, -30610224000LL, 253402300799LL,
                                          253402300800LL, 67767976233316800LL};
    for (const char* zone : {"Europe/Zurich", "America/St_Johns", "UTC"}) {
        ScopedEnv tz("TZ", zone);
        tzset();
        // Fetched after tzset and used for the whole list, so one writer has to cope with jumps of
        // centuries in both directions.
        const auto writer = settings_->GetLocalizedDateTimeWriter();
        for (const long long time : times) {
            const std::time_t seconds = static_cast<std::time_t>(time);
            std::tm local{};
            localtime_r(&seconds, &local);
            char buffer[128] = {};
            const std::string expected(buffer, std::strftime(buffer, sizeof buffer, "%F %R", &local));
            // The x shows that Append adds to the text and does not replace it.
            std::string written = "x";
            writer.Append(time, written);
            EXPECT_EQ(written, "x" + expected) << zone << " " << time;
            EXPECT_EQ(settings_->GetLocalizedDateTime(time), expected) << zone << " " << time;
        }
    }
    tzset();
}

// A page writes second after second with one writer, newest first: across a
// change of offset in the middle of a minute (offsets with seconds), a summer
// time change and the leap seconds of a "right/" zone, each text is still what
// strftime gives.
TEST_F(SettingsTest, TheDateTimeWriterStaysExactAcrossChangesWithinAMinute)
{
    // Each number is the moment of the change itself. The right/ zones count leap seconds, so
    // 1483228826 is 26 more than the usual count for the start of 2017 and reads 23:59:60 in UTC.
    const std::vector<std::pair<const char*, long long>> cases = {
        {"Africa/Monrovia", 63593070},          // -0:44:30 -> UTC, 30 s into a minute
        {"Europe/Amsterdam", -1025745572},      // +0:19:32 -> +0:20
        {"Europe/Zurich", 1711846800},          // summer time begins
        {"right/UTC", 1483228826},              // the leap second of 2016
        {"right/Europe/Zurich", 1483228826},
    };
    for (const auto& [zone, centre] : cases) {
        // For a zone that is not installed, both sides would fall back to UTC and the case would
        // prove nothing. The right/ zones are missing on many systems.
        if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone)) {
            continue;
        }
        ScopedEnv tz("TZ", zone);
        tzset();
        for (const int step : {-1, 1}) {
            const auto writer = settings_->GetLocalizedDateTimeWriter();
            // Covers 301 seconds in either direction. With step -1 it runs from centre + 150 down
            // to centre - 150 and stops at centre - 151; the test for inequality serves both
            // directions.
            for (long long time = centre - step * 150; time != centre + step * 151; time += step) {
                const std::time_t seconds = static_cast<std::time_t>(time);
                std::tm local{};
                localtime_r(&seconds, &local);
                char buffer[64] = {};
                const std::string expected(buffer, std::strftime(buffer, sizeof buffer, "%F %R", &local));
                std::string written;
                writer.Append(time, written);
                ASSERT_EQ(written, expected) << zone << " " << time;
            }
        }
    }
    tzset();
}

TEST_F(SettingsTest, ALanguageWithACommaKeepsThePointInNumbers)
{
    kesto::testing::TempDir locales;
    const std::string command = "localedef -i de_DE -f UTF-8 " + (locales / "de_DE.UTF-8") + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "cannot build a de_DE locale here";
    }
    // Makes setlocale look in the temporary directory. Declared after locales, it is undone before
    // that directory is removed.
    ScopedEnv path("LOCPATH", locales.Path().string());
    kesto::testing::LogCapture log;
    settings_->SetLanguage("de_DE");
    RunUntilIdle();
    EXPECT_TRUE(log.Contains("Setting locale to: de_DE.UTF-8 successful"));
    EXPECT_STREQ("de_DE.UTF-8", std::setlocale(LC_MESSAGES, nullptr));
    // Numbers stay in the C locale while messages turn German; otherwise the snprintf below would
    // write 40,000000.
    EXPECT_STREQ("C", std::setlocale(LC_NUMERIC, nullptr));
    char number[32];
    std::snprintf(number, sizeof(number), "%f", 40.0);
    EXPECT_STREQ("40.000000", number);
    EXPECT_EQ("60 %", korvan::SettingsSchemaBase::FormatWithUnit('%', 0.6F));
}

TEST_F(SettingsTest, TimeZoneAcceptsOnlyZonesThatExist)
{
    EXPECT_TRUE(korvan::Settings::IsValidTimeZone("Europe/Zurich"));
    kesto::testing::LogCapture log;
    Node().SetValue<std::string>("TimeZone", "Europe/Zurich");
    RunUntilIdle();
    EXPECT_EQ("Europe/Zurich", Node().GetValue<std::string>("TimeZone"));

    // A zone that does not exist, a path that leads out of the zone directory, a name with more
    // text behind it and an empty name are all refused.
    for (const std::string zone : {"Mars/Olympus", "../../etc/passwd", "UTC; reboot", ""}) {
        EXPECT_FALSE(korvan::Settings::IsValidTimeZone(zone)) << zone;
        Node().SetValue<std::string>("TimeZone", zone);
        // SetValue itself stores the unknown zone; the handler that the loop runs puts the old one
        // back.
        RunUntilIdle();
        EXPECT_EQ("Europe/Zurich", Node().GetValue<std::string>("TimeZone")) << zone;
    }
    EXPECT_TRUE(log.Contains("Refusing unknown time zone setting: Mars/Olympus <- keeping Europe/Zurich"));

    // An unknown zone written and saved by a road that does not check it (a
    // restore), with approval off and on: the zone set back is saved too, so
    // the next start does not read the unknown one, and nothing waits.
    auto& repository = *settings_->GetSettingsRepository();
    for (const bool approval : {false, true}) {
        approval ? repository.EnableValidation() : repository.DisableValidation();
        // Returns true although the zone is unknown, since this way of writing does not look at
        // the value.
        ASSERT_TRUE(repository.WriteSettings({"TimeZone"}, Json::Value("Mars/Olympus")));
        RunUntilIdle();
        EXPECT_EQ("Europe/Zurich", Node().GetValue<std::string>("TimeZone")) << approval;
        EXPECT_EQ("Europe/Zurich", files_.Read(SettingsFiles::kSettings)["Settings"]["TimeZone"].asString())
            << approval;
        EXPECT_FALSE(repository.HasUnvalidatedSettingsChange()) << approval;
    }
}

}  // namespace

// Enforcement switched on under a login starts approval of the public tree
// only; the secret tree follows at the next login. Until then a secret change
// is carried out as it would be with approval off, not refused.
TEST_F(SettingsTest, EnforcementSwitchedOnUnderALoginLeavesTheSecretTreeToTheNextLogin)
{
    using Directory = kesto::SettingsValue<kesto::SecretActiveDirectory>;
    auto repository = settings_->GetSettingsRepository();
    const auto* directory = repository->FindSecretSetting<Directory>("ActiveDirectory");
    // Nobody is logged in yet, so this takes effect without an approval.
    Node().SetValue<bool>("ValidationEnforced", false);
    RunUntilIdle();
    // A login while enforcement is off starts approval for neither tree.
    repository->EnableValidation();
    Node().SetValue<bool>("ValidationEnforced", true);
    RunUntilIdle();
    ASSERT_TRUE(repository->WriteSecretSettings(
        {"ActiveDirectory"}, Directory::GetJsonFromValue(kesto::SecretActiveDirectory{"pw2"})));
    EXPECT_EQ(directory->GetValidatedValue().TechnicalUserPassword, "pw2");

    // The new login finds enforcement switched on, so approval now starts for the secret tree too.
    repository->DisableValidation();
    repository->EnableValidation();
    ASSERT_TRUE(repository->WriteSecretSettings(
        {"ActiveDirectory"}, Directory::GetJsonFromValue(kesto::SecretActiveDirectory{"pw3"})));
    // GetValue shows the waiting value, while GetValidatedValue keeps the last one that took
    // effect.
    EXPECT_EQ(directory->GetValue().TechnicalUserPassword, "pw3");
    EXPECT_EQ(directory->GetValidatedValue().TechnicalUserPassword, "pw2") << "from the next login it waits";
}
