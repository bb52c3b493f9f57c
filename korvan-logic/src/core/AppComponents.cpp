/*
 * Holds the application's shared components in one Members value and hands out shared ownership of
 * them. The long constructor packs its arguments into Members and delegates to the short one,
 * which fills in a default for the audit trail writer. The app controller and the simple head
 * commands are not constructor arguments; they are set afterwards through their own setters.
 */
#include "korvan-logic/core/AppComponents.h"

#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/SystemTime.h"
#include "korvan-logic/report/IReportStore.h"

namespace korvan::core {

// The braced list fills Members by position, so its order has to follow the declaration order
// there, and a new component needs its place in both. The arguments taken by value are moved on,
// which saves a reference count change for each; wifiInterface comes by const reference and is
// copied, so the caller's pointer stays as it was.
AppComponents::AppComponents(
    std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<settings::Configurations> configurations,
    std::shared_ptr<local_ui::MainWindow> mainWindow, std::shared_ptr<DeviceManager> deviceManager,
    std::shared_ptr<kesto::IPowerManager> powerManager, std::shared_ptr<util::IDevicePowerState> devicePowerState,
    std::shared_ptr<SelfTest> selfTest, std::shared_ptr<kesto::StatusLedController> statusLedController,
    std::shared_ptr<user::LoginService> loginService, std::shared_ptr<user::UserManager> userManager,
    std::shared_ptr<gas::ISimpleHeadController> simpleHeadController, std::shared_ptr<report::IReportStore> reportStore,
    std::shared_ptr<ISamplingArchive> samplingArchive, std::shared_ptr<Settings> settings,
    std::shared_ptr<VersionInfo> versionInfo, std::shared_ptr<ComponentsInfo> componentsInfo,
    std::shared_ptr<Archiver> archiver, std::shared_ptr<kesto::InactivityTimer> inactivityTimer,
    std::shared_ptr<local_ui::Screen> screen, std::shared_ptr<settings::DeviceKeys> deviceKeys,
    std::shared_ptr<ClockMonitor> clockMonitor, std::shared_ptr<FlashMonitor> flashMonitor,
    std::shared_ptr<GlobalStatus> globalStatus, std::shared_ptr<Buzzer> buzzer,
    std::shared_ptr<AnemometerController> anemometerController, std::shared_ptr<AnemometerManager> anemometerManager,
    std::shared_ptr<FileRepository> fileRepository, std::shared_ptr<local_ui::SvgScreenRepository> svgScreenRepository,
    std::shared_ptr<SimulatorManager> simulatorManager, std::shared_ptr<gas::AdjustmentProcedure> adjustmentProcedure,
    std::shared_ptr<gas::CalibrationProcedure> calibrationProcedure,
    const std::shared_ptr<kesto::WifiInterface>& wifiInterface) :
    AppComponents(Members{std::move(mainloop),
                          std::move(configurations),
                          std::move(mainWindow),
                          std::move(deviceManager),
                          std::move(powerManager),
                          std::move(devicePowerState),
                          std::move(selfTest),
                          std::move(statusLedController),
                          std::move(loginService),
                          std::move(userManager),
                          std::move(simpleHeadController),
                          std::move(reportStore),
                          std::move(samplingArchive),
                          std::move(settings),
                          std::move(versionInfo),
                          std::move(componentsInfo),
                          std::move(archiver),
                          std::move(inactivityTimer),
                          std::move(screen),
                          std::move(deviceKeys),
                          std::move(clockMonitor),
                          std::move(flashMonitor),
                          std::move(globalStatus),
                          std::move(buzzer),
                          std::move(anemometerController),
                          std::move(anemometerManager),
                          std::move(fileRepository),
                          std::move(svgScreenRepository),
                          std::move(simulatorManager),
                          std::move(adjustmentProcedure),
                          std::move(calibrationProcedure),
                          wifiInterface,
                          nullptr})
{
    std::vector<std::pair<std::string, std::string>> zones;
    kesto::SystemTime::GetTimeZones(&zones);
}

// Both ways of construction end here, so the default below applies to a caller that passes Members
// directly as well.
AppComponents::AppComponents(Members members) : members_(std::move(members))
{
    // A writer given by the caller is kept. Without one, the report store takes the role, and both
    // members then share the same object. If the store is null too, the writer stays null.
    if (!members_.audittrailWriter && members_.reportStore) {
        members_.audittrailWriter = members_.reportStore;
    }
}

AppComponents::~AppComponents() = default;

// The store is returned as its writer interface, and the result shares ownership with members_, so
// it stays valid even after this object is gone. It is null when no report store was given, and a
// separate audittrailWriter has no effect on it.
std::shared_ptr<kesto::IReportWriter> AppComponents::GetReportWriter() const
{
    return members_.reportStore;
}

// A second call replaces the controller and drops this object's share in the earlier one; a null
// pointer just clears it.
void AppComponents::SetAppController(std::shared_ptr<AppController> controller)
{
    appController_ = std::move(controller);
}

// Until this is called simpleHeadCommands_ holds whatever it was initialised with, as neither
// constructor here sets it.
void AppComponents::SetSimpleHeadCommands(std::shared_ptr<gas::ISimpleHeadCommands> commands)
{
    simpleHeadCommands_ = std::move(commands);
}

}  // namespace korvan::core
