#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "kesto-settings/SettingsRecords.h"
#include "kesto-utils/DateTime.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace kesto {
class SettingsNode;
}
namespace korvan::gas {
class CalibrationPoint;
}

namespace korvan::local_ui {

// The last step of preparing a sampling run: one row each for the calibration
// point (flow rate and lid), the volume (or the SQS programme) and the start
// delay. A touch on a row steps to its next choice; "start" hands the chosen
// values to the caller. It also shows the calibration validity of the head and
// withholds the start while the battery is too low or while a settings change
// waits for an approval the user may not give. Main loop only.
class SamplingSettingsScreen : public sigc::trackable {
public:
    using StartSlot = sigc::slot<void(std::chrono::seconds initialDelay, float volume,
                                      std::shared_ptr<gas::CalibrationPoint> point,
                                      std::chrono::seconds waitBetweenCycles, int cycles)>;

    explicit SamplingSettingsScreen(std::shared_ptr<SvgScreenHandler> handler);

    // sqsMode is the settings node "SQSMode" (Enable, Volume, Cycles, Duration).
    std::shared_ptr<SvgScreenHandler> Show(const std::vector<std::shared_ptr<gas::CalibrationPoint>>& points,
                                           const std::vector<kesto::Volume>& volumes,
                                           const kesto::SettingsNode& sqsMode,
                                           const std::vector<kesto::Delay>& delays, const StartSlot& start);
    void Refresh();

    // Take effect at the next redraw.
    void SetInsufficientBattery(bool insufficient) { insufficientBattery_ = insufficient; }
    void SetApprovalRequired(bool required) { approvalRequired_ = required; }
    void SetCanApproveSettings(bool canApprove) { canApproveSettings_ = canApprove; }

    void ShowCalibrationTrackedExternally();
    void ShowCalibrationInvalid();
    // validity: from now to the end of the head's flow calibration.
    void SetCalibrationValidity(kesto::TimePeriod validity);

    // The point of the selected lid row; the first point when none matches it.
    std::shared_ptr<gas::CalibrationPoint> GetCalibrationPoint() const;

    // For tests.
    int GetCalibrationStatus() const { return calibrationStatus_; }
    const std::map<std::string, std::string>& GetValues() const { return values_; }

private:
    void RebuildLidRows();
    void RebuildVolumeRows(const std::vector<kesto::Volume>& volumes, const kesto::SettingsNode& sqsMode);
    void RebuildDelays(const std::vector<kesto::Delay>& delays);
    void SetVolumeText();
    void StepLid();
    void StepVolume();
    void StepDelay();
    void Redraw();
    void UpdateLayers();
    void Start();

    std::shared_ptr<SvgScreenHandler> handler_;
    std::map<std::string, std::string> values_;
    const std::map<std::string, bool> visibility_;
    std::map<std::string, SvgScreenHandler::KeySlot> callbacks_;
    std::vector<std::shared_ptr<gas::CalibrationPoint>> points_;
    int lidIndex_ = 0;
    int volumeIndex_ = 0;
    int delayIndex_ = 0;
    std::vector<std::pair<std::string, std::string>> lidRows_;
    std::vector<float> volumes_;
    std::vector<int> delays_;
    std::vector<int> cycles_;
    std::vector<int> waits_;
    std::function<void(std::chrono::seconds, float, std::shared_ptr<gas::CalibrationPoint>, std::chrono::seconds,
                       int)>
        start_;
    int calibrationStatus_ = 0;
    bool insufficientBattery_ = false;
    bool approvalRequired_ = false;
    bool canApproveSettings_ = false;
};

}  // namespace korvan::local_ui
