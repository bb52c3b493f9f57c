#include <memory>

#include "kesto-power/StatusLedController.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManagementMode.h"
#include "korvan-logic/user/UserManager.h"
#include "local_ui/ScreenFixture.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// The information screen refreshes itself every second; a backup dialog pushed
// over it must stay on the display and keep its buttons.
class InstrumentInfoWindowTest : public local_ui::testing::ScreenFixture {
protected:
    void SetUp() override
    {
        ScreenFixture::SetUp();
        AppComponents::Members members;
        members.mainloop = clock;
        members.settings = settings;
        members.deviceManager = std::make_shared<DeviceManager>(nullptr);
        members.loginService = std::make_shared<user::LoginService>();
        members.userManager = userManager;
        members.inactivityTimer = inactivityTimer;
        members.globalStatus = std::make_shared<GlobalStatus>();
        members.statusLedController = std::make_shared<kesto::StatusLedController>(nullptr);
        members.screen = screen;
        members.svgScreenRepository = repository;
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
    }
    void TearDown() override
    {
        controller.reset();
        local_ui::testing::Pump();
        ScreenFixture::TearDown();
    }

    // The states' timers, the information screen's refresh among them, on virtual time.
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> clock =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<AppComponents> components;
    std::shared_ptr<AppController> controller;
};

TEST_F(InstrumentInfoWindowTest, BackupDialogOverTheInformationKeepsTheDisplayAndItsButtons)
{
    controller->ChangeToDomainMenuScreen();
    local_ui::testing::Pump();
    dynamic_cast<StateDomainMenuScreen&>(controller->GetCurrentDomain()).ChangeToStateInstrumentInfo();
    local_ui::testing::Pump();
    ASSERT_EQ(controller->GetCurrentState()->GetName(), "InstrumentInfo");

    controller->OnExternalMemoryPlugged(true);
    local_ui::testing::Pump();
    ASSERT_EQ(controller->GetCurrentDomainName(), "DumpDialog");
    // Several refresh periods pass under the dialog.
    clock->Advance(2500ms);
    local_ui::testing::Pump();
    local_ui::testing::SaveScreenshot(*window, "BackupDialogOverInformation");

    // "NO", the dialog's left button: only reachable while the dialog is shown.
    local_ui::testing::Click(82, 26 + 184);
    local_ui::testing::Pump();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    EXPECT_EQ(controller->GetCurrentState()->GetName(), "InstrumentInfo");
}

// The instrument's own LOGOUT ends whichever login the status bar names, also
// a browser's that was never ended: nobody else could log in until a restart.
TEST_F(InstrumentInfoWindowTest, TheMenusLogoutEndsABrowsersLogin)
{
    const auto loginService = components->GetLoginService();
    userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, false, false);
    userManager->SetLoginService(loginService);
    userManager->AddUser("sa", "sa-pass", kesto::UserType::kSysAdmin);
    user::SessionId web = 0;
    ASSERT_EQ(userManager->OpenLoginSession(&web, "sa"), kesto::kNoError);
    ASSERT_EQ(userManager->LogIn(web, "sa-pass"), kesto::kNoError);
    ASSERT_EQ(loginService->GetSessionId(), web);
    controller->ChangeToDomainMenuScreen();
    local_ui::testing::Pump();
    ASSERT_EQ(controller->GetCurrentState()->GetName(), "MenuScreen");
    EXPECT_EQ(controller->GetLoginReadyState(), 2);
    // An administrator does not sample: the first slot says so rather than stay empty.
    const std::string menu = repository->GetScreen("MenuScreen")->GetFinalSVGData();
    const auto shown = [&menu](const std::string& layer) {
        const auto at = menu.find("id=\"" + layer + "\"");
        return at != std::string::npos &&
               menu.substr(at, menu.find('>', at) - at).find("display:inline") != std::string::npos;
    };
    EXPECT_TRUE(shown("$[NoSampling]"));
    EXPECT_FALSE(shown("$[SamplingAllowed]"));
    local_ui::testing::SaveScreenshot(*window, "MenuScreen-administrator");

    // The LOGOUT button of the main menu.
    repository->GetScreen("MenuScreen")->Callback({238, 106});
    local_ui::testing::Pump();
    EXPECT_FALSE(userManager->IsLoggedIn(web));
    EXPECT_EQ(loginService->GetSessionId(), 0U);
    EXPECT_NE(controller->GetCurrentDomainName(), "MenuScreen");
}

}  // namespace
}  // namespace korvan::core::testing
