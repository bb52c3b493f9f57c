/*
 * Turns the averaged readings of one calibration point into a deviation in percent and a verdict.
 * The mean reference flow is converted to the unit of the operation mode, using mean pressure and
 * temperature, and then compared with the target flow of the point. The conversion is a free
 * function, so other flows can go through the same formula. Both Reset methods empty what a run
 * has gathered.
 */
#include "korvan-logic/gas/calibration/CalibrationStatus.h"

#include <cmath>

#include "kesto-utils/Log.h"
#include "korvan-logic/gas/calibration/AdjustmentStatus.h"
#include "korvan-logic/gas/calibration/MoistAirDensity.h"

namespace korvan::gas {

namespace {
constexpr float kStandardPressure = 1013.25F;
constexpr float kStandardTemperatureKelvin = 293.15F;

float RoundToTenth(float value)
{
    return std::round(value * 10.0F) / 10.0F;
}
}  // namespace

float ConvertFlowToOperationMode(std::uint8_t operationMode, float flow, float pressure, float temperature,
                                 float humidity)
{
    switch (operationMode) {
    // Scales by pressure in hPa and temperature in °C: at 1013.25 and 20 the flow stays the same,
    // at half that pressure it halves.
    case 0: {
        const float scaled = flow * pressure / kStandardPressure * kStandardTemperatureKelvin;
        return static_cast<float>(static_cast<double>(scaled) / (static_cast<double>(temperature) + 273.15));
    }
    case 2:
        // Actual volume times actual density gives the mass flow; over the
        // density of dry air at 1013.25 hPa and 20 °C it is normal litres.
        return flow * CalculateMoistAirDensity(pressure, temperature, humidity) /
               CalculateMoistAirDensity(kStandardPressure, 20.0F, 0.0F);
    default:
        return flow;
    }
}

void CalibrationStatus::Reset()
{
    StatusBase::Reset();
    // Held outside the base class, so it must be cleared here too, or old samples would enter the
    // next mean.
    headVolumeFlow_.clear();
}

float CalibrationStatus::GetOperationFlowDeviationPercent() const
{
    const float q = GetMeanRefVolumeFlow();
    const float p = GetMeanRefPressure();
    const float t = GetMeanRefTemperature();
    LOG(DEBUG) << "GetMeanRefVolumeFlow(): " << q << " GetMeanRefPressure(): " << p << " GetMeanRefTemperature(): " << t
               << " _operation_mode:" << static_cast<unsigned>(operationMode_);
    // Both sides are rounded to tenths first, so 28.34 against a target of 28.3 gives a deviation
    // of 0. Humidity goes in as 0, so mode 2 takes the air as dry here.
    const float reference = RoundToTenth(ConvertFlowToOperationMode(operationMode_, q, p, t, 0.0F));
    const auto& point = GetCalibrationPoint();
    const float target = RoundToTenth(point ? point->GetFlowRate() : 0.0F);
    const float deviation = (reference - target) / target * 100.0F;
    LOG(DEBUG) << "refFlowRate in GetOperationFlowDeviationPercent: " << reference << "., targetFlowRate: " << target
               << ". Deviaton:" << deviation;
    return deviation;
}

bool CalibrationStatus::IsWithinTolerance() const
{
    const float deviation = GetOperationFlowDeviationPercent();
    const auto& point = GetCalibrationPoint();
    const float flow = point ? point->GetFlowRate() : 0.0F;
    const float limit = flow < 100.0F ? highFlowTolerance_ : lowFlowTolerance_;
    // The limits are fractions while the deviation is in percent: 0.05 allows 5 percent either
    // way.
    return std::fabs(deviation) <= limit * 100.0F;
}

void AdjustmentStatus::Reset()
{
    StatusBase::Reset();
    for (auto& list : lists_) {
        list.clear();
    }
    targetFlowRate_ = 0.0F;
}

}  // namespace korvan::gas
