#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kesto-utils/JsonFile.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/configuration/ConfigurationBase.h"
#include "korvan-logic/settings/configuration/PowerManager.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

namespace korvan::settings {

// The application configuration "korvan-app-config.json": the instrument's fixed
// technical parameters, read only. Every section has a typed view; each read
// stores its default in the in-memory document, which is never written back.
// Main loop only (reads change the in-memory document).
class Configurations : public configuration::ConfigurationBase {
public:
    explicit Configurations(std::shared_ptr<kesto::JsonFile> file);
    Configurations(const Configurations&) = delete;
    Configurations& operator=(const Configurations&) = delete;

    // Root keys.
    int GetSealedTimeout() const { return GetInteger("SealedTimeout", 120); }
    int GetDimmTimeInSec() const { return GetInteger("DimmTimeInSec", 3); }

    const configuration::SamplingConstraints& GetSamplingConstraints() const { return samplingConstraints_; }
    const configuration::SimpleHeadController& GetSimpleHeadController() const { return simpleHeadController_; }
    const configuration::CalibrationPoints& GetCalibrationPoints() const { return calibrationPoints_; }
    const configuration::DisplayController& GetDisplayController() const { return displayController_; }
    const configuration::TimeCalibration& GetTimeCalibration() const { return timeCalibration_; }
    const configuration::PowerManager& GetPowerManager() const { return powerManager_; }
    const configuration::FlashMonitor& GetFlashMonitor() const { return flashMonitor_; }
    const configuration::UserManager& GetUserManager() const { return userManager_; }
    const configuration::WebServer& GetWebServer() const { return webServer_; }
    const configuration::Mesh& GetMesh() const { return mesh_; }
    const configuration::ManualTimerCheck& GetManualTimerCheck() const { return manualTimerCheck_; }
    const configuration::CleaningMode& GetCleaningMode() const { return cleaningMode_; }
    const configuration::FlushMode& GetFlushMode() const { return flushMode_; }
    const configuration::LocalUI& GetLocalUI() const { return localUi_; }
    const configuration::Buzzer& GetBuzzer() const { return buzzer_; }
    const configuration::Wifi& GetWifi() const { return wifi_; }
    const configuration::DeviceManager& GetDeviceManager() const { return deviceManager_; }

    // The in-memory document with every default stored so far.
    const Json::Value& GetJson() const { return file_->GetJson(); }

    // Every key of document that is given with another type than the one it is
    // read as, and every section that is not an object (or array), as
    // "<path>: expected <type>"; a document that is not an object is one fault
    // itself. Empty for a document that fits (absent keys take their defaults).
    static std::vector<std::string> FindTypeFaults(const Json::Value& document);

    // Called once at start: settings that weaken the instrument's protection are
    // logged and audited as warnings.
    void ReportStartWarnings(report::IAudittrailWriter& writer) const;

private:
    static Json::Value* PrepareRoot(kesto::JsonFile& file);
    // Reads every typed key once.
    void ReadAll() const;

    std::shared_ptr<kesto::JsonFile> file_;
    configuration::SamplingConstraints samplingConstraints_;
    configuration::SimpleHeadController simpleHeadController_;
    configuration::CalibrationPoints calibrationPoints_;
    configuration::DisplayController displayController_;
    configuration::TimeCalibration timeCalibration_;
    configuration::PowerManager powerManager_;
    configuration::FlashMonitor flashMonitor_;
    configuration::UserManager userManager_;
    configuration::WebServer webServer_;
    configuration::Mesh mesh_;
    configuration::ManualTimerCheck manualTimerCheck_;
    configuration::CleaningMode cleaningMode_;
    configuration::FlushMode flushMode_;
    configuration::LocalUI localUi_;
    configuration::Buzzer buzzer_;
    configuration::Wifi wifi_;
    configuration::DeviceManager deviceManager_;
};

}  // namespace korvan::settings
