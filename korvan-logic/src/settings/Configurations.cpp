#include "korvan-logic/settings/Configurations.h"

#include "kesto-utils/Log.h"

namespace korvan::settings {

Json::Value* Configurations::PrepareRoot(kesto::JsonFile& file)
{
    Json::Value& root = file.GetJson();
    if (!root.isNull() && !root.isObject()) {
        LOG(ERROR) << "korvan-app-config.json holds no JSON object <- using default values";
        root = Json::Value();
    }
    return &root;
}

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

void Configurations::ReportStartWarnings(report::IAudittrailWriter& writer) const
{
    if (userManager_.GetDisableApiEndpointPermissionCheck()) {
        LOG(WARNING) << "DisableApiEndpointPermissionCheck is set in korvan-app-config.json: "
                        "REST API permission checks are switched off";
        writer.Write(report::IAudittrailWriter::kCategoryWarning, "REST API permission checks are switched off");
    }
}

}  // namespace korvan::settings
