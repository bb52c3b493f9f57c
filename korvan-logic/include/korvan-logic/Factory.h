#pragma once

#include <memory>

#include "kesto-utils/GlibMainloop.h"

namespace kesto {
class InactivityTimer;
class JsonFile;
}  // namespace kesto

namespace korvan {

class IFileLocator;
class Settings;
namespace local_ui {
class MainWindow;
class Screen;
class SvgScreenRepository;
}  // namespace local_ui
namespace user {
class UserManager;
}

// Composition root, reduced to what the window and its screens need until the
// full wiring of the application is built: settings, user manager, inactivity
// timer, the screen and its repository.
class Factory {
public:
    Factory(std::shared_ptr<kesto::glib::Mainloop> mainloop, std::shared_ptr<local_ui::MainWindow> window,
            std::shared_ptr<IFileLocator> locator);
    ~Factory();

    // Hands the screen its repository (which shows "EmptyScreen") and applies
    // the language setting to the process.
    void Init();
    std::shared_ptr<local_ui::Screen> GetScreen() const { return screen_; }
    std::shared_ptr<local_ui::SvgScreenRepository> GetSvgScreenRepository() const { return repository_; }
    std::shared_ptr<Settings> GetSettings() const { return settings_; }
    std::shared_ptr<user::UserManager> GetUserManager() const { return userManager_; }

private:
    std::shared_ptr<kesto::glib::Mainloop> mainloop_;
    std::weak_ptr<local_ui::MainWindow> window_;
    std::shared_ptr<IFileLocator> locator_;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<local_ui::Screen> screen_;
    std::shared_ptr<local_ui::SvgScreenRepository> repository_;
};

}  // namespace korvan
