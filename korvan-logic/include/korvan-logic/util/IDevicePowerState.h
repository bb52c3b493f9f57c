#pragma once

namespace korvan {

// The application's own power state as the web layer reads it: work is refused
// while the device is off.
// 2 is reserved: no power state reports it.
enum class DeviceState : int { Off = 0, Standby = 1, On = 3 };

namespace util {

class IDevicePowerState {
public:
    virtual DeviceState GetDeviceState() = 0;

protected:
    ~IDevicePowerState() = default;
};

}  // namespace util
}  // namespace korvan
