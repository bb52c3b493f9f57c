#pragma once

#include <memory>

#include <sigc++/sigc++.h>

#include "kesto-hal/IComm.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/anemometer/AnemometerSerialCommunication.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {

// Makes the serial link to the anemometer when its port is present, hands it to
// the controller once its start-up (which runs off the main loop) succeeded,
// and drops it when the port is unplugged. The only owner of the link.
class AnemometerManager : public sigc::trackable {
public:
    AnemometerManager(std::shared_ptr<kesto::IUart> uart, std::shared_ptr<report::IAudittrailWriter> writer,
                      std::shared_ptr<AnemometerController> controller);

    // A link made afterwards reports its failures here.
    void SetErrorCallback(sigc::slot<void(kesto::ErrorCode)> slot) { errorSlot_ = std::move(slot); }
    const sigc::slot<void(kesto::ErrorCode)>& GetErrorCallback() const { return errorSlot_; }
    // Starts a link when the port exists and none is held or starting (or
    // restarts the controller's current link when the port does not exist);
    // a held link is handed to the controller again.
    void Connect();
    void Disconnect();
    void OnAnemometerConnectionChanged(bool plugged);

    std::shared_ptr<kesto::IUart> GetUart() const { return uart_; }
    bool HasLink() const { return link_ != nullptr; }
    bool IsStarting() const { return starting_ != nullptr; }

private:
    void OnStarted(const AnemometerSerialCommunication* link, bool initialized);

    std::shared_ptr<kesto::IUart> uart_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<AnemometerController> controller_;
    std::shared_ptr<AnemometerSerialCommunication> link_;
    std::shared_ptr<AnemometerSerialCommunication> starting_;
    sigc::slot<void(kesto::ErrorCode)> errorSlot_;
};

}  // namespace korvan
