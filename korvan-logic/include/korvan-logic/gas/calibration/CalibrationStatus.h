#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "korvan-logic/device/anemometer/PellanCommands.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan::gas {

// A flow in the unit of the operation mode from a volume flow at pressure (hPa),
// temperature (°C) and humidity (% RH): SLPM at 1013.25 hPa and 20 °C, NLPM as
// the mass flow of dry air at those conditions, LPM and RPML unchanged.
float ConvertFlowToOperationMode(std::uint8_t operationMode, float flow, float pressure, float temperature,
                                 float humidity);

// The record of one point's calibration run.
class CalibrationStatus : public StatusBase {
public:
    // Tolerances as fractions (0.00025 for 0.025 percent).
    CalibrationStatus(std::uint8_t operationMode, float lowFlowTolerance, float highFlowTolerance) :
        operationMode_(operationMode), lowFlowTolerance_(lowFlowTolerance), highFlowTolerance_(highFlowTolerance)
    {
    }

    // Also empties the head flows; mode, tolerances and reference device stay.
    void Reset() override;

    std::uint8_t GetOperationMode() const { return operationMode_; }
    float GetLowFlowTolerance() const { return lowFlowTolerance_; }
    float GetHighFlowTolerance() const { return highFlowTolerance_; }

    void AddHeadVolumeFlow(float value) { headVolumeFlow_.push_back(value); }
    float GetMeanHeadVolumeFlow() const { return GetMean(headVolumeFlow_); }
    std::size_t GetHeadVolumeFlowCount() const { return headVolumeFlow_.size(); }

    void SetReferenceDevice(std::optional<AnemometerDeviceInformation> device) { referenceDevice_ = std::move(device); }
    std::optional<AnemometerDeviceInformation> GetReferenceDevice() const { return referenceDevice_; }

    // Deviation of the converted reference flow from the target in percent,
    // both rounded to one decimal first.
    float GetOperationFlowDeviationPercent() const;
    // Points below 100 L/min are judged against the high-flow tolerance, the
    // others against the low-flow one; a NaN deviation never passes.
    bool IsWithinTolerance() const;

private:
    std::uint8_t operationMode_;
    float lowFlowTolerance_;
    float highFlowTolerance_;
    std::vector<float> headVolumeFlow_;
    std::optional<AnemometerDeviceInformation> referenceDevice_;
};

}  // namespace korvan::gas
