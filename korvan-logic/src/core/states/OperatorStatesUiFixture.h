#pragma once

// The operator states in a real window: the program's screens and settings, a
// real user manager over a user list file, a real audit trail in SQLite, the
// application controller, and a main loop whose timers follow virtual time.
// Only the head and the power manager are fakes (no hardware here).

#include <sqlite3.h>

#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "core/mixins/MixinUiFixture.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/user/PasswordHashAhead.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/UserManagementMode.h"

namespace korvan::core::testing {

class OperatorStatesUiTest : public MixinUiFixture {
protected:
    void SetUp() override
    {
        MixinUiFixture::SetUp();
        user::SetClock([this] { return now; });
        settings = window->GetFactory()->GetSettings();
        report = std::make_shared<report::ReportStore>((dir.Path() / "korvan-report.sqlite").string(),
                                                       [] { return user::Now(); });
        auto list = std::make_shared<kesto::JsonFile>(nullptr);
        list->TryInitializationWith(dir.Path() / "local-user-list.json", true);
        list->SetWritableFile(dir.Path() / "local-user-list.json");
        // A test may have given the section before.
        if (!configurationDocument.isMember("UserManager")) {
            configurationDocument["UserManager"] = Json::objectValue;
        }
        userManager = std::make_shared<user::UserManager>(
            nullptr, list, nullptr, report, [status = globalStatus] { status->RequestRefresh(); },
            settings->GetSettingsRepository(),
            std::make_shared<settings::configuration::UserManager>(configurationDocument, "", "UserManager"),
            mainloop);
        userManager->Initialize(nullptr);
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, false, false);
        userManager->SetLoginService(loginService);
        report->SetUserSources(loginService, userManager);
        SetSetting<int>("OperatorAccess", 1);
        head = CreateHead();

        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.settings = settings;
        members.configurations = configurations;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = CreateHeadController();
        members.audittrailWriter = report;
        members.reportStore = report;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
        components->SetAppController(controller);
        ComponentsBuilt();
    }
    void TearDown() override
    {
        controller.reset();
        components.reset();
        Settle();
        userManager.reset();
        report.reset();
        user::SetClock(nullptr);
        MixinUiFixture::TearDown();
    }

    template <class T>
    void SetSetting(const std::string& key, T value)
    {
        settings->GetSettingsRepository()->GetSettings().SetValue<T>(key, value);
    }
    std::string State() const { return controller->GetCurrentState()->GetName(); }
    std::string Domain() const { return controller->GetCurrentDomainName(); }
    std::string Svg(const std::string& screen) { return repository->GetScreen(screen)->GetFinalSVGData(); }
    // A touch on a screen, through its touch map.
    void Touch(const std::string& screen, int x, int y)
    {
        repository->GetScreen(screen)->Callback({x, y});
        Settle();
    }
    // The two buttons of the dialog builders.
    void Right() { Touch("DialogScreen", 238, 184); }
    void Left() { Touch("DialogScreen", 82, 184); }
    // Text as the window delivers it, then the Return key.
    void Type(const std::string& text)
    {
        for (char c : text) {
            window->KeyTextEntered.Emit(std::string(1, c));
        }
        window->KeyTextEntered.Emit("\r");
        AfterHashes();
    }
    // Settles once a password hash made off the main loop has come back (a
    // generous limit: Argon2 is slow under the sanitizers). Keys reach their
    // state through the loop, so the loop runs first to let a hash start.
    static void AfterHashes()
    {
        Settle();
        EXPECT_TRUE(kesto::testing::RunUntil([] { return user::HashesUnderWay() == 0; }, std::chrono::seconds(60)))
            << "a password hash did not come back within a minute";
        Settle();
    }
    void Advance(std::chrono::milliseconds time)
    {
        mainloop->Advance(time);
        Settle();
    }
    // Rows of the audit trail file, read with SQLite itself: "category|message".
    std::vector<std::string> AuditRows()
    {
        std::vector<std::string> rows;
        sqlite3* db = nullptr;
        const std::string path = (dir.Path() / "korvan-report.sqlite").string();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db, "SELECT category, message FROM audittrail ORDER BY id", -1, &statement, nullptr);
            while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
                rows.push_back(std::to_string(sqlite3_column_int(statement, 0)) + "|" +
                               reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db);
        return rows;
    }
    // "user type|first name|last name|unique name" of each row with this message, in order.
    std::vector<std::string> UsersOfRows(const std::string& message)
    {
        std::vector<std::string> users;
        sqlite3* db = nullptr;
        const std::string path = (dir.Path() / "korvan-report.sqlite").string();
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            sqlite3_prepare_v2(db,
                               "SELECT user_type, user_first, user_last, unique_name FROM audittrail "
                               "WHERE message = ? ORDER BY id",
                               -1, &statement, nullptr);
            sqlite3_bind_text(statement, 1, message.c_str(), -1, SQLITE_TRANSIENT);
            while (statement != nullptr && sqlite3_step(statement) == SQLITE_ROW) {
                std::string user = std::to_string(sqlite3_column_int(statement, 0));
                for (int column = 1; column < 4; ++column) {
                    const auto* text = sqlite3_column_text(statement, column);
                    user += "|" + std::string(text != nullptr ? reinterpret_cast<const char*>(text) : "");
                }
                users.push_back(user);
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close_v2(db);
        return users;
    }
    int CountRows(const std::string& row)
    {
        int count = 0;
        for (const auto& r : AuditRows()) {
            count += r == row ? 1 : 0;
        }
        return count;
    }

    kesto::testing::LogCapture log;
    kesto::DateTime now = 1'700'000'000;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<kesto::JsonFile> configurationFile = std::make_shared<kesto::JsonFile>(nullptr);
    std::shared_ptr<settings::Configurations> configurations =
        std::make_shared<settings::Configurations>(configurationFile);
    Json::Value configurationDocument;
    std::shared_ptr<report::ReportStore> report;
    std::shared_ptr<kesto::InactivityTimer> timer =
        std::make_shared<kesto::InactivityTimer>(mainloop, [loop = mainloop.get()]() { return loop->Now(); });
    std::shared_ptr<FakePowerManager> powerManager = std::make_shared<FakePowerManager>();
    std::shared_ptr<user::LoginService> loginService = std::make_shared<user::LoginService>();
    std::shared_ptr<GlobalStatus> globalStatus = std::make_shared<GlobalStatus>();
    std::shared_ptr<user::UserManager> userManager;
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<AppController> controller;
    std::shared_ptr<FakeHeadController> head;

    // The head controller of the components: the fake head unless a test brings its own.
    virtual std::shared_ptr<gas::ISimpleHeadController> CreateHeadController() { return head; }
    virtual void ComponentsBuilt() {}

    // A powered head, so the states skip the head initialisation.
    virtual std::shared_ptr<FakeHeadController> CreateHead()
    {
        auto powered = std::make_shared<FakeHeadController>();
        powered->power->state = SimpleHeadPowerStateId::Ready;
        return powered;
    }
};

}  // namespace korvan::core::testing
