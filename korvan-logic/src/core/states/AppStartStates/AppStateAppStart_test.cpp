#include <gmock/gmock.h>

#include "../../CoreTestSupport.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core::testing {
namespace {

using Mode = user::UserManagementMode;

class AppStartTest : public CoreTest {};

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
        {"user administrator", true, Mode::kUserManagementEnabled, 1, kesto::UserType::kUserAdmin, "Login"},
        {"system administrator", true, Mode::kUserManagementEnabled, 1, kesto::UserType::kSysAdmin, "Login"},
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
