/*
 * Turns plug events into a serial link to the anemometer and hands that link to the controller
 * once its start-up has succeeded. A new link is held in starting_ and moves to link_ only on
 * success, so a repeated Connect() neither starts a second one nor offers an unfinished one.
 * Disconnect() gives up both.
 */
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
    if (starting_) {
        // The link being started is handed over when its start-up ends.
        return;
    }
    if (!uart_->Exists()) {
        controller_->TryReInit();
        return;
    }
    if (link_) {
        controller_->SetCommunication(link_, true);
        return;
    }
    starting_ = std::make_shared<AnemometerSerialCommunication>(uart_, writer_, errorSlot_);
    starting_->Start(sigc::track_obj(
        [this, link = starting_.get()](bool initialized) { OnStarted(link, initialized); }, *this));
}

void AnemometerManager::OnStarted(const AnemometerSerialCommunication* link, bool initialized)
{
    // Only the link still being started may report; after Disconnect() starting_ is null and
    // matches no link.
    if (starting_.get() != link) {
        return;
    }
    // Moving it out empties starting_ on failure too, so the next Connect() can try again.
    auto started = std::move(starting_);
    if (!initialized) {
        // Dropped: its destructor closes the port; the controller keeps
        // whatever link it had.
        return;
    }
    link_ = std::move(started);
    controller_->SetCommunication(link_, true);
}

void AnemometerManager::Disconnect()
{
    starting_.reset();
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
