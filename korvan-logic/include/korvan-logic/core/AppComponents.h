/*
 * Keeps one shared owner of each long-lived component, so that code needing several of them takes
 * a single registry instead of a long parameter list. The record passed in or assembled at
 * construction ends up in one private field, and the inline getters copy pointers out of it. Two
 * parts come later through setters: the controller, whose own constructor already takes this
 * registry, and the head commands, which exist only once the head link is built. Until its setter
 * has run, the matching getter returns null, so the start-up order matters to whoever asks early.
 */
#pragma once

#include <memory>

namespace kesto {
// Forward declarations are enough here, because a shared_ptr may be declared, copied and released
// while its class is incomplete. Code that calls a method through one of these pointers has to
// include that component's own header.
class IMainloop;
class InactivityTimer;
class IPowerManager;
class IReportWriter;
class StatusLedController;
class WifiInterface;
}  // namespace kesto

namespace korvan {
class AnemometerController;
class AnemometerManager;
class Archiver;
class Buzzer;
class ClockMonitor;
class ComponentsInfo;
class DeviceManager;
class FileRepository;
class FlashMonitor;
class ISamplingArchive;
class SelfTest;
class Settings;
class SimulatorManager;
class VersionInfo;
namespace gas {
class AdjustmentProcedure;
class CalibrationProcedure;
// The head has two separate interfaces with different arrival times: the controller comes with the
// record at construction, the commands through SetSimpleHeadCommands. A non-null controller
// therefore says nothing about whether the commands are there yet.
class ISimpleHeadCommands;
class ISimpleHeadController;
}  // namespace gas
namespace local_ui {
class MainWindow;
class Screen;
class SvgScreenRepository;
}  // namespace local_ui
namespace report {
class IAudittrailWriter;
class IReportStore;
}  // namespace report
namespace settings {
class Configurations;
class DeviceKeys;
}  // namespace settings
namespace user {
class LoginService;
class UserManager;
}  // namespace user
namespace util {
class IDevicePowerState;
}
}  // namespace korvan

namespace korvan::core {

// Declared rather than included: the controller's header in turn only declares AppComponents, so
// neither header needs the other.
class AppController;
class GlobalStatus;

// Registry of the shared components handed to the controller, the domains, the
// states and the web work. A plain holder: each getter returns a new shared
// owner of a member, an empty member stays empty. Main loop only.
//
// The composition root fills it through the constructor that takes the
// components in their fixed order; tests fill only what they need through the
// Members record. The audit-trail writer is the report store under its audit
// view, unless a test gives a writer of its own.
class AppComponents {
public:
    // Each field starts as a null pointer, so a default-made record with only some fields assigned
    // is valid. The fields up to wifiInterface stand in the same order as the parameters of the
    // long constructor; keep both in step when adding a component. A new field in the middle also
    // shifts the values of any initializer list that goes by position.
    struct Members {
        std::shared_ptr<kesto::IMainloop> mainloop;
        std::shared_ptr<settings::Configurations> configurations;
        // The controller's constructor takes the main window and the device manager as arguments
        // of their own beside the registry, so filling these fields alone does not supply them
        // there.
        std::shared_ptr<local_ui::MainWindow> mainWindow;
        std::shared_ptr<DeviceManager> deviceManager;
        std::shared_ptr<kesto::IPowerManager> powerManager;
        std::shared_ptr<util::IDevicePowerState> devicePowerState;
        std::shared_ptr<SelfTest> selfTest;
        std::shared_ptr<kesto::StatusLedController> statusLedController;
        std::shared_ptr<user::LoginService> loginService;
        std::shared_ptr<user::UserManager> userManager;
        std::shared_ptr<gas::ISimpleHeadController> simpleHeadController;
        // Also the source of the audit writer when audittrailWriter is empty. With both given,
        // GetAudittrailWriter returns the separate writer while GetReportStore still returns this
        // store.
        std::shared_ptr<report::IReportStore> reportStore;
        std::shared_ptr<ISamplingArchive> samplingArchive;
        std::shared_ptr<Settings> settings;
        std::shared_ptr<VersionInfo> versionInfo;
        std::shared_ptr<ComponentsInfo> componentsInfo;
        std::shared_ptr<Archiver> archiver;
        std::shared_ptr<kesto::InactivityTimer> inactivityTimer;
        std::shared_ptr<local_ui::Screen> screen;
        std::shared_ptr<settings::DeviceKeys> deviceKeys;
        // ClockMonitor starts with a last logged time of 0 and gets the real one through its Init.
        // A Check made before that compares the clock with 0 and so cannot notice one that went
        // back.
        std::shared_ptr<ClockMonitor> clockMonitor;
        std::shared_ptr<FlashMonitor> flashMonitor;
        std::shared_ptr<GlobalStatus> globalStatus;
        std::shared_ptr<Buzzer> buzzer;
        std::shared_ptr<AnemometerController> anemometerController;
        std::shared_ptr<AnemometerManager> anemometerManager;
        std::shared_ptr<FileRepository> fileRepository;
        std::shared_ptr<local_ui::SvgScreenRepository> svgScreenRepository;
        std::shared_ptr<SimulatorManager> simulatorManager;
        std::shared_ptr<gas::AdjustmentProcedure> adjustmentProcedure;
        std::shared_ptr<gas::CalibrationProcedure> calibrationProcedure;
        std::shared_ptr<kesto::WifiInterface> wifiInterface;
        // Derived from the report store when empty.
        std::shared_ptr<report::IAudittrailWriter> audittrailWriter;
    };

    // The composition root's form. As its last step it fills the system clock's
    // time-zone cache, so that later requests for the zone list start no process.
    AppComponents(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<settings::Configurations> configurations,
                  std::shared_ptr<local_ui::MainWindow> mainWindow, std::shared_ptr<DeviceManager> deviceManager,
                  std::shared_ptr<kesto::IPowerManager> powerManager,
                  std::shared_ptr<util::IDevicePowerState> devicePowerState, std::shared_ptr<SelfTest> selfTest,
                  std::shared_ptr<kesto::StatusLedController> statusLedController,
                  std::shared_ptr<user::LoginService> loginService, std::shared_ptr<user::UserManager> userManager,
                  std::shared_ptr<gas::ISimpleHeadController> simpleHeadController,
                  std::shared_ptr<report::IReportStore> reportStore,
                  std::shared_ptr<ISamplingArchive> samplingArchive, std::shared_ptr<Settings> settings,
                  std::shared_ptr<VersionInfo> versionInfo, std::shared_ptr<ComponentsInfo> componentsInfo,
                  std::shared_ptr<Archiver> archiver, std::shared_ptr<kesto::InactivityTimer> inactivityTimer,
                  std::shared_ptr<local_ui::Screen> screen, std::shared_ptr<settings::DeviceKeys> deviceKeys,
                  std::shared_ptr<ClockMonitor> clockMonitor, std::shared_ptr<FlashMonitor> flashMonitor,
                  std::shared_ptr<GlobalStatus> globalStatus, std::shared_ptr<Buzzer> buzzer,
                  std::shared_ptr<AnemometerController> anemometerController,
                  std::shared_ptr<AnemometerManager> anemometerManager,
                  std::shared_ptr<FileRepository> fileRepository,
                  std::shared_ptr<local_ui::SvgScreenRepository> svgScreenRepository,
                  std::shared_ptr<SimulatorManager> simulatorManager,
                  std::shared_ptr<gas::AdjustmentProcedure> adjustmentProcedure,
                  std::shared_ptr<gas::CalibrationProcedure> calibrationProcedure,
                  const std::shared_ptr<kesto::WifiInterface>& wifiInterface);
    // Tests: only the members given; the time-zone cache is left alone.
    explicit AppComponents(Members members);
    // Once the body has run, the fields let go in reverse order of declaration:
    // simpleHeadCommands_ first, then appController_, then the record from audittrailWriter back
    // to mainloop. A component is destroyed at that point only if nobody else still owns it.
    ~AppComponents();
    // A copy made before the setters ran would never receive the controller or the head commands.
    // Deleting the copy operations also leaves the class without implicit moves, so the registry
    // is passed on by pointer.
    AppComponents(const AppComponents&) = delete;
    AppComponents& operator=(const AppComponents&) = delete;

    // Called once, right after the controller is made.
    void SetAppController(std::shared_ptr<AppController> controller);
    // Called once, when the head link (real or simulated) is built.
    void SetSimpleHeadCommands(std::shared_ptr<gas::ISimpleHeadCommands> commands);

    // The const on these getters covers the registry's pointer, not the component: a caller with a
    // const registry still gets a component it can change.
    std::shared_ptr<kesto::IMainloop> GetMainloop() const { return members_.mainloop; }
    std::shared_ptr<settings::Configurations> GetConfigurations() const { return members_.configurations; }
    std::shared_ptr<local_ui::MainWindow> GetMainWindow() const { return members_.mainWindow; }
    std::shared_ptr<DeviceManager> GetDeviceManager() const { return members_.deviceManager; }
    std::shared_ptr<kesto::IPowerManager> GetPowerManager() const { return members_.powerManager; }
    std::shared_ptr<util::IDevicePowerState> GetDevicePowerState() const { return members_.devicePowerState; }
    std::shared_ptr<SelfTest> GetSelfTest() const { return members_.selfTest; }
    std::shared_ptr<kesto::StatusLedController> GetStatusLedController() const
    {
        return members_.statusLedController;
    }
    std::shared_ptr<user::LoginService> GetLoginService() const { return members_.loginService; }
    std::shared_ptr<user::UserManager> GetUserManager() const { return members_.userManager; }
    std::shared_ptr<gas::ISimpleHeadController> GetSimpleHeadController() const
    {
        return members_.simpleHeadController;
    }
    std::shared_ptr<report::IReportStore> GetReportStore() const { return members_.reportStore; }
    // Not inline like its neighbours: no field has this type, and converting a component's pointer
    // to another interface needs complete class definitions, which this header does not have.
    std::shared_ptr<kesto::IReportWriter> GetReportWriter() const;
    // Nothing is derived on this call; the field has to be settled during construction.
    std::shared_ptr<report::IAudittrailWriter> GetAudittrailWriter() const { return members_.audittrailWriter; }
    std::shared_ptr<ISamplingArchive> GetSamplingArchive() const { return members_.samplingArchive; }
    std::shared_ptr<Settings> GetSettings() const { return members_.settings; }
    std::shared_ptr<VersionInfo> GetVersionInfo() const { return members_.versionInfo; }
    std::shared_ptr<ComponentsInfo> GetComponentsInfo() const { return members_.componentsInfo; }
    std::shared_ptr<Archiver> GetArchiver() const { return members_.archiver; }
    std::shared_ptr<kesto::InactivityTimer> GetInactivityTimer() const { return members_.inactivityTimer; }
    std::shared_ptr<local_ui::Screen> GetScreen() const { return members_.screen; }
    std::shared_ptr<settings::DeviceKeys> GetDeviceKeys() const { return members_.deviceKeys; }
    std::shared_ptr<ClockMonitor> GetClockMonitor() const { return members_.clockMonitor; }
    std::shared_ptr<FlashMonitor> GetFlashMonitor() const { return members_.flashMonitor; }
    std::shared_ptr<GlobalStatus> GetGlobalStatus() const { return members_.globalStatus; }
    // Null while the controller's constructor runs, since SetAppController can only follow it.
    // Code reached from that constructor must not count on this getter.
    std::shared_ptr<AppController> GetAppController() const { return appController_; }
    std::shared_ptr<Buzzer> GetBuzzer() const { return members_.buzzer; }
    std::shared_ptr<AnemometerController> GetAnemometerController() const { return members_.anemometerController; }
    std::shared_ptr<AnemometerManager> GetAnemometerManager() const { return members_.anemometerManager; }
    std::shared_ptr<FileRepository> GetFileRepository() const { return members_.fileRepository; }
    std::shared_ptr<local_ui::SvgScreenRepository> GetSvgScreenRepository() const
    {
        return members_.svgScreenRepository;
    }
    std::shared_ptr<SimulatorManager> GetSimulatorManager() const { return members_.simulatorManager; }
    std::shared_ptr<gas::AdjustmentProcedure> GetAdjustmentProcedure() const { return members_.adjustmentProcedure; }
    std::shared_ptr<gas::CalibrationProcedure> GetCalibrationProcedure() const
    {
        return members_.calibrationProcedure;
    }
    // The result is a snapshot: a caller that stored a null pointer before SetSimpleHeadCommands
    // keeps null and has to ask again afterwards.
    std::shared_ptr<gas::ISimpleHeadCommands> GetSimpleHeadCommands() const { return simpleHeadCommands_; }
    std::shared_ptr<kesto::WifiInterface> GetWifiInterface() const { return members_.wifiInterface; }

private:
    // The class declares no setter for the record, so a component left out at construction has no
    // way in later, unlike the two fields below.
    Members members_;
    // Outside Members because of the order of creation: registry first, then the controller made
    // with it, then SetAppController.
    std::shared_ptr<AppController> appController_;
    // Declared last and so released first, while the record, the head controller included, is
    // still owned here. Moving it above members_ would turn that order round.
    std::shared_ptr<gas::ISimpleHeadCommands> simpleHeadCommands_;
};

}  // namespace korvan::core
