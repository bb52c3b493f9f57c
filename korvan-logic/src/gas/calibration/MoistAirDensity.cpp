/*
 * Computes the density of moist air in kg/m³ as the sum of a dry air part and a water vapour part,
 * using the Goff-Gratch formula for the saturation pressure.
 */
#include "korvan-logic/gas/calibration/MoistAirDensity.h"

#include <cmath>

namespace korvan::gas {

// Takes hPa, °C and percent relative humidity. At 1013.25 hPa, 20 °C and 0 % the result is 101325
// / (287.058 * 293.15), about 1.204.
float CalculateMoistAirDensity(float pressure, float temperature, float humidity)
{
    constexpr double kSteamPointTemperature = 373.16;   // K
    constexpr double kLog10SteamPointPressure = 3.0057148979490314;  // log10(1013.246 hPa)
    constexpr float kDryAirGasConstant = 287.058F;       // J/(kg K)
    constexpr float kWaterVapourGasConstant = 461.523F;  // J/(kg K)

    const auto kelvin = static_cast<float>(static_cast<double>(temperature) + 273.15);
    const double t = kelvin;
    const double ratio = kSteamPointTemperature / t;
    // At 373.16 K the ratio is 1 and the other terms vanish, which leaves 1013.246 hPa.
    const double exponent = -7.90298 * (ratio - 1.0) + 5.02808 * std::log10(ratio) -
                            1.3816e-7 * (std::pow(10.0, 11.344 * (1.0 - t / kSteamPointTemperature)) - 1.0) +
                            8.1328e-3 * (std::pow(10.0, -3.49149 * (ratio - 1.0)) - 1.0) + kLog10SteamPointPressure;
    const auto saturationHpa = std::pow(10.0, static_cast<double>(static_cast<float>(exponent)));
    const auto saturationPa = static_cast<float>(saturationHpa * 100.0);
    const float vapour = saturationPa * humidity / 100.0F;
    // Pressure goes from hPa to Pa here to match the vapour's unit.
    const float dryAir = pressure * 100.0F - vapour;
    return dryAir / (kDryAirGasConstant * kelvin) + vapour / (kWaterVapourGasConstant * kelvin);
}

}  // namespace korvan::gas
