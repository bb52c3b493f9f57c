#include "korvan-logic/local_ui/Screen.h"

#include "korvan-logic/local_ui/SvgScreenRepository.h"

namespace korvan::local_ui {

Screen::Screen(std::shared_ptr<Settings> settings, std::shared_ptr<kesto::StatusLedController> statusLed,
               std::shared_ptr<IFileLocator> locator, std::shared_ptr<user::UserManager> userManager,
               std::shared_ptr<kesto::InactivityTimer> inactivityTimer) :
    ScreenFrame(std::move(settings), std::move(statusLed), std::move(locator), std::move(userManager),
                std::move(inactivityTimer))
{
}

void Screen::SetSvgScreenRepository(std::shared_ptr<SvgScreenRepository> repository)
{
    repository_ = std::move(repository);
    SetFrameState(1);
    ShowEmptyScreen();
}

void Screen::ShowEmptyScreen()
{
    repository_->GetScreen("EmptyScreen")->Show();
}

}  // namespace korvan::local_ui
