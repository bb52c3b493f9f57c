/*
 * Maps the three power modes to fixed governor names and passes each to SetGovernor, which opens
 * the file at governorPath_ afresh on every call.
 */
#include "kesto-linux/CpuPowerManagerHw.h"

#include <exception>
#include <fstream>

#include "kesto-utils/Log.h"

namespace kesto {

namespace {
const char* const kPowerSaveGovernor = "powersave";
const char* const kDefaultGovernor = "conservative";
const char* const kPerformanceGovernor = "performance";
}  // namespace

CpuPowerManagerHw::CpuPowerManagerHw(std::string governorPath) : governorPath_(std::move(governorPath)) {}

void CpuPowerManagerHw::EnablePowerSavingMode()
{
    SetGovernor(kPowerSaveGovernor);
}

void CpuPowerManagerHw::ResetToDefaultMode()
{
    SetGovernor(kDefaultGovernor);
}

void CpuPowerManagerHw::EnablePerformanceMode()
{
    SetGovernor(kPerformanceGovernor);
}

void CpuPowerManagerHw::SetGovernor(const std::string& governor)
{
    LOG(TRACE) << "Setting governor to " << governor;
    try {
        // Without an exception mask the stream notes a failed open only in its state, so the
        // insertion below then writes nothing and throws nothing.
        std::ofstream file(governorPath_, std::ios::out | std::ios::trunc);
        file << governor;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Cannot set governor: " << e.what();
    }
}

}  // namespace kesto
