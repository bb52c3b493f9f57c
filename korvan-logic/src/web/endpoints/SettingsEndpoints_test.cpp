#include <gmock/gmock.h>

#include "kesto-settings/SettingsRecords.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/FullMedium.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

// What the settings files report of their writes; built before the routes.
struct SettingsFileReports {
    kesto::testing::RecordingReportWriter fileReports;
};

// The settings on files of the test's directory, so that a write can fail.
// intoTrail: the settings and the state machine write into the real trail,
// whose rows name their users, instead of the recording writer.
class SettingsRoutesTest : protected SettingsFileReports, public RoutesTest {
protected:
    explicit SettingsRoutesTest(bool intoTrail = false) :
        RoutesTest([this, intoTrail](core::AppComponents::Members& members, const std::filesystem::path& directory) {
            std::vector<std::shared_ptr<kesto::JsonFile>> files;
            for (const char* name : {"instrument-settings.json", "instrument-settings-validation.json",
                                     "instrument-secret-settings.json", "instrument-secret-settings-validation.json"}) {
                files.push_back(std::make_shared<kesto::JsonFile>(&fileReports));
                files.back()->SetWritableFile((directory / name).string());
            }
            std::shared_ptr<report::IAudittrailWriter> writer = audit;
            if (intoTrail) {
                writer = store_;
                members.audittrailWriter = store_;
            }
            settings = std::make_shared<Settings>(mainloop, files[0], files[1], files[2], files[3], writer, nullptr);
            members.settings = settings;
        })
    {
        if (intoTrail) {
            store_->SetUserSources(loginService, userManager);
        }
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    kesto::SettingsNode& Tree() { return settings->GetSettingsRepository()->GetSettings(); }

    HttpAnswer Validate(const std::string& path, const std::string& body, const std::string& token)
    {
        return Call(Post("/api/settings/new/validate/" + path, body, Bearer(token)));
    }
};

TEST_F(SettingsRoutesTest, ApprovalNeedsEachAdministratorsOwnCredentialsWithinTheWindow)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto bea = LoggedIn("bea", kesto::UserType::kSysAdmin);
    settings->GetSettingsRepository()->EnableValidation();
    const auto oldLabel = Tree().GetValue<std::string>("InstrumentLabel");

    EXPECT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 9")")).status, 401);
    const auto written = Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 9")", Bearer(ada.first)));
    ASSERT_EQ(written.body, "OK");
    EXPECT_EQ(Parse(Call(Get("/api/settings/read/InstrumentLabel")).body).asString(), "Lab 9");
    EXPECT_EQ(Parse(Call(Get("/api/settings/original/read/InstrumentLabel")).body).asString(), oldLabel);

    // Someone else's name with a right password, a wrong password, no credentials: refused.
    EXPECT_EQ(Validate("InstrumentLabel", Credentials(ada, "bea", "secret-bea", true), ada.first).status, 401);
    EXPECT_EQ(Validate("InstrumentLabel", Credentials(ada, "ada", "wrong", true), ada.first).status, 401);
    EXPECT_EQ(Validate("InstrumentLabel", R"({"status":true})", ada.first).body, "ErrMsg:Invalid credentials");
    // A service engineer may change settings but never approve them, not even with his own credentials.
    const auto eve = LoggedIn("eve", kesto::UserType::kServiceEngineer);
    const auto engineer = Validate("InstrumentLabel", Credentials(eve, "eve", "secret-eve", true), eve.first);
    EXPECT_EQ(engineer.status, 400);
    EXPECT_EQ(engineer.body, "ErrMsg:User has no access rights");
    EXPECT_EQ(Parse(Call(Get("/api/settings/original/read/InstrumentLabel")).body).asString(), oldLabel);

    const auto accepted = Validate("InstrumentLabel", Credentials(ada, "ada", "secret-ada", true), ada.first);
    ASSERT_EQ(accepted.body, "OK");
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), "Lab 9");
    EXPECT_EQ(Parse(Call(Get("/api/settings/original/read/InstrumentLabel")).body).asString(), "Lab 9");
    bool audited = false;
    for (const auto& entry : audit->Entries()) {
        audited = audited || entry.parameter == "checked";
    }
    EXPECT_TRUE(audited) << "the accept text carries the reason";

    // Within the window: Ada's session approves without credentials, Bea's does not.
    ASSERT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 10")", Bearer(ada.first))).body, "OK");
    EXPECT_EQ(Validate("InstrumentLabel", R"({"status":true})", bea.first).status, 401);
    EXPECT_EQ(Validate("InstrumentLabel", R"({"status":false})", ada.first).body, "OK");
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), "Lab 9") << "rejected";

    // After 10 s Ada needs her credentials again.
    mainloop->Advance(std::chrono::seconds(11));
    Run();
    EXPECT_EQ(Validate("InstrumentLabel", R"({"status":false})", ada.first).status, 401);
}

// An approval or rejection where nothing waits decides nothing, writes no row,
// and says so: the administrator must not read "OK" for a key mistyped or
// already decided. What waits elsewhere stays waiting.
TEST_F(SettingsRoutesTest, ADecisionOverNothingWaitingSaysItDidNothing)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    settings->GetSettingsRepository()->EnableValidation();
    ASSERT_EQ(Call(Post("/api/settings/write/UsUnits", "true", Bearer(ada.first))).body, "OK");
    Run();
    const std::size_t entries = audit->Entries().size();
    EXPECT_EQ(Validate("InstrumentLabel", Credentials(ada, "ada", "secret-ada", true), ada.first).body,
              "Nothing waits for approval under InstrumentLabel: nothing was approved");
    EXPECT_EQ(Validate("InstrumentLabel", R"({"status":false})", ada.first).body,
              "Nothing waits for approval under InstrumentLabel: nothing was rejected");
    Run();
    EXPECT_EQ(audit->Entries().size(), entries) << "no row for a decision over nothing";
    EXPECT_TRUE(settings->GetSettingsRepository()->HasUnvalidatedSettingsChange()) << "UsUnits still waits";

    EXPECT_EQ(Validate("UsUnits", R"({"status":true})", ada.first).body, "OK");
    EXPECT_EQ(Validate("*", R"({"status":true})", ada.first).body,
              "Nothing waits for approval under /: nothing was approved");
}

// A write or an approval whose file cannot be stored is a failed request that
// changes nothing, public or secret: the tree keeps its values and its waiting
// change, and the trail holds the failed write of the file, no change and no
// decision.
TEST_F(SettingsRoutesTest, AWriteOrApprovalThatCannotBeSavedChangesNothing)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    ASSERT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 9")", Bearer(ada.first))).body, "OK");
    settings->GetSettingsRepository()->EnableValidation();
    ASSERT_EQ(Call(Post("/api/settings/write/UsUnits", "true", Bearer(ada.first))).body, "OK");
    Run();
    const std::size_t entries = audit->Entries().size();
    const std::string refused = "ErrMsg:Failed to save settings. Unable to overwrite settings file";
    {
        kesto::testing::FullMedium full(1);
        ASSERT_TRUE(full.IsActive());
        const auto written = Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 10")", Bearer(ada.first)));
        EXPECT_EQ(written.status, 500);
        EXPECT_EQ(written.body, refused);
        const auto secret = Call(Post("/api/secret-settings/write/ActiveDirectory",
                                      Seal(ada.first, ada.second, R"({"TechnicalUserPassword":"new-word"})"),
                                      Bearer(ada.first)));
        EXPECT_EQ(secret.status, 500);
        EXPECT_EQ(secret.body, refused);
        const auto approved = Validate("UsUnits", Credentials(ada, "ada", "secret-ada", true), ada.first);
        EXPECT_EQ(approved.status, 500);
        EXPECT_EQ(approved.body, refused);
        Run();
    }
    EXPECT_EQ(fileReports.EntriesWithCode(-35931).size(), 3U);
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), "Lab 9");
    EXPECT_TRUE(Tree().GetValue<bool>("UsUnits"));
    EXPECT_TRUE(settings->GetSettingsRepository()->HasUnvalidatedSettingsChange()) << "the change still waits";
    Json::Value secret;
    settings->GetSettingsRepository()->GetSecretSettings().ToJson({"ActiveDirectory"}, secret);
    EXPECT_NE(secret["TechnicalUserPassword"].asString(), "new-word");
    EXPECT_EQ(audit->Entries().size(), entries) << "neither a change nor a decision was recorded";

    EXPECT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 11")", Bearer(ada.first))).body, "OK");
    EXPECT_EQ(Validate("UsUnits", R"({"status":true})", ada.first).body, "OK");
    EXPECT_TRUE(Parse(Call(Get("/api/settings/original/read/UsUnits")).body).asBool()) << "accepted";
}

// A whole-tree write is taken all or nothing: one value of the wrong type
// refuses it, with the reader's kind of text, before any value changes.
TEST_F(SettingsRoutesTest, AWholeTreeWriteWithOneBadValueChangesNothing)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Run();
    const std::size_t entries = audit->Entries().size();
    const auto label = Tree().GetValue<std::string>("InstrumentLabel");
    const auto units = Tree().GetValue<bool>("UsUnits");
    for (const std::string body : {R"({"InstrumentLabel":"Lab 12","UsUnits":!0,"InactivityTimeout":"soon"})",
                                   R"({"InstrumentLabel":"Lab 12","UsUnits":true,"InactivityTimeout":"soon"})",
                                   R"({"InstrumentLabel":"Lab 12","UsUnits":true,"Volumes":[{"Volume":"x"}]})",
                                   R"({"InstrumentLabel":"Lab 12","OperatorAccess":"yes"})"}) {
        const auto answer = Call(Post("/api/settings/write/", body, Bearer(ada.first)));
        Run();
        EXPECT_NE(answer.status, 200) << body;
        EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), label) << body;
        EXPECT_EQ(Tree().GetValue<bool>("UsUnits"), units) << body;
    }
    const auto typed = Call(Post("/api/settings/write/", R"({"InstrumentLabel":"Lab 12","InactivityTimeout":"x"})",
                                 Bearer(ada.first)));
    EXPECT_EQ(typed.status, 500);
    EXPECT_EQ(Parse(typed.body)["message"].asString(), "Error. Value of the setting's type expected");
    EXPECT_EQ(audit->Entries().size(), entries);
}

// The body is read strictly: whatever a lenient reader would have made of it
// (text after the value, a byte-order mark, comments anywhere, a text cut at a
// NUL, raw control characters, a number no double holds) is refused and
// changes nothing.
TEST_F(SettingsRoutesTest, MalformedBodiesAreRefused)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto label = Tree().GetValue<std::string>("InstrumentLabel");
    const auto timeout = Tree().GetValue<int>("InactivityTimeout");
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"", "nullx"},
        {"", "{}x"},
        {"", "{}{}"},
        {"", "\xEF\xBB\xBF{}"},
        {"", R"({"InstrumentLabel":"Lab 13"} // set)"},
        {"", R"(/* set */ {"InstrumentLabel":"Lab 13"})"},
        {"", R"({"InstrumentLabel":"Lab 13",})"},
        {"InstrumentLabel", R"("Lab 13" "Lab 14")"},
        {"InstrumentLabel", R"('Lab 13')"},
        {"", R"({/*c*/})"},
        {"", R"({"InstrumentLabel"/**/:"Lab 13"})"},
        {"InstrumentLabel", std::string("\"rw\0xy\"", 7)},
        {"InstrumentLabel", R"("rw\u0000xy")"},
        {"InstrumentLabel", "\"rw\x01xy\""},
        {"InstrumentLabel", "\"rw\nxy\""},
        {"InactivityTimeout", "1e-400"},
        {"InactivityTimeout", "-1e400"},
        {"InactivityTimeout", "600.5"},
        {"", R"({"InstrumentLabel":"Lab 13","InactivityTimeout":600.5})"},
        {"InstrumentLabel", std::string("\"tn\"\0", 5)},
        {"InstrumentLabel", std::string("\"tg\"\0garbage", 12)},
        {"", std::string("{\"InstrumentLabel\":\"Lab 13\"}\0", 29)},
    };
    for (const auto& [path, body] : bodies) {
        const auto answer = Call(Post("/api/settings/write/" + path, body, Bearer(ada.first)));
        EXPECT_EQ(answer.status, 400) << body;
        EXPECT_EQ(answer.body, "ErrMsg:Failed to parse Json") << body;
    }
    EXPECT_EQ(Tree().GetValue<std::string>("InstrumentLabel"), label);
    EXPECT_EQ(Tree().GetValue<int>("InactivityTimeout"), timeout);
    EXPECT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"( "Lab 13" )", Bearer(ada.first))).body, "OK");
    // A whole number written with a fraction of nought is that number.
    EXPECT_EQ(Call(Post("/api/settings/write/InactivityTimeout", "900.0", Bearer(ada.first))).body, "OK");
    EXPECT_EQ(Tree().GetValue<int>("InactivityTimeout"), 900);
}

// The approved state of a node lists only what waits for approval ("null"
// when nothing does); "Network" is one record value, not a node, so its
// approved state is the whole record, the one it had before a waiting change.
TEST_F(SettingsRoutesTest, OriginalReadOfANodeListsWaitingChangesAndOfARecordGivesTheWholeRecord)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    settings->GetSettingsRepository()->EnableValidation();
    EXPECT_EQ(Call(Get("/api/settings/original/read/")).body, "null");
    const auto network = Parse(Call(Get("/api/settings/original/read/Network")).body);
    EXPECT_TRUE(network.isObject() && network.isMember("Ssid") && network.isMember("Enable")) << network;

    const auto oldLabel = Tree().GetValue<std::string>("InstrumentLabel");
    ASSERT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 9")", Bearer(ada.first))).body, "OK");
    auto changed = network;
    changed["Ssid"] = "lab-net";
    changed["AuthMethod"] = "PSK";
    ASSERT_EQ(Call(Post("/api/settings/write/Network", Json::FastWriter().write(changed), Bearer(ada.first))).body, "OK");
    const auto waiting = Parse(Call(Get("/api/settings/original/read/")).body);
    EXPECT_EQ(waiting.getMemberNames(), (std::vector<std::string>{"InstrumentLabel", "Network"}));
    EXPECT_EQ(waiting["InstrumentLabel"].asString(), oldLabel);
    EXPECT_EQ(waiting["Network"], network);
    EXPECT_EQ(Parse(Call(Get("/api/settings/original/read/Network")).body), network);
    EXPECT_EQ(Parse(Call(Get("/api/settings/read/Network")).body)["Ssid"].asString(), "lab-net");
}

TEST_F(SettingsRoutesTest, WritesRefuseBadPathsZonesAndBodiesWithoutCrashing)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const std::vector<std::string> missing = {"Volumes/-1", "Volumes/x", "Volumes/99", "Nope", "Volumes/-1/Volume"};
    for (const auto& path : missing) {
        const auto read = Call(Get("/api/settings/read/" + path));
        EXPECT_EQ(read.status, 500) << path;
        EXPECT_EQ(read.body, "ErrMsg:Settings not found") << path;
        EXPECT_EQ(Call(Post("/api/settings/write/" + path, "{}", Bearer(ada.first))).body, "ErrMsg:Settings not found")
            << path;
    }
    EXPECT_EQ(Call(Post("/api/settings/write/", "{", Bearer(ada.first))).body, "ErrMsg:Failed to parse Json");

    const auto zone = Tree().GetValue<std::string>("TimeZone");
    for (const std::string body : {R"({"TimeZone":"../../etc/passwd"})", R"({"TimeZone":"Europe/Nowhere; reboot"})"}) {
        const auto refused = Call(Post("/api/settings/write/", body, Bearer(ada.first)));
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.body, "ErrMsg:Invalid time zone");
    }
    EXPECT_EQ(Call(Post("/api/settings/write/TimeZone", R"("/etc/passwd")", Bearer(ada.first))).status, 400);
    EXPECT_EQ(Tree().GetValue<std::string>("TimeZone"), zone);

    // The operator-access flag is stored as 0 or 1.
    for (const auto& [value, stored] : std::vector<std::pair<std::string, int>>{{"true", 1}, {"7", 1}, {"false", 0}}) {
        ASSERT_EQ(Call(Post("/api/settings/write/", R"({"OperatorAccess":)" + value + "}", Bearer(ada.first))).body,
                  "OK");
        EXPECT_EQ(Tree().GetValue<int>("OperatorAccess"), stored) << value;
    }
    // A foreign page cannot write, even with the token.
    EXPECT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("x")",
                        Bearer(ada.first) + "Origin: http://evil.example\r\n"))
                  .status,
              403);

    // A secret write must be sealed for the session.
    EXPECT_EQ(Call(Post("/api/secret-settings/write/", "{}", Bearer(ada.first))).body, "Failed to decrypt data");
    EXPECT_EQ(Call(Post("/api/secret-settings/write/", Seal(ada.first, ada.second, "{}"), Bearer(ada.first))).body,
              "OK");
}

// A Wi-Fi object whose "AuthMethod" names no method reads as the unconfigured
// network. Written back as read it is taken and changes nothing; one that asks
// for more is refused instead of answered "OK" with its values dropped.
TEST_F(SettingsRoutesTest, AWifiWriteWithoutAMethodIsTakenOnlyAsTheUnconfiguredNetwork)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    settings->GetSettingsRepository()->EnableValidation();
    const auto read = Call(Get("/api/settings/read/Network")).body;
    auto network = Parse(read);
    ASSERT_EQ(network["AuthMethod"].asString(), "unknown");
    EXPECT_EQ(Call(Post("/api/settings/write/Network", read, Bearer(ada.first))).body, "OK");
    EXPECT_EQ(Call(Post("/api/settings/write/", Call(Get("/api/settings/read/")).body, Bearer(ada.first))).body,
              "OK");
    EXPECT_EQ(Call(Get("/api/settings/read/Network")).body, read);
    EXPECT_EQ(Call(Get("/api/settings/original/read/")).body, "null") << "nothing waits for approval";

    network["Ssid"] = "lab-net";
    network["Enable"] = true;
    Json::Value tree;
    tree["Network"] = network;
    const std::vector<std::pair<std::string, Json::Value>> edits = {{"Network", network}, {"", tree}};
    for (const auto& [path, body] : edits) {
        const auto refused =
            Call(Post("/api/settings/write/" + path, Json::FastWriter().write(body), Bearer(ada.first)));
        EXPECT_EQ(refused.status, 500) << path;
        EXPECT_EQ(Parse(refused.body)["message"].asString(),
                  R"(Wi-Fi settings need the "AuthMethod" "psk" or "eap-tls")");
        EXPECT_EQ(Call(Get("/api/settings/read/Network")).body, read) << path;
    }

    auto* secret =
        settings->GetSettingsRepository()->FindSecretSetting<kesto::SettingsValue<kesto::SecretWifi>>("Network");
    ASSERT_NE(secret, nullptr);
    secret->SetValue(kesto::SecretWifi{kesto::WifiAuthMethod::kPsk, "first-secret", "", ""});
    const auto sealed = Seal(ada.first, ada.second, R"({"AuthMethod":"none","Passphrase":"other-secret"})");
    EXPECT_EQ(Call(Post("/api/secret-settings/write/Network", sealed, Bearer(ada.first))).status, 500);
    EXPECT_EQ(secret->GetValue().Passphrase, "first-secret");

    network["AuthMethod"] = "psk";
    ASSERT_EQ(Call(Post("/api/settings/write/Network", Json::FastWriter().write(network), Bearer(ada.first))).body,
              "OK");
    EXPECT_EQ(Parse(Call(Get("/api/settings/read/Network")).body)["Ssid"].asString(), "lab-net");
}

class ActorRoutesTest : public SettingsRoutesTest {
protected:
    ActorRoutesTest() : SettingsRoutesTest(true) {}

    // The user names of the rows with that message, oldest first.
    std::vector<std::string> NamesOf(const std::string& message)
    {
        std::vector<report::IReportStore::Entry> entries;
        EXPECT_TRUE(store_->GetEntries(entries, true, 0, 0));
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            if (entry.message == message) {
                names.push_back(entry.uniqueName.empty() ? entry.userFirstName : entry.uniqueName);
            }
        }
        return names;
    }

    // Logs the session out at once when value changes or is decided on: the
    // slot connected last runs first, before the trail's entry is written.
    template <typename T>
    void LogOutFirstOn(kesto::SettingsValue<T>& value, const std::string& token)
    {
        const auto session = userManager->ResolveSessionToken(token);
        ASSERT_TRUE(session);
        const auto logOut = [this, id = *session] {
            if (userManager->IsLoggedIn(id)) {
                EXPECT_EQ(userManager->LogOut(id), 0);
            }
        };
        value.ValueChangedSignal.Connect([logOut](T, T) { logOut(); });
        value.ValidationSignal.Connect([logOut](std::string, bool) { logOut(); });
    }

};

// A change's entries, and an approval's, name whoever asked for it, also when
// they have logged out before the entries are written.
TEST_F(ActorRoutesTest, RowsNameTheRequesterWhoeverIsLoggedInWhenTheyAreWritten)
{
    auto& tree = settings->GetSettingsRepository()->GetSettings();
    auto* label = settings->GetSettingsRepository()->FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel");
    ASSERT_NE(label, nullptr);

    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    LogOutFirstOn(*label, ada.first);
    ASSERT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 20")", Bearer(ada.first))).body, "OK");
    Run();
    EXPECT_EQ(NamesOf("Changed instrument label"), (std::vector<std::string>{"ada"}));
    EXPECT_FALSE(userManager->IsLoggedIn(*userManager->ResolveSessionToken(ada.first)));
    controller->ChangeToDomainMenuScreen();  // back from the logout's start-up checks
    Run();

    const auto bea = LoggedIn("bea", kesto::UserType::kSysAdmin);
    settings->GetSettingsRepository()->EnableValidation();
    ASSERT_EQ(Call(Post("/api/settings/write/InstrumentLabel", R"("Lab 21")", Bearer(bea.first))).body, "OK");
    Run();
    LogOutFirstOn(*label, bea.first);
    ASSERT_EQ(Call(Post("/api/settings/new/validate/InstrumentLabel", Credentials(bea, "bea", "secret-bea", true),
                        Bearer(bea.first)))
                  .body,
              "OK");
    Run();
    EXPECT_EQ(NamesOf("Changed instrument label"), (std::vector<std::string>{"ada", "bea"}));
    EXPECT_EQ(NamesOf("Accept instrument label change"), (std::vector<std::string>{"bea"}));
    EXPECT_EQ(tree.GetValue<std::string>("InstrumentLabel"), "Lab 21");
}

// The switch to userless mode rejects what waited, since nobody approves
// there; when that rejection cannot be saved the switch is refused, or the
// change would wait where nobody can decide it and withhold every START.
TEST_F(SettingsRoutesTest, AUserlessSwitchWhoseRejectionCannotBeSavedIsRefused)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto repository = settings->GetSettingsRepository();
    repository->EnableValidation();
    ASSERT_EQ(Call(Post("/api/settings/write/UsUnits", "true", Bearer(ada.first))).body, "OK");
    Run();
    {
        kesto::testing::FullMedium full(1);
        ASSERT_TRUE(full.IsActive());
        const auto refused = Call(Post("/api/user-manager/initialize-userless-mode", "", Bearer(ada.first)));
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, "ErrMsg:Failed to save settings. Unable to overwrite settings file");
        Run();
    }
    EXPECT_EQ(userManager->GetUserManagementMode(), user::UserManagementMode::kUserManagementEnabled);
    EXPECT_TRUE(repository->HasUnvalidatedSettingsChange()) << "the change still waits, for an approver";

    EXPECT_EQ(Call(Post("/api/user-manager/initialize-userless-mode", "", Bearer(ada.first))).body, "OK");
    Run();
    EXPECT_EQ(userManager->GetUserManagementMode(), user::UserManagementMode::kUserless);
    EXPECT_FALSE(repository->HasUnvalidatedSettingsChange());
}

TEST_F(SettingsRoutesTest, SealedStateAndValidityAreOpen)
{
    EXPECT_EQ(Parse(Call(Get("/api/settings/sealed-state")).body)["isSealed"].asBool(), head_->IsDeviceSealed());
    const auto validity = Parse(Call(Get("/api/settings/calibration-validity")).body);
    EXPECT_EQ(validity["validityDays"].asInt(), -1);
    EXPECT_EQ(validity["validityMonths"].asInt(), -1);
}

}  // namespace
}  // namespace korvan::web
