#include "kesto-linux/UsbPdHw.h"

#include <fstream>
#include <iomanip>
#include <optional>
#include <regex>

#include "kesto-utils/Conversions.h"
#include "kesto-utils/Log.h"

namespace kesto {

namespace {

void LogNotConverted(const std::string& path, const char* article)
{
    LOG(ERROR) << "Parameter value " << std::quoted(path) << " could not be converted to " << article << " float!";
}

}  // namespace

UsbPdHw::UsbPdHw(const Config& config, std::shared_ptr<IReportWriter> reportWriter)
    : reportWriter_(std::move(reportWriter)),
      powerSupplyPath_(config.powerSupplyPath),
      typeCPath_(config.typeCPath),
      nonPdInputCurrentA_(config.nonPdInputCurrentA),
      nonPdInputBoostCurrentA_(config.nonPdInputBoostCurrentA)
{
    LOG(TRACE) << "Construct " << powerSupplyPath_;
}

const IUsbPd::Status* UsbPdHw::GetStatus(bool update)
{
    if (update) {
        UpdateConfiguration();
    }
    return &status_;
}

std::string UsbPdHw::ReadValue(const std::string& path)
{
    std::ifstream file(path);
    if (!file.is_open()) {
        if (reportWriter_) {
            reportWriter_->WriteCode(kErrorUsbPdChip);
        }
        LOG(ERROR) << "Unable to open device: " << path;
        return {};
    }
    std::string line;
    std::getline(file, line);
    return line;
}

float UsbPdHw::ReadMicroUnits(const std::string& path, const char* article)
{
    const auto value = kesto::ReadFloat(ReadValue(path));
    if (!value) {
        LogNotConverted(path, article);
        return 0.0f;
    }
    return *value / 1000000.0f;
}

void UsbPdHw::UpdateConfiguration()
{
    const float current = ReadMicroUnits(powerSupplyPath_ + "/current_now", "an");
    status_.inputVoltage = ReadMicroUnits(powerSupplyPath_ + "/voltage_now", "a");

    // The Type-C class marks the active role in brackets, e.g. "[source] sink".
    static const std::regex kSourceActive(R"(\w*\[source\]\w*)", std::regex::ECMAScript);
    const std::string role = ReadValue(typeCPath_ + "/port0/power_role");
    if (std::regex_search(role, kSourceActive)) {
        status_.role = kRoleSource;
    } else {
        status_.role = status_.inputVoltage != 0.0f ? kRoleSink : kRoleUnconnected;
    }

    // "Rp" is the Type-C pull-up resistor through which a source advertises its current.
    const std::string currentMaxPath = powerSupplyPath_ + "/current_max";
    const std::string currentMax = ReadValue(currentMaxPath);
    if (currentMax == "default") {
        if (advertisement_ != Advertisement::kDefault) {
            advertisement_ = Advertisement::kDefault;
            LOG(DEBUG) << "Rp for Max_Current not detected:" << currentMax;
        }
        status_.maxInputCurrent = nonPdInputCurrentA_;
        status_.maxInputCurrentWithBoost = nonPdInputBoostCurrentA_;
        return;
    }
    float max = current;
    if (const auto value = kesto::ReadFloat(currentMax)) {
        max = *value / 1000000.0f;
    } else {
        LogNotConverted(currentMaxPath, "an");
    }
    if (max < 0.005f) {
        if (advertisement_ != Advertisement::kNone) {
            advertisement_ = Advertisement::kNone;
            LOG(DEBUG) << "Rp for Max_Current not detected:" << max;
        }
        status_.maxInputCurrent = nonPdInputCurrentA_;
        status_.maxInputCurrentWithBoost = nonPdInputBoostCurrentA_;
    } else {
        if (advertisement_ != Advertisement::kFound) {
            advertisement_ = Advertisement::kFound;
            LOG(DEBUG) << "Rp for Max_Current detected:" << max;
        }
        status_.maxInputCurrent = max;
        status_.maxInputCurrentWithBoost = max;
    }
}

void UsbPdHw::RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results)
{
    const bool passed = ReadValue(powerSupplyPath_ + "/type") == "USB";
    LOG(INFO) << "Checking communication to power delivery chip: " << (passed ? "passed" : "failed");
    if (results) {
        results->push_back(
            {passed, passed ? "Communication with USB PD chip works" : "Communication with USB PD chip failed"});
    }
}

}  // namespace kesto
