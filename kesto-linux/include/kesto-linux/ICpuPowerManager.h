#pragma once

namespace kesto {

// Switches the CPU frequency governor between a power-saving, a default and a
// performance mode.
class ICpuPowerManager {
public:
    virtual ~ICpuPowerManager() = default;

    virtual void EnablePowerSavingMode() = 0;
    virtual void ResetToDefaultMode() = 0;
    virtual void EnablePerformanceMode() = 0;
};

}  // namespace kesto
