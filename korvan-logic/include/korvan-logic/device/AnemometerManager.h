#pragma once

#include <memory>

#include <sigc++/sigc++.h>

#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {

// Connects the anemometer's serial link when the anemometer is plugged in.
// Stand-in until the anemometer is built: only remembers whether it is plugged.
class AnemometerManager {
public:
    AnemometerManager(std::shared_ptr<AnemometerUart> uart, std::shared_ptr<report::IAudittrailWriter> writer,
                      std::shared_ptr<AnemometerController> controller) :
        uart_(std::move(uart)), writer_(std::move(writer)), controller_(std::move(controller))
    {
    }

    void SetErrorCallback(sigc::slot<void(kesto::ErrorCode)> slot) { errorSlot_ = std::move(slot); }
    const sigc::slot<void(kesto::ErrorCode)>& GetErrorCallback() const { return errorSlot_; }
    void OnAnemometerConnectionChanged(bool plugged) { plugged_ = plugged; }
    bool IsPlugged() const { return plugged_; }
    std::shared_ptr<AnemometerUart> GetUart() const { return uart_; }

private:
    std::shared_ptr<AnemometerUart> uart_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<AnemometerController> controller_;
    sigc::slot<void(kesto::ErrorCode)> errorSlot_;
    bool plugged_ = false;
};

}  // namespace korvan
