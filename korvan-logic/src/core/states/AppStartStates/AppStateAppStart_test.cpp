#include <gmock/gmock.h>

#include "../../CoreTestSupport.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core::testing {
namespace {

using Mode = user::UserManagementMode;

class AppStartTest : public CoreTest {};

// Every way to a run's START leads through the application start (a result's
// OK, the menu's sampling entry, a login's end, the start-up, the seal): it
// decides by the login of the moment.
TEST_F(AppStartTest, DecidesOnceWhereTheInstrumentGoes)
{
    struct Row {
        const char* name;
        bool powerEnable;
        Mode mode;
        int operatorAccess;
        std::optional<kesto::UserType> loggedIn;
        const char* domain;
    };
    const Row rows[] = {
        {"power-enable low", false, Mode::kUserless, 0, std::nullopt, "PowerOff"},
        {"power-enable low beats an operator", false, Mode::kUserManagementEnabled, 1, kesto::UserType::kOperator,
         "PowerOff"},
        {"userless", true, Mode::kUserless, 1, std::nullopt, "SamplingPrepare"},
        {"no operator login needed", true, Mode::kUserManagementEnabled, 0, std::nullopt, "SamplingPrepare"},
        {"nobody logged in", true, Mode::kUserManagementEnabled, 1, std::nullopt, "Login"},
        {"operator", true, Mode::kUserManagementEnabled, 1, kesto::UserType::kOperator, "SamplingPrepare"},
        {"service engineer", true, Mode::kUserManagementEnabled, 1, kesto::UserType::kServiceEngineer,
         "SamplingPrepare"},
        // A login whose user runs nothing goes where its menu goes, whether
        // or not operators log in: never to the run's preparation, nor to a
        // login screen that no login can pass while it holds the instrument.
        {"user administrator", true, Mode::kUserManagementEnabled, 1, kesto::UserType::kUserAdmin, "MenuScreen"},
        {"system administrator", true, Mode::kUserManagementEnabled, 1, kesto::UserType::kSysAdmin, "MenuScreen"},
        {"user administrator, no operator login", true, Mode::kUserManagementEnabled, 0, kesto::UserType::kUserAdmin,
         "MenuScreen"},
        {"system administrator, no operator login", true, Mode::kUserManagementEnabled, 0, kesto::UserType::kSysAdmin,
         "MenuScreen"},
        {"service engineer, no operator login", true, Mode::kUserManagementEnabled, 0,
         kesto::UserType::kServiceEngineer, "SamplingPrepare"},
    };
    userManager->SetLoginService(loginService);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        MakeController();
        powerManager->powerEnableHigh = row.powerEnable;
        userManager->SetUserManagementMode(row.mode, false, false);
        settings->GetSettingsRepository()->GetSettings().SetValue<int>("OperatorAccess", row.operatorAccess);
        if (const auto registered = loginService->GetSessionId(); registered != 0) {
            userManager->LogOut(registered);
        }
        if (row.loggedIn) {
            const std::string name = "user" + std::to_string(static_cast<int>(*row.loggedIn));
            userManager->AddUser(name, "pass-" + name, *row.loggedIn);
            user::SessionId session = 0;
            // Operators log in at the instrument, administrators through the web.
            if (userManager->OpenLoginSessionWithUsername(&session, name) != kesto::kNoError) {
                ASSERT_EQ(userManager->OpenLoginSession(&session, name), kesto::kNoError);
            }
            ASSERT_EQ(userManager->LogIn(session, "pass-" + name), kesto::kNoError);
        }

        controller->ChangeToDomainAppStart();
        Run();
        EXPECT_EQ(controller->GetCurrentDomainName(), row.domain);
    }
}

}  // namespace
}  // namespace korvan::core::testing
