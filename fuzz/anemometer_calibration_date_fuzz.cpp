// The anemometer's own calibration date and interval as its device information
// gives them: any text and any interval give a date, never a fault or an overflow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "korvan-logic/core/states/FlowCalibrationStates/AppStateCheckAnemometer.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    korvan::AnemometerDeviceInformation info;
    if (size >= sizeof(std::int32_t)) {
        std::memcpy(&info.calibInterval, data, sizeof(std::int32_t));
        data += sizeof(std::int32_t);
        size -= sizeof(std::int32_t);
    }
    info.calibDateTime.assign(reinterpret_cast<const char*>(data), size);
    static_cast<void>(korvan::core::AppStateCheckAnemometer::GetCalibrationExpirationDate(info));
    return 0;
}
