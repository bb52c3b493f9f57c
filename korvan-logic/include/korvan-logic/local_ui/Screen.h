#pragma once

#include <memory>

#include "korvan-logic/local_ui/ScreenFrame.h"

namespace korvan::local_ui {

class SvgScreenRepository;

// The one screen widget of the main window: the frame plus the screen builders.
// The builders themselves are not here yet; this holds what the frame's users need.
class Screen : public ScreenFrame {
public:
    Screen(std::shared_ptr<Settings> settings, std::shared_ptr<kesto::StatusLedController> statusLed,
           std::shared_ptr<IFileLocator> locator, std::shared_ptr<user::UserManager> userManager,
           std::shared_ptr<kesto::InactivityTimer> inactivityTimer);

    // Called once by the composition root: keeps the repository, sets frame
    // state 1 and shows "EmptyScreen".
    void SetSvgScreenRepository(std::shared_ptr<SvgScreenRepository> repository);
    void ShowEmptyScreen();

private:
    std::shared_ptr<SvgScreenRepository> repository_;
};

}  // namespace korvan::local_ui
