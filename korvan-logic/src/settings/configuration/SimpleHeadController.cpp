/*
 * Reads head settings by name, falling back to defaults for missing ones and to 115200 for a baud
 * rate that is not listed.
 */
#include "korvan-logic/settings/configuration/SimpleHeadController.h"

#include <cmath>

#include "kesto-utils/Log.h"

namespace korvan::settings::configuration {

float gascontrol::FlowCalibration::GetAdjustmentFlowOffset(float defaultValue) const
{
    const float offset = GetFloat("AdjustmentFlowOffset", static_cast<double>(defaultValue));
    if (std::fabs(offset) > 100.0F) {
        LOG(ERROR) << "AdjustmentFlowOffset outside range";
    }
    return offset;
}

unsigned gascontrol::HeadCommunication::GetBaudRate() const
{
    const unsigned rate = GetUnsigned("BaudRate", 115200U);
    switch (rate) {
    case 9600:
    case 921600:
    case 1200:
    case 115200:
        return rate;
    default:
        return 115200;
    }
}

kesto::Duration SimpleHeadController::GetHeadPowerOffDelayMilliseconds(unsigned defaultValue) const
{
    // Held in 64 bits before the multiplication: 5000 ms becomes 5000000000, which no longer fits
    // an unsigned 32-bit value.
    const std::int64_t milliseconds = GetUnsigned("HeadPowerOffDelayMilliseconds", defaultValue);
    return kesto::Duration(milliseconds * 1000000);
}

}  // namespace korvan::settings::configuration
