/*
 * Gives typed access to the application's JSON configuration, with one reader object per section,
 * bound to a single shared document. Construction first makes sure that the root can be read as an
 * object and then hands it to the section readers. FindTypeFaults puts the same readers to use as
 * a checker: it builds a second instance on a copy of a document and calls the getters through
 * ReadAll while a recorder collects the values of the wrong type. ReportStartWarnings brings a
 * risky setting to the log and the audit trail.
 */
#include "korvan-logic/settings/Configurations.h"

#include "kesto-utils/Log.h"

namespace korvan::settings {

// Runs before the base class is initialised, so that no reader meets a root it cannot search. A
// null document passes unchanged and leads to default values. An array such as [] or a number is
// replaced by null in memory, which has the same effect. The returned pointer leads into the
// document owned by the file, so it is valid only as long as the file lives.
Json::Value* Configurations::PrepareRoot(kesto::JsonFile& file)
{
    Json::Value& root = file.GetJson();
    if (!root.isNull() && !root.isObject()) {
        LOG(ERROR) << "korvan-app-config.json holds no JSON object <- using default values";
        root = Json::Value();
    }
    return &root;
}

// The order of initialisation carries this constructor. The base class reads *file before file_
// takes the pointer over by move, and the section readers come after the base because they use
// section_ and name_. Keeping file_ as a member keeps the document alive that the readers refer
// to. The file must not be null, as it is dereferenced at once.
Configurations::Configurations(std::shared_ptr<kesto::JsonFile> file) :
    ConfigurationBase(PrepareRoot(*file), ""),
    file_(std::move(file)),
    samplingConstraints_(*section_, name_, "SamplingConstraints"),
    simpleHeadController_(*section_, name_, "SimpleHeadController"),
    calibrationPoints_(*section_, name_, "CalibrationPoints", true),
    displayController_(*section_, name_, "DisplayController"),
    timeCalibration_(*section_, name_, "TimeCalibration"),
    powerManager_(*section_, name_, "PowerManager"),
    flashMonitor_(*section_, name_, "FlashMonitor"),
    userManager_(*section_, name_, "UserManager"),
    webServer_(*section_, name_, "WebServer"),
    mesh_(*section_, name_, "Mesh"),
    manualTimerCheck_(*section_, name_, "ManualTimerCheck"),
    cleaningMode_(*section_, name_, "CleaningMode"),
    flushMode_(*section_, name_, "FlushMode"),
    localUi_(*section_, name_, "LocalUI"),
    buzzer_(*section_, name_, "Buzzer"),
    wifi_(*section_, name_, "Wifi"),
    deviceManager_(*section_, name_, "DeviceManager")
{
}

// Returns one text per fault, and an empty list for a document whose values were read without
// complaint. The caller's document is not changed.
std::vector<std::string> Configurations::FindTypeFaults(const Json::Value& document)
{
    // This has to be caught here: PrepareRoot would turn a document such as 42 into null, and the
    // probe would then read nothing but defaults and find no fault.
    if (!document.isObject() && !document.isNull()) {
        return {"the document: expected an object"};
    }
    // The probe works on a copy in a JsonFile that has neither a report writer nor a path set
    // here.
    auto copy = std::make_shared<kesto::JsonFile>(nullptr);
    copy->GetJson() = document;
    // The recorder is not passed to the probe, so it has to exist before the first read. Created
    // ahead of the probe, it also covers reads made during construction.
    configuration::TypeFaultRecorder recorder;
    const Configurations probe(copy);
    probe.ReadAll();
    return recorder.Faults();
}

// Calls the getters for the sake of the read alone and drops their results, as a wrong type shows
// only when a value is asked for. A new setting needs its call here too, otherwise FindTypeFaults
// does not see a wrong type in it.
void Configurations::ReadAll() const
{
    GetSealedTimeout();
    GetDimmTimeInSec();
    const auto& sampling = GetSamplingConstraints();
    sampling.GetMinDelay();
    sampling.GetMaxDelay();
    sampling.GetMinVolume();
    sampling.GetMaxVolume();

    const auto& head = GetSimpleHeadController();
    head.GetSimulate();
    head.GetHeadPowerOffDelayMilliseconds();
    head.GetOperationMode();
    const auto& flow = head.GetFlowCalibration();
    flow.GetAnemometerDevicePath();
    flow.GetLowFlowToleranceInPercent();
    flow.GetHighFlowToleranceInPercent();
    flow.GetPellanMinFlow();
    flow.GetFlowValidityMonths();
    flow.GetAdjustmentFlowStabilizationDurationInSeconds();
    flow.GetCalibrationFlowStabilizationDurationInSeconds();
    flow.GetFinalWaitingPeriodInSeconds();
    flow.GetFlowMeasurementDurationInSeconds();
    flow.GetFlowMeasurementIntervalInMilliseconds();
    flow.GetFlowMeasurementCount();
    flow.GetEnvironmentMeasurementIntervalInMilliseconds();
    flow.GetEnvironmentMeasurementCount();
    flow.GetAdjustmentControllerMeasurementDelayInSeconds();
    flow.GetAdjustmentControllerMeasurementIntervalInMilliseconds();
    flow.GetAdjustmentTolerance();
    flow.GetAdjustmentControllerMeasurementCount();
    // The argument only completes the call, since the result is not used.
    flow.GetAdjustmentFlowOffset(0.0F);
    const auto& leak = head.GetLeakTest();
    leak.GetDelayInSeconds();
    leak.GetMeasurementIntervalInMilliseconds();
    leak.GetBlowerTestSpeedInRpm();
    leak.GetMeasurementCount();
    leak.GetOffsetMeasurementCount();
    leak.GetUpperPressureThresholdInPascal();
    leak.GetLowerPressureThresholdInPascal();
    const auto& link = head.GetHeadCommunication();
    link.GetTransceiverType();
    link.GetHeadDevicePath();
    link.GetBaudRate();
    link.GetMaxReadAttempts();
    link.GetGatewayIP();
    link.GetGatewayPort();
    link.GetReadTimeoutInMilliseconds();
    link.GetMaxSendAttempts();
    link.GetHeadAnswerTimeoutMilliseconds();
    link.GetHeadAnswerTimeoutForSlowCommandsMilliseconds();
    link.GetHeadAcknowledgeTimeoutMilliseconds();
    link.GetMeasurementPollDurationInSeconds();
    // The list holds addresses because an initializer list cannot hold references; the three GPIO
    // lines share the same two settings.
    for (const auto* line : {&link.GetGpioPowerEnable(), &link.GetGpioBootloaderEnable(), &link.GetGpioMcuReady()}) {
        line->GetChip();
        line->GetLine();
    }

    const auto& display = GetDisplayController();
    display.GetSwitchingOffAllowed();
    display.GetBrightnessDevicePath();
    display.GetMaxBrightnessDevicePath();
    const auto& time = GetTimeCalibration();
    time.GetDurationInSeconds();
    time.GetToleranceInPercent();
    time.GetRetryCount();
    time.GetRetryDelayInMs();
    time.GetTimeValidityMonths();
    time.GetDefaultNtpServer();

    const auto& power = GetPowerManager();
    power.GetSimulate(true);
    power.GetAtexModeAsDefault();
    power.GetSimulateGpioPowerEnable();
    power.GetDiagnosticLog();
    power.GetMinBatteryVoltageForSimpleHead();
    power.GetMinBatteryVoltageDrainProtection();
    power.GetConfig();  // the other keys of the section and its children
    // The nested section has its own Simulate setting, separate from the one of the power manager
    // above.
    power.GetUsbPd().GetSimulate();
    for (const auto* line : {&power.GetGpioLedEnable(), &power.GetGpio12vEnable(), &power.GetGpioPowerEnable(),
                             &power.GetAtexGpio(), &power.GetLedBlinkingGpio()}) {
        line->GetChip();
        line->GetLine();
    }

    const auto& flash = GetFlashMonitor();
    flash.GetWarningThreshold();
    flash.GetLockThreshold();
    flash.GetATEntriesWarningThreshold();
    flash.GetATEntriesLockThreshold();
    const auto& users = GetUserManager();
    users.GetAllowServiceEngineerTokenCreationForUserAdmin();
    users.GetUserAdminIgnoresDeviceFlags();
    users.GetDisableApiEndpointPermissionCheck();
    users.GetMaxFailedLoginAttempts();
    users.GetPinExpirationWarningDays();
    users.GetSessionIdleTimeoutMinutes();
    users.GetServicePrivateKey();
    users.GetEasyPasswordValidationRegexPattern();
    users.GetMediumPasswordValidationRegexPattern();
    users.GetSecurePasswordValidationRegexPattern();
    users.GetServiceEngineerCompanyTag();
    GetWebServer().GetRestApiPort();
    GetWebServer().GetExtraHostNames();
    const auto& mesh = GetMesh();
    mesh.GetDiscoveryPort();
    mesh.GetDiscoverySendInterval();
    mesh.GetDiscoveryReceiveTimeout();
    mesh.GetTrustedInstrumentKeys();
    const auto& timerCheck = GetManualTimerCheck();
    timerCheck.GetTimerCheckDuration();
    timerCheck.GetStartCountdown();
    GetCleaningMode().GetTimerDuration();
    const auto& flush = GetFlushMode();
    flush.GetNoOfCycles();
    flush.GetBlowingTimeDuration();
    flush.GetBlowingRPM();
    flush.GetRestingTimeDuration();
    const auto& localUi = GetLocalUI();
    localUi.GetPasswordChangedInfoDurationMs();
    localUi.GetPasswordExpiredInfoDurationMs();
    localUi.GetOffScreenInfoDurationMs();
    const auto& buzzer = GetBuzzer();
    buzzer.GetConsole();
    buzzer.GetSamplingFailure();
    buzzer.GetSamplingSuccess();
    buzzer.GetSamplingWarning();
    buzzer.GetManualTimerCheckStart();
    buzzer.GetManualTimerCheckEnd();
    const auto& wifi = GetWifi();
    wifi.GetThreshold();
    wifi.GetStatusFile();
    const auto& devices = GetDeviceManager();
    devices.GetMountPointFile();
    devices.GetMediaRoot();
    devices.GetSimulatedStick();
}

// Writes nothing while the permission checks are on. If they are switched off, each call adds one
// entry to the trail, with no guard against repetition, so one call per start gives one entry per
// start.
void Configurations::ReportStartWarnings(report::IAudittrailWriter& writer) const
{
    if (userManager_.GetDisableApiEndpointPermissionCheck()) {
        LOG(WARNING) << "DisableApiEndpointPermissionCheck is set in korvan-app-config.json: "
                        "REST API permission checks are switched off";
        writer.Write(report::IAudittrailWriter::kCategoryWarning, "REST API permission checks are switched off");
    }
}

}  // namespace korvan::settings
