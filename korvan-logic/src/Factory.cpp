#include "korvan-logic/Factory.h"

#include <chrono>
#include <filesystem>

#include "kesto-linux/Iptables.h"
#include "kesto-linux/WifiInterface.h"
#include "kesto-power/BatteryController.h"
#include "kesto-power/BatteryHealthMonitor.h"
#include "kesto-power/CachedLed.h"
#include "kesto-power/ChargeEstimator.h"
#include "kesto-power/PowerManager.h"
#include "kesto-power/PowerOnOff.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-power/SystemClock.h"
#include "kesto-utils/FileSystemSync.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/SystemTime.h"
#include "kesto-utils/WifiLogin.h"
#include "korvan-logic/Application.h"
#include "korvan-logic/Buzzer.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/Startup.h"
#include "korvan-logic/clock/ClockMonitor.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/AnemometerManager.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/device/DisplayManager.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/flash/FlashMonitor.h"
#include "korvan-logic/gas/SimpleHeadController.h"
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/mesh-lib/MeshService.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/user/LocalUserList.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/MeshSyncController.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/Debouncer.h"
#include "korvan-logic/util/InactivityTimer.h"
#include "korvan-logic/util/PowerManagerGlue.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"

namespace korvan {
namespace {

constexpr unsigned kNetworkDebounceMs = 200;
constexpr std::chrono::seconds kInactivityTimeout{20};

}  // namespace

Factory::Factory(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<local_ui::MainWindow> mainWindow,
                 const std::shared_ptr<IFileLocator>& locator) :
    Factory(std::move(mainloop), std::move(mainWindow), locator, Hardware{})
{
}

Factory::Factory(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<local_ui::MainWindow> mainWindow,
                 const std::shared_ptr<IFileLocator>& locator, Hardware hardware) :
    mainWindow_(mainWindow),
    // The window owns the factory: the components see it without owning it.
    mainWindowView_(std::shared_ptr<local_ui::MainWindow>(std::shared_ptr<local_ui::MainWindow>(), mainWindow.get())),
    mainloop_(std::move(mainloop)),
    locator_(locator),
    machineTypeDetector_(hardware.machineRootDirectory.empty() ? MachineTypeDetector()
                                                               : MachineTypeDetector(hardware.machineRootDirectory)),
    hardware_(std::move(hardware))
{
    // Each group builds on the ones before it.
    BuildHardware();
    BuildRecords();
    BuildDevices();
    BuildUsers();
    BuildHead();
    BuildArchive();
    BuildScreens();
    BuildStateMachine();
    BuildWeb();
    BuildMesh();
}

// The instrument's own parts and the status they show.
void Factory::BuildHardware()
{
    cachedLed_ = std::make_shared<kesto::CachedLed>();
    buzzer_ = std::make_shared<Buzzer>(mainloop_);
    displayController_ = std::make_shared<DisplayController>();
    globalStatus_ = std::make_shared<core::GlobalStatus>();
    clockMonitor_ = std::make_shared<ClockMonitor>();
    flashMonitor_ = std::make_shared<FlashMonitor>();
    chargeEstimator_ = std::make_shared<kesto::ChargeEstimator>();
    batteryHealthMonitor_ =
        std::make_shared<kesto::BatteryHealthMonitor>(chargeEstimator_, std::make_shared<kesto::SystemClock>());
    batteryController_ = std::make_shared<kesto::BatteryController>(chargeEstimator_, batteryHealthMonitor_);
    powerOnOff_ = std::make_shared<kesto::PowerOnOff>();
    statusLedController_ = std::make_shared<kesto::StatusLedController>(cachedLed_);
    anemometerController_ = std::make_shared<AnemometerController>(
        mainloop_, std::make_unique<PellanCommands>(), std::make_unique<PellanDataTypeConverter>());
    selfTest_ = std::make_shared<SelfTest>(mainloop_);
}

// The audit trail first, then the files and settings that write to it.
void Factory::BuildRecords()
{
    reportStore_ = std::make_shared<report::ReportStore>(locator_->GetWritableFilePath("korvan-report.sqlite"));
    // Taken before this start writes anything (a damaged file below writes its
    // row at once): an entry of this start would make a correct clock look as
    // if it had fallen back.
    clockMonitor_->Init(reportStore_->GetLastEntryTime());
    const std::shared_ptr<kesto::IReportWriter> reportWriter = reportStore_;
    const std::shared_ptr<report::IAudittrailWriter> audit = reportStore_;
    fileSystemSync_ = std::make_shared<kesto::FileSystemSync>(reportWriter.get(), mainloop_);
    // A change the last run left under way is put back before its files are read.
    reportStore_->TakeBackInterruptedChange();
    fileRepository_ = std::make_shared<FileRepository>(locator_, reportWriter, fileSystemSync_.get());
    fileRepository_->SetChangeJournal(reportStore_.get());
    configurations_ =
        std::make_shared<settings::Configurations>(fileRepository_->GetJsonFile("korvan-app-config.json", false));
    SimulatePrivilegedCommands();
    versionInfo_ = std::make_shared<VersionInfo>();
    // The key pair and the secret settings never reach the log.
    deviceKeys_ =
        std::make_shared<settings::DeviceKeys>(fileRepository_->GetJsonFile(
            settings::DeviceKeys::kKeyFileName, true, &settings::DeviceKeys::CheckShape));
    componentsInfo_ = std::make_shared<ComponentsInfo>(
        fileRepository_->GetJsonFile("instrument-components.json", false, &ComponentsInfo::CheckShape), audit,
        mainloop_);
    inactivityTimer_ = std::make_shared<kesto::InactivityTimer>();
    settings_ = std::make_shared<Settings>(
        mainloop_, fileRepository_->GetJsonFile("instrument-settings.json", false, &SettingsRepository::CheckSettingsShape),
        fileRepository_->GetJsonFile("instrument-settings-validation.json", false),
        fileRepository_->GetJsonFile("instrument-secret-settings.json", true,
                                     &SettingsRepository::CheckSecretSettingsShape),
        fileRepository_->GetJsonFile("instrument-secret-settings-validation.json", true), audit, inactivityTimer_);
}

// The devices that follow the configuration: the anemometer's serial line, the display and USB.
void Factory::BuildDevices()
{
    const std::shared_ptr<report::IAudittrailWriter> audit = reportStore_;
    auto anemometerUart = std::make_shared<AnemometerUart>(
        configurations_->GetSimpleHeadController().GetFlowCalibration().GetAnemometerDevicePath());
    anemometerManager_ = std::make_shared<AnemometerManager>(anemometerUart, audit, anemometerController_);
    deviceManager_ = std::make_shared<DeviceManager>(displayController_, audit, settings_, configurations_,
                                                     mainWindowView_, mainloop_);
}

void Factory::BuildUsers()
{
    const std::shared_ptr<report::IAudittrailWriter> audit = reportStore_;
    // The configuration directory may hold its own list; else the shipped one counts.
    auto commonPasswords = fileRepository_->GetJsonFile("common-passwords.json", true);
    if (!commonPasswords->GetJson().isMember("CommonPasswords")) {
        commonPasswords = std::make_shared<kesto::JsonFile>(nullptr);
        commonPasswords->TryInitializationWith(locator_->GetResourceFilePath("common-passwords.json"), true);
    }
    userManager_ = std::make_shared<user::UserManager>(
        locator_, fileRepository_->GetJsonFile("local-user-list.json", true, &user::LocalUserList::CheckShape),
        commonPasswords, audit,
        [status = globalStatus_] { status->RequestRefresh(); }, settings_->GetSettingsRepository(),
        std::make_shared<settings::configuration::UserManager>(configurations_->GetUserManager()), mainloop_);
    // Devices that logged in before stay known across restarts by their tokens.
    userManager_->SetDeviceTokenKey(deviceKeys_->GetDeviceTokenKey());
    // A start gives nobody guessing a name a new burst of tries.
    userManager_->SetWebLoginCountsFile(fileRepository_->GetJsonFile("web-login-counts.json", true));
    loginService_ = std::make_shared<user::LoginService>();
}

// The power manager the head runs under, the head controller and its service
// procedures; the head itself, real or simulated, is chosen in Init.
void Factory::BuildHead()
{
    const std::shared_ptr<report::IAudittrailWriter> audit = reportStore_;
    kesto::PowerManager::Config powerConfig(configurations_->GetPowerManager().GetConfig());
    powerConfig.batteryLogFile = kesto::PowerManager::ResolveLogFile(
        powerConfig.batteryLogFile, (std::filesystem::path(locator_->GetWritableSearchPath()) / "log").string());
    powerManagerGlue_ = std::make_shared<PowerManagerGlue>(powerConfig, mainloop_);
    headController_ = std::make_shared<gas::SimpleHeadController>(mainloop_, audit, powerManagerGlue_, configurations_,
                                                                  settings_->GetSettingsRepository());
    simulatorManager_ = std::make_shared<SimulatorManager>();
    const auto& headSection = configurations_->GetSimpleHeadController();
    adjustmentProcedure_ =
        std::make_shared<gas::AdjustmentProcedure>(headSection, headController_, anemometerController_, mainloop_);
    calibrationProcedure_ = std::make_shared<gas::CalibrationProcedure>(
        headSection, settings_->GetSettingsRepository(), headController_, anemometerController_, mainloop_,
        componentsInfo_, versionInfo_);
}

// Signed archives out and back in: dumps, settings backup and restore, user lists, site joins.
void Factory::BuildArchive()
{
    archiver_ = std::make_shared<Archiver>(settings_, versionInfo_, reportStore_, deviceKeys_, reportStore_,
                                           fileRepository_, fileRepository_, loginService_, userManager_,
                                           headController_, mainloop_);
    archiver_->SetTrustedInstrumentKeys(configurations_->GetMesh().GetTrustedInstrumentKeys());
    archiver_->WriteInBackground();
}

void Factory::BuildScreens()
{
    screen_ = std::make_shared<local_ui::Screen>(settings_, statusLedController_, locator_, userManager_,
                                                 inactivityTimer_);
    svgScreenRepository_ =
        std::make_shared<local_ui::SvgScreenRepository>(locator_, screen_, settings_->GetSettingsRepository());
}

// The registry every state and endpoint reaches the components through, and the
// controller of the states; they hold each other until the destructor parts them.
void Factory::BuildStateMachine()
{
    networkDebouncer_ = std::make_shared<kesto::Debouncer>(mainloop_, kNetworkDebounceMs);
    wifiInterface_ = std::make_shared<kesto::WifiInterface>(locator_->GetTemporaryFilePath("wpa_supplicant.conf"));
    // The monitor takes the Wi-Fi interface at construction, so it is made once that exists.
    application_ = std::make_shared<Application>(wifiInterface_);
    appComponents_ = std::make_shared<core::AppComponents>(
        mainloop_, configurations_, mainWindowView_, deviceManager_, powerManagerGlue_, powerManagerGlue_, selfTest_,
        statusLedController_, loginService_, userManager_, headController_, reportStore_, reportStore_, settings_,
        versionInfo_, componentsInfo_, archiver_, inactivityTimer_, screen_, deviceKeys_, clockMonitor_, flashMonitor_,
        globalStatus_, buzzer_, anemometerController_, anemometerManager_, fileRepository_, svgScreenRepository_,
        simulatorManager_, adjustmentProcedure_, calibrationProcedure_, wifiInterface_);
    appController_ = std::make_shared<core::AppController>(appComponents_, mainWindowView_, deviceManager_);
    appComponents_->SetAppController(appController_);
    // An audit entry the medium refuses reaches the operator whatever the state.
    reportStore_->SetEntryLostNotice([controller = std::weak_ptr(appController_)] {
        if (const auto target = controller.lock()) {
            target->OnAuditEntryLost();
        }
    });
}

// The REST and WebSocket server; it is started in Init.
void Factory::BuildWeb()
{
    webSync_ = std::make_shared<web::WebSync>(appComponents_);
    webServer_ = std::make_shared<web::WebServer>(&configurations_->GetWebServer(), webSync_);
}

void Factory::BuildMesh()
{
    kesto::mesh::MeshServiceSettings meshSettings;
    // A port of 0 gives this instrument's own server a free port (tests, runs
    // beside each other on one machine), and the peers are asked at the
    // default one. The range check would write that default over the 0 before
    // the server reads it, and the server would take the default port instead.
    const auto& web = configurations_->GetWebServer();
    meshSettings.restPort =
        web.GetRestApiPort() == 0 ? 9000 : static_cast<std::uint16_t>(web.GetUnsignedInRange("RestApiPort", 9000, 1, 65535));
    const auto& mesh = configurations_->GetMesh();
    // The same for the discovery port: this instrument listens on a free one
    // and announces itself at the default.
    if (mesh.GetDiscoveryPort() == 0) {
        meshSettings.discoveryPort = 1025;
        meshSettings.discoveryListenPort = 0;
    } else {
        meshSettings.discoveryPort =
            static_cast<std::uint16_t>(mesh.GetUnsignedInRange("DiscoveryPort", 1025, 1, 65535));
    }
    meshSettings.discoverySendInterval = std::chrono::seconds(mesh.GetUnsigned("DiscoverySendInterval", 30));
    meshSettings.discoveryReceiveTimeout = std::chrono::seconds(mesh.GetUnsigned("DiscoveryReceiveTimeout", 1));
    meshService_ = std::make_shared<kesto::mesh::MeshService>(meshSettings, webServer_);
    // The mesh store routes serve the mesh's store and neighbours, the store
    // only to requests that prove the site secret.
    webServer_->SetMeshComponents(meshService_->GetStore(), meshService_->GetReceiver(), meshService_->GetAuth());
    userManager_->Initialize(meshService_);
}

// The registry and the controller hold each other, so the controller is taken
// out of the registry first.
Factory::~Factory()
{
    // Threads first: the web server's network threads and the mesh's threads
    // (receiver, sender, fetches) use the components below, and peers still
    // send and fetch while the program ends.
    if (webServer_) {
        webServer_->Stop();
    }
    // The hand-off's watchdog goes with the server; the registry may hold the
    // hand-off longer.
    if (webSync_) {
        webSync_->Close();
    }
    if (meshService_) {
        // A fetch that merged waits for this loop to take the site's records:
        // it is let go, so the mesh's threads end at once.
        if (userManager_ && userManager_->GetMeshSyncController()) {
            userManager_->GetMeshSyncController()->EndHandOvers();
        }
        meshService_->Shutdown();
    }
    errorTimer_.reset();
    firstNetworkTask_.reset();
    if (powerManagerGlue_) {
        powerManagerGlue_->StopProcessing();
    }
    if (appComponents_) {
        appComponents_->SetAppController(nullptr);
        appComponents_->SetSimpleHeadCommands(nullptr);
    }
    if (simulatorManager_) {
        simulatorManager_->Initialize(nullptr, {}, nullptr);
    }
    // The monitor and the controller hold the registry; they go first, so that the
    // components go while the file-system sync and the report store still exist.
    application_.reset();
    appController_.reset();
    webServer_.reset();
    webSync_.reset();
    appComponents_.reset();
    // Access opened for an update or the mesh does not outlive the application.
    if (initialised_) {
        kesto::iptables::BlockAllAccess();
    }
    if (previousRunner_) {
        kesto::SystemCommandHelper::SetRunner(*previousRunner_);
    }
    // Whoever else still holds the trail, it is checkpointed and closed now.
    if (reportStore_) {
        reportStore_->Close();
    }
}

void Factory::SimulatePrivilegedCommands()
{
    const Json::Value section = configurations_->GetJson().get("SystemCommands", Json::Value());
    const bool fileAsks = section.isObject() && section.get("Simulate", false).isBool() &&
                          section.get("Simulate", false).asBool();
    // A desktop declared on the command line records whatever its files say.
    if (!fileAsks && !IsDesktopRun()) {
        return;
    }
    const Json::Value file = section.isObject() ? section.get("RecordFile", Json::Value()) : Json::Value();
    const std::string recordFile = file.isString() && !file.asString().empty()
                                       ? file.asString()
                                       : locator_->GetWritableSearchPath() + "system-commands.log";
    LOG(INFO) << "Commands that need root are not run on this machine; they are recorded in " << recordFile;
    auto runner = std::make_shared<kesto::PrivilegeRecordingRunner>(recordFile, kesto::SystemCommandHelper::GetRunner());
    // The machine stays on, so the instrument's power-off (or restart) ends the
    // program instead; the window closes from the main loop, whichever thread ran
    // the command.
    std::weak_ptr<local_ui::MainWindow> window = mainWindow_;
    runner->SetPowerCommandObserver([window](const std::string& name) {
        Glib::signal_idle().connect_once([window, name] {
            if (const auto alive = window.lock()) {
                LOG(INFO) << "The instrument is off (" << name << " recorded, not run): the program ends";
                alive->hide();
            }
        });
    });
    previousRunner_ = kesto::SystemCommandHelper::SetRunner(runner);
}

void Factory::Init()
{
    try {
        InitSteps();
    } catch (const std::exception& e) {
        LOG(FATAL) << "Exception occurred: " << e.what();
    }
}

void Factory::InitSteps()
{
    LOG(TRACE) << "Init...";
    settings_->ApplySystemLanguage();
    LOG(DEBUG) << "Machine Type: " << machineTypeDetector_.GetMachineTypeName()
               << (IsDesktopRun() ? " (declared a desktop on the command line)" : "");
    const bool onHardware =
        machineTypeDetector_.GetMachineType() == MachineTypeDetector::kKorvanHardware && !IsDesktopRun();
    const bool simulate = configurations_->GetPowerManager().GetSimulate(!onHardware);

    // Access opened for an update or the mesh before a crash or restart stays closed.
    initialised_ = true;
    kesto::iptables::BlockAllAccess();

    StartRecords();
    StartLocalUi();
    SetupVoltageMonitors(simulate);
    if (!SetupPowerHardware(simulate)) {
        // The error screen needs a running controller: start it so that the queued
        // error reaches a state.
        appController_->Start(versionInfo_->GetBaseSwVersion());
        return;
    }
    SetupPowerEnableLine(simulate);
    batteryController_->AddObserver(componentsInfo_);
    ConnectErrorCallbacks();
    StartPowerManagement();
    SetupSimpleHead();
    ConnectDevices();
    userManager_->SetLoginService(loginService_);
    StartWebAndMesh();
    batteryHealthMonitor_->SetObserver(headController_);
    ConnectSettingsObservers();
    appController_->Start(versionInfo_->GetBaseSwVersion());
    inactivityTimer_->SetTimeoutDuration(kInactivityTimeout);
    started_ = true;
}

void Factory::StartRecords()
{
    reportStore_->SetUserSources(loginService_, userManager_);
    reportStore_->RecordInterruptedRun();
    reportStore_->RecordInterruptedProcedure();
    configurations_->ReportStartWarnings(*reportStore_);
    const auto& flash = configurations_->GetFlashMonitor();
    flashMonitor_->Init(flash.GetWarningThreshold(), flash.GetLockThreshold(), locator_->GetWritableSearchPath());
    versionInfo_->ReadVersions();
}

void Factory::StartLocalUi()
{
    cachedLed_->SetBlinkValue(50);
    const int wifiThreshold = static_cast<int>(configurations_->GetWifi().GetThreshold());
    application_->Initialize(*appComponents_, wifiThreshold);
    screen_->SetSvgScreenRepository(svgScreenRepository_);
    buzzer_->Init(configurations_->GetBuzzer().GetConsole());
    displayController_->SetEnabled(configurations_->GetDisplayController().GetSwitchingOffAllowed());
}

// These components' errors reach the error screen one at a time, through OnErrorCallback's queue.
void Factory::ConnectErrorCallbacks()
{
    const sigc::slot<void(kesto::ErrorCode)> errorSlot = sigc::mem_fun(*this, &Factory::OnErrorCallback);
    anemometerManager_->SetErrorCallback(errorSlot);
    fileSystemSync_->SetErrorCallback(errorSlot);
    anemometerController_->SetErrorCallback(errorSlot);
    anemometerController_->SetUserManager(userManager_);
    anemometerController_->SetAuditWriter(reportStore_);
    archiver_->SetFinishedCallback(errorSlot);
}

void Factory::ConnectDevices()
{
    std::weak_ptr<AnemometerManager> anemometer = anemometerManager_;
    deviceManager_->AnemometerConnectionChanged.Connect([anemometer](bool plugged) {
        if (const auto manager = anemometer.lock()) {
            manager->OnAnemometerConnectionChanged(plugged);
        }
    });
}

void Factory::StartWebAndMesh()
{
    // The instrument works without its REST API: a port that cannot be bound
    // is logged and the rest starts.
    try {
        webServer_->Start(locator_);
    } catch (const std::exception& error) {
        LOG(WARNING) << "The REST API is not available: " << error.what();
    }
    // Without the REST API peers cannot fetch from us, but we still fetch from them.
    meshService_->OnRestServerStarted();
}

void Factory::OnErrorCallback(kesto::ErrorCode code)
{
    if (pendingError_) {
        LOG(ERROR) << "Error code already in queue: " << static_cast<int>(*pendingError_)
                   << " ignoring: " << static_cast<int>(code);
        return;
    }
    pendingError_ = code;
    errorTimer_ = mainloop_->CreateTimerTask([this] { return DeliverPendingError(); }, kErrorDeliveryInterval);
}

bool Factory::DeliverPendingError()
{
    if (!pendingError_) {
        return false;
    }
    if (!appController_->HasCurrentState()) {
        return true;
    }
    appController_->OnError(*pendingError_);
    pendingError_.reset();
    return false;
}

}  // namespace korvan
