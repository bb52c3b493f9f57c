#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace korvan {

namespace gas {
class CalibrationPoint;
}

// Stand-in until the sampling records are built: the status record of one
// sampling run, holding what the preparation states fill in.
class WritableSamplingStatus {
public:
    WritableSamplingStatus() = default;
    virtual ~WritableSamplingStatus() = default;
    WritableSamplingStatus(const WritableSamplingStatus&) = delete;
    WritableSamplingStatus& operator=(const WritableSamplingStatus&) = delete;

    void SetPlateBarcode(const std::string& code) { plateBarcode_ = code; }
    void SetLidBarcode(const std::string& code) { lidBarcode_ = code; }
    void SetLocationBarcode(const std::string& code) { locationBarcode_ = code; }
    const std::optional<std::string>& GetPlateBarcode() const { return plateBarcode_; }
    const std::optional<std::string>& GetLidBarcode() const { return lidBarcode_; }
    const std::optional<std::string>& GetLocationBarcode() const { return locationBarcode_; }

    // No result and no barcode yet.
    bool IsUnused() const { return !initialized_ && !plateBarcode_ && !lidBarcode_ && !locationBarcode_; }

    void SetParameters(std::chrono::seconds initialDelay, float volume, std::shared_ptr<gas::CalibrationPoint> point,
                       std::chrono::seconds delayBetweenCycles, int cycles)
    {
        initialized_ = true;
        initialDelay_ = initialDelay;
        volume_ = volume;
        point_ = std::move(point);
        delayBetweenCycles_ = delayBetweenCycles;
        cycles_ = cycles;
        completedCycles_ = 0;
    }
    std::chrono::seconds GetInitialDelay() const { return initialDelay_; }
    float GetVolume() const { return volume_; }
    const std::shared_ptr<gas::CalibrationPoint>& GetCalibrationPoint() const { return point_; }
    std::chrono::seconds GetDelayBetweenCycles() const { return delayBetweenCycles_; }
    int GetCycles() const { return cycles_; }
    int GetCompletedCycles() const { return completedCycles_; }

private:
    bool initialized_ = false;
    std::optional<std::string> plateBarcode_;
    std::optional<std::string> lidBarcode_;
    std::optional<std::string> locationBarcode_;
    std::chrono::seconds initialDelay_{0};
    float volume_ = 0.0F;
    std::shared_ptr<gas::CalibrationPoint> point_;
    std::chrono::seconds delayBetweenCycles_{0};
    int cycles_ = 0;
    int completedCycles_ = 0;
};

}  // namespace korvan
