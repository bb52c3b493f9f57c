#pragma once

#include <string>

#include "kesto-linux/ICpuPowerManager.h"

namespace kesto {

// Sets the governor through the cpufreq sysfs file of the first CPU policy:
// "powersave", "conservative" (default) or "performance".
class CpuPowerManagerHw : public ICpuPowerManager {
public:
    static constexpr const char* kDefaultGovernorPath = "/sys/devices/system/cpu/cpufreq/policy0/scaling_governor";

    explicit CpuPowerManagerHw(std::string governorPath = kDefaultGovernorPath);

    void EnablePowerSavingMode() override;
    void ResetToDefaultMode() override;
    void EnablePerformanceMode() override;

    // Writes the governor name (no line end) into the governor file. A file that
    // cannot be opened or written is not reported: on a machine without cpufreq
    // the modes simply have no effect.
    void SetGovernor(const std::string& governor);

private:
    std::string governorPath_;
};

}  // namespace kesto
