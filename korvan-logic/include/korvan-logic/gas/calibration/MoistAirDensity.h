#pragma once

namespace korvan::gas {

// Density of moist air in kg/m³ from pressure (hPa), temperature (°C) and
// relative humidity (%), with the saturation pressure over water after
// Goff-Gratch. Single precision where the instrument's results were always made
// in single precision, so figures match those of earlier certificates.
float CalculateMoistAirDensity(float pressure, float temperature, float humidity);

}  // namespace korvan::gas
