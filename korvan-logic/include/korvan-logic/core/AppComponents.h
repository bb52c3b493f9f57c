#pragma once

#include <memory>

namespace kesto {
class IMainloop;
class InactivityTimer;
class IPowerManager;
}  // namespace kesto

namespace korvan {
class DeviceManager;
class Settings;
namespace gas {
class ISimpleHeadController;
}
namespace local_ui {
class MainWindow;
class Screen;
class SvgScreenRepository;
}  // namespace local_ui
namespace report {
class IAudittrailWriter;
}
namespace settings {
class Configurations;
}
namespace user {
class LoginService;
class UserManager;
}  // namespace user
}  // namespace korvan

namespace korvan::core {

class AppController;

// Registry of the shared components handed to the controller, the domains, the
// states and the web work. A plain holder: getters return a new shared owner of
// a member, an empty member stays empty.
//
// Stand-in until the composition root is built: it holds only the components
// the state machine reaches so far, filled from one record, and the audit-trail
// writer in place of the report store.
class AppComponents {
public:
    struct Members {
        std::shared_ptr<kesto::IMainloop> mainloop;
        std::shared_ptr<settings::Configurations> configurations;
        std::shared_ptr<local_ui::MainWindow> mainWindow;
        std::shared_ptr<DeviceManager> deviceManager;
        std::shared_ptr<kesto::IPowerManager> powerManager;
        std::shared_ptr<user::LoginService> loginService;
        std::shared_ptr<user::UserManager> userManager;
        std::shared_ptr<gas::ISimpleHeadController> simpleHeadController;
        std::shared_ptr<report::IAudittrailWriter> audittrailWriter;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<kesto::InactivityTimer> inactivityTimer;
        std::shared_ptr<local_ui::Screen> screen;
        std::shared_ptr<local_ui::SvgScreenRepository> svgScreenRepository;
    };

    explicit AppComponents(Members members);
    ~AppComponents();
    AppComponents(const AppComponents&) = delete;
    AppComponents& operator=(const AppComponents&) = delete;

    // Called once, right after the controller is made.
    void SetAppController(std::shared_ptr<AppController> controller);

    std::shared_ptr<kesto::IMainloop> GetMainloop() const { return members_.mainloop; }
    std::shared_ptr<settings::Configurations> GetConfigurations() const { return members_.configurations; }
    std::shared_ptr<local_ui::MainWindow> GetMainWindow() const { return members_.mainWindow; }
    std::shared_ptr<DeviceManager> GetDeviceManager() const { return members_.deviceManager; }
    std::shared_ptr<kesto::IPowerManager> GetPowerManager() const { return members_.powerManager; }
    std::shared_ptr<user::LoginService> GetLoginService() const { return members_.loginService; }
    std::shared_ptr<user::UserManager> GetUserManager() const { return members_.userManager; }
    std::shared_ptr<gas::ISimpleHeadController> GetSimpleHeadController() const
    {
        return members_.simpleHeadController;
    }
    std::shared_ptr<report::IAudittrailWriter> GetAudittrailWriter() const { return members_.audittrailWriter; }
    std::shared_ptr<Settings> GetSettings() const { return members_.settings; }
    std::shared_ptr<kesto::InactivityTimer> GetInactivityTimer() const { return members_.inactivityTimer; }
    std::shared_ptr<local_ui::Screen> GetScreen() const { return members_.screen; }
    std::shared_ptr<local_ui::SvgScreenRepository> GetSvgScreenRepository() const
    {
        return members_.svgScreenRepository;
    }
    std::shared_ptr<AppController> GetAppController() const { return appController_; }

private:
    Members members_;
    std::shared_ptr<AppController> appController_;
};

}  // namespace korvan::core
