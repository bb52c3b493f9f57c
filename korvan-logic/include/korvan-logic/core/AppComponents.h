#pragma once

#include <memory>

namespace kesto {
class IMainloop;
class InactivityTimer;
class IPowerManager;
class StatusLedController;
}  // namespace kesto

namespace korvan {
class AnemometerController;
class Buzzer;
class ComponentsInfo;
class DeviceManager;
class Settings;
class VersionInfo;
namespace gas {
class AdjustmentProcedure;
class CalibrationProcedure;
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
class GlobalStatus;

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
        std::shared_ptr<GlobalStatus> globalStatus;
        std::shared_ptr<kesto::StatusLedController> statusLedController;
        std::shared_ptr<Buzzer> buzzer;
        std::shared_ptr<AnemometerController> anemometerController;
        std::shared_ptr<ComponentsInfo> componentsInfo;
        std::shared_ptr<VersionInfo> versionInfo;
        std::shared_ptr<gas::AdjustmentProcedure> adjustmentProcedure;
        std::shared_ptr<gas::CalibrationProcedure> calibrationProcedure;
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
    std::shared_ptr<GlobalStatus> GetGlobalStatus() const { return members_.globalStatus; }
    std::shared_ptr<kesto::StatusLedController> GetStatusLedController() const
    {
        return members_.statusLedController;
    }
    std::shared_ptr<Buzzer> GetBuzzer() const { return members_.buzzer; }
    std::shared_ptr<AnemometerController> GetAnemometerController() const { return members_.anemometerController; }
    std::shared_ptr<ComponentsInfo> GetComponentsInfo() const { return members_.componentsInfo; }
    std::shared_ptr<VersionInfo> GetVersionInfo() const { return members_.versionInfo; }
    std::shared_ptr<gas::AdjustmentProcedure> GetAdjustmentProcedure() const { return members_.adjustmentProcedure; }
    std::shared_ptr<gas::CalibrationProcedure> GetCalibrationProcedure() const
    {
        return members_.calibrationProcedure;
    }
    std::shared_ptr<AppController> GetAppController() const { return appController_; }

private:
    Members members_;
    std::shared_ptr<AppController> appController_;
};

}  // namespace korvan::core
