#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kesto-linux/IUsbPd.h"
#include "kesto-utils/IReportWriter.h"
#include "kesto-utils/SelfTest.h"

namespace kesto {

// Reads the USB-C port from the power-supply and Type-C class directories of the
// kernel's Type-C port manager. Every file that cannot be opened is written to
// the audit trail (-11394 "Unable to access USB PD chip"); the values then fall
// back to 0 V, 0 A, the configured limits and a role taken from the voltage.
class UsbPdHw : public IUsbPd, public ISelfTestable {
public:
    static constexpr ErrorCode kErrorUsbPdChip = static_cast<ErrorCode>(-11394);

    UsbPdHw(const Config& config, std::shared_ptr<IReportWriter> reportWriter);

    const Status* GetStatus(bool update) override;
    void UpdateConfiguration() override;

    // Appends one result: passed when the power-supply type reads "USB".
    void RunSelfTest(std::shared_ptr<std::vector<SelfTestResult>> results) override;

    // The first line of the file without its line end; the empty text (after the
    // audit entry and an error log) when the file cannot be opened.
    std::string ReadValue(const std::string& path);

private:
    enum class Advertisement { kUnknown = 0, kDefault = 1, kNone = 2, kFound = 3 };

    float ReadMicroUnits(const std::string& path, const char* article);

    Status status_;
    std::shared_ptr<IReportWriter> reportWriter_;
    std::string powerSupplyPath_;
    std::string typeCPath_;
    float nonPdInputCurrentA_;
    float nonPdInputBoostCurrentA_;
    Advertisement advertisement_ = Advertisement::kUnknown;
};

}  // namespace kesto
