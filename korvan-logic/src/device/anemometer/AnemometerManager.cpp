#include "korvan-logic/device/AnemometerManager.h"

#include "kesto-utils/Log.h"

namespace korvan {

AnemometerManager::AnemometerManager(std::shared_ptr<kesto::IUart> uart,
                                     std::shared_ptr<report::IAudittrailWriter> writer,
                                     std::shared_ptr<AnemometerController> controller) :
    uart_(std::move(uart)), writer_(std::move(writer)), controller_(std::move(controller))
{
    LOG(TRACE) << "Construct...";
}

void AnemometerManager::Connect()
{
    if (!uart_->Exists()) {
        controller_->TryReInit();
        return;
    }
    if (!link_) {
        auto link = std::make_shared<AnemometerSerialCommunication>(uart_, writer_, errorSlot_);
        if (!link->IsInitialized()) {
            // Dropped at once: its destructor closes the port; the controller
            // keeps whatever link it had.
            return;
        }
        link_ = std::move(link);
    }
    controller_->SetCommunication(link_, true);
}

void AnemometerManager::Disconnect()
{
    link_.reset();
}

void AnemometerManager::OnAnemometerConnectionChanged(bool plugged)
{
    if (plugged) {
        Connect();
    } else {
        Disconnect();
    }
}

}  // namespace korvan
