#pragma once

#include <cstdint>
#include <vector>

#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan::gas {

// The record of one point's flow adjustment: the target at the anemometer, the
// regulated blower speed and the side-by-side samples at that speed (lists of
// their own, apart from the environment lists of the base).
class AdjustmentStatus : public StatusBase {
public:
    AdjustmentStatus() = default;

    // Also empties the side-by-side lists and the target; the speed stays.
    void Reset() override;

    void SetTargetFlowRate(float value) { targetFlowRate_ = value; }
    float GetTargetFlowRate() const { return targetFlowRate_; }
    void SetAdjustedRpm(std::int32_t value) { adjustedRpm_ = value; }
    std::int32_t GetAdjustedRpm() const { return adjustedRpm_; }

    enum List : std::size_t {
        kRefPressure,
        kRefTemperature,
        kRefVolumeFlow,
        kHeadVolumeFlow,
        kHeadPressure,
        kHeadTemperature,
        kHeadHumidity,
        kFlowSensor1DiffPressure,
        kFlowSensor2DiffPressure,
        kPwm,
        kMotorCurrent,
        kMotorVoltage,
        kMotorTemperature,
        kListCount
    };
    void Add(List list, float value) { lists_.at(list).push_back(value); }
    float GetMean(List list) const { return StatusBase::GetMean(lists_.at(list)); }
    std::size_t GetCount(List list) const { return lists_.at(list).size(); }

private:
    float targetFlowRate_ = 0.0F;
    std::int32_t adjustedRpm_ = 0;
    std::vector<std::vector<float>> lists_ = std::vector<std::vector<float>>(kListCount);
};

}  // namespace korvan::gas
