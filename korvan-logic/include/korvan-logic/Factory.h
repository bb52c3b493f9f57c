#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <sigc++/trackable.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "korvan-logic/MachineTypeDetector.h"

namespace kesto {
class ICommandRunner;
class AtexGPIOController;
class BatteryController;
class BatteryHealthMonitor;
class CachedLed;
class ChargeEstimator;
class Debouncer;
class FileSystemSync;
class IBatteryCharger;
class ICpuPowerManager;
class IGpio;
class IGpioController;
class II2C;
class InactivityTimer;
class IUsbCon;
class IUsbPd;
class PowerContext;
class PowerOnOff;
class StatusLedController;
class VoltageMonitor;
class WifiInterface;
struct WifiLogin;
namespace mesh {
class MeshService;
}
}  // namespace kesto

class DisplayController;

namespace korvan {

class AnemometerController;
class AnemometerManager;
class Application;
class Archiver;
class Buzzer;
class ClockMonitor;
class ComponentsInfo;
class DeviceManager;
class FileRepository;
class FlashMonitor;
class IFileLocator;
class PowerManagerGlue;
class SelfTest;
class Settings;
class SimulatorManager;
class VersionInfo;
namespace core {
class AppComponents;
class AppController;
class GlobalStatus;
}  // namespace core
namespace gas {
class AdjustmentProcedure;
class CalibrationProcedure;
class SimpleHeadController;
}  // namespace gas
namespace local_ui {
class MainWindow;
class Screen;
class SvgScreenRepository;
}  // namespace local_ui
namespace report {
class ReportStore;
}
namespace settings {
class Configurations;
class DeviceKeys;
}  // namespace settings
namespace user {
class LoginService;
class UserManager;
}  // namespace user
namespace web {
class WebServer;
class WebSync;
}  // namespace web

// The composition root: builds every long-lived component of the instrument,
// owns them for the life of the process and connects them. The constructor
// builds what needs no hardware decision; Init chooses real or simulated power
// hardware and sampling head, wires callbacks and observers, registers the
// self-tests, starts the web server and the application controller. Main loop
// only.
class Factory : public sigc::trackable {
public:
    // Where the instrument's hardware is reached. Tests replace the parts that
    // do not exist on their machine.
    struct Hardware {
        // GPIO lines of the instrument hardware; the process's hardware controller when empty.
        std::shared_ptr<kesto::IGpioController> gpioController;
        // The battery charger's I2C link; kesto::I2C when empty.
        std::function<std::unique_ptr<kesto::II2C>(const std::string& device, std::uint8_t address)> makeI2c;
        // The CPU frequency governor file.
        std::string cpuGovernorPath;
        // Root of /proc for the machine-type detection; the machine's own when empty.
        std::string machineRootDirectory;
    };

    static constexpr kesto::ErrorCode kErrorBatteryCharger = static_cast<kesto::ErrorCode>(-11471);
    static constexpr std::chrono::milliseconds kErrorDeliveryInterval{250};

    Factory(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<local_ui::MainWindow> mainWindow,
            const std::shared_ptr<IFileLocator>& locator);
    Factory(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<local_ui::MainWindow> mainWindow,
            const std::shared_ptr<IFileLocator>& locator, Hardware hardware);
    ~Factory();
    Factory(const Factory&) = delete;
    Factory& operator=(const Factory&) = delete;

    void Init();
    std::shared_ptr<local_ui::Screen> GetScreen() const { return screen_; }

    // Queues one error for the application controller; while one waits, others are dropped.
    void OnErrorCallback(kesto::ErrorCode code);
    // Timer function of the error queue; true keeps the timer running.
    bool DeliverPendingError();
    std::optional<kesto::ErrorCode> GetPendingError() const { return pendingError_; }

    // Settings observers.
    void UpdateNetworkSetting();
    void UpdateTimeZoneSetting();
    void UpdateDisplayBrightnessSetting();
    void UpdateMeshSetting();
    void UpdateActiveDirectorySetting();

    // The monitor of the channel, empty when there is none.
    std::shared_ptr<kesto::VoltageMonitor> GetVoltageMonitor(const std::string& name) const;
    static int GetDefaultSimulatedAdcValue(const std::string& name);

    std::shared_ptr<core::AppComponents> GetAppComponents() const { return appComponents_; }
    std::shared_ptr<core::AppController> GetAppController() const { return appController_; }
    std::shared_ptr<report::ReportStore> GetReportStore() const { return reportStore_; }
    std::shared_ptr<settings::Configurations> GetConfigurations() const { return configurations_; }
    std::shared_ptr<Settings> GetSettings() const { return settings_; }
    std::shared_ptr<user::UserManager> GetUserManager() const { return userManager_; }
    std::shared_ptr<local_ui::SvgScreenRepository> GetSvgScreenRepository() const { return svgScreenRepository_; }
    std::shared_ptr<kesto::IBatteryCharger> GetBatteryCharger() const { return batteryCharger_; }
    std::shared_ptr<kesto::CachedLed> GetCachedLed() const { return cachedLed_; }
    std::shared_ptr<kesto::IGpio> GetPowerEnableLine() const { return powerEnable_; }
    std::shared_ptr<kesto::IUsbPd> GetUsbPd() const { return usbPd_; }
    std::shared_ptr<kesto::PowerContext> GetPowerContext() const { return powerContext_; }
    std::shared_ptr<web::WebServer> GetWebServer() const { return webServer_; }
    std::shared_ptr<gas::SimpleHeadController> GetSimpleHeadController() const { return headController_; }
    std::shared_ptr<SelfTest> GetSelfTest() const { return selfTest_; }
    std::shared_ptr<Application> GetApplication() const { return application_; }
    // Whether Init ran to its end.
    bool IsStarted() const { return started_; }

private:
    // Configuration "SystemCommands": {"Simulate": true, "RecordFile": path}: commands
    // through sudo are recorded, not run (a desktop run must not touch its machine).
    void SimulatePrivilegedCommands();
    // The constructor's groups, in the order they are built.
    void BuildHardware();
    void BuildRecords();
    void BuildDevices();
    void BuildUsers();
    void BuildHead();
    void BuildArchive();
    void BuildScreens();
    void BuildStateMachine();
    void BuildWeb();
    void BuildMesh();
    // Init's groups; the power hardware and the head are set up by the functions below.
    void InitSteps();
    void StartRecords();
    void StartLocalUi();
    void ConnectErrorCallbacks();
    void StartPowerManagement();
    void ConnectDevices();
    void StartWebAndMesh();
    void SetupVoltageMonitors(bool simulate);
    // False when the battery charger cannot be reached.
    bool SetupPowerHardware(bool simulate);
    void SetupPowerEnableLine(bool simulate);
    void SetupPowerStateMachine();
    void SetupSimpleHead();
    void ConnectSettingsObservers();
    void OnNetworkValidated(std::string user, bool accepted);
    void OnTimeZoneValidated(std::string user, bool accepted);
    void OnMeshValidated(std::string user, bool accepted);
    void OnActiveDirectoryValidated(std::string user, bool accepted);
    std::shared_ptr<kesto::IGpioController> RealGpioController();

    // Held without owning it: the window owns the factory.
    std::weak_ptr<local_ui::MainWindow> mainWindow_;
    std::shared_ptr<local_ui::MainWindow> mainWindowView_;
    std::shared_ptr<Application> application_;
    std::shared_ptr<kesto::IMainloop> mainloop_;
    // Declared early so that they outlive every component writing the audit trail
    // or a JSON file, also while the factory is torn down.
    std::shared_ptr<report::ReportStore> reportStore_;
    std::shared_ptr<kesto::FileSystemSync> fileSystemSync_;
    std::shared_ptr<kesto::CachedLed> cachedLed_;
    std::shared_ptr<Buzzer> buzzer_;
    std::shared_ptr<DisplayController> displayController_;
    std::shared_ptr<core::GlobalStatus> globalStatus_;
    std::shared_ptr<ClockMonitor> clockMonitor_;
    std::shared_ptr<FlashMonitor> flashMonitor_;
    std::shared_ptr<kesto::ChargeEstimator> chargeEstimator_;
    std::shared_ptr<kesto::BatteryHealthMonitor> batteryHealthMonitor_;
    std::shared_ptr<kesto::BatteryController> batteryController_;
    std::shared_ptr<kesto::PowerOnOff> powerOnOff_;
    std::shared_ptr<kesto::StatusLedController> statusLedController_;
    std::shared_ptr<AnemometerController> anemometerController_;
    std::shared_ptr<IFileLocator> locator_;
    std::shared_ptr<FileRepository> fileRepository_;
    std::shared_ptr<settings::Configurations> configurations_;
    std::shared_ptr<VersionInfo> versionInfo_;
    std::shared_ptr<settings::DeviceKeys> deviceKeys_;
    std::shared_ptr<ComponentsInfo> componentsInfo_;
    std::shared_ptr<AnemometerManager> anemometerManager_;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    std::shared_ptr<Settings> settings_;
    std::shared_ptr<DeviceManager> deviceManager_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<user::LoginService> loginService_;
    std::shared_ptr<PowerManagerGlue> powerManagerGlue_;
    std::shared_ptr<gas::SimpleHeadController> headController_;
    std::shared_ptr<Archiver> archiver_;
    std::shared_ptr<SelfTest> selfTest_;
    std::map<std::string, std::shared_ptr<kesto::VoltageMonitor>> voltageMonitors_;
    std::shared_ptr<kesto::IUsbPd> usbPd_;
    std::shared_ptr<kesto::IUsbCon> usbCon_;
    std::shared_ptr<local_ui::Screen> screen_;
    std::shared_ptr<local_ui::SvgScreenRepository> svgScreenRepository_;
    std::shared_ptr<SimulatorManager> simulatorManager_;
    std::shared_ptr<gas::AdjustmentProcedure> adjustmentProcedure_;
    std::shared_ptr<gas::CalibrationProcedure> calibrationProcedure_;
    std::shared_ptr<kesto::Debouncer> networkDebouncer_;
    std::shared_ptr<kesto::WifiInterface> wifiInterface_;
    std::shared_ptr<core::AppComponents> appComponents_;
    std::shared_ptr<web::WebSync> webSync_;
    std::shared_ptr<web::WebServer> webServer_;
    std::shared_ptr<kesto::mesh::MeshService> meshService_;
    std::shared_ptr<core::AppController> appController_;
    MachineTypeDetector machineTypeDetector_;
    std::shared_ptr<kesto::IGpio> powerEnable_;
    std::shared_ptr<kesto::IGpio> ledEnable_;
    std::shared_ptr<kesto::ICpuPowerManager> cpuPowerManager_;
    std::shared_ptr<kesto::IBatteryCharger> batteryCharger_;
    std::shared_ptr<kesto::PowerContext> powerContext_;
    std::optional<kesto::ErrorCode> pendingError_;

    Hardware hardware_;
    std::shared_ptr<kesto::IGpioController> gpioController_;
    // Handed to the power context, which owns it from then on.
    std::shared_ptr<kesto::AtexGPIOController> atexController_;
    std::unique_ptr<kesto::ITimerTask> errorTimer_;
    std::unique_ptr<kesto::IIdleTask> firstNetworkTask_;
    // The Wi-Fi login applied last; a change still waiting for approval leaves it.
    std::unique_ptr<kesto::WifiLogin> appliedNetwork_;
    // The runner in place before SimulatePrivilegedCommands, put back at the end.
    std::optional<std::shared_ptr<kesto::ICommandRunner>> previousRunner_;
    bool initialised_ = false;
    bool started_ = false;
};

}  // namespace korvan
