/*
 * Collects scanned text into lines and hands one accepted code to the derived state after a delay.
 * Window text passes through the reader to the check; a code that passes is stored with the task
 * context it came in, and the timer delivers it later. StartBarcodeScanning must be called before
 * window text arrives.
 */
#include "korvan-logic/core/mixins/AppStateBarcodeScan.h"

#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/MainWindow.h"

namespace korvan::core {

AppStateBarcodeScan::AppStateBarcodeScan() :
    AppState(),
    acceptanceTimer_(
        [this](std::chrono::nanoseconds) {
            // Accepted only once the state is shown again.
            if (IsDomainPaused()) {
                // The whole delay starts again, so a paused domain is asked once per delay until
                // it resumes.
                acceptanceTimer_.StartSingleShot(kAcceptanceDelay);
                return;
            }
            // A local copy keeps the text valid for the handler independently of the member.
            const std::string code = acceptedCode_;
            // The scan's rows are those of whoever scanned it, written a
            // moment after the key that ended the code.
            if (const auto scanner = acceptedBy_) {
                const kesto::TaskContext::Scope scope(scanner);
                OnBarcodeAccepted(code);
                return;
            }
            OnBarcodeAccepted(code);
        },
        components_->GetMainloop())
{
    reader_.RegisterCallback([this](const std::string& line) { OnBarcodeRead(line); });
}

AppStateBarcodeScan::~AppStateBarcodeScan()
{
    reader_.UnregisterCallback();
    if (listenerKey_) {
        if (auto window = components_->GetMainWindow()) {
            window->KeyTextEntered.Disconnect(*listenerKey_);
        }
    }
}

// A second call does nothing, otherwise each key would arrive twice.
void AppStateBarcodeScan::StartBarcodeScanning()
{
    if (listenerKey_) {
        return;
    }
    auto window = components_->GetMainWindow();
    if (!window) {
        LOG(ERROR) << "No main window: scanned codes do not reach " << GetName();
        return;
    }
    listenerKey_ = window->KeyTextEntered.Connect(
        sigc::mem_fun(*this, &AppStateBarcodeScan::OnTextReceived));
}

void AppStateBarcodeScan::OnTextReceived(const std::string& text)
{
    // Keys belong to the subroutine's screen while the domain is paused.
    if (IsDomainPaused()) {
        return;
    }
    reader_.OnTextReceived(text);
}

// A refused line leaves the reader callback in place, so another scan can follow. An accepted one
// removes it, which means acceptedCode_ cannot be overwritten during the delay.
void AppStateBarcodeScan::OnBarcodeRead(const std::string& line)
{
    if (!CheckBarcode(line)) {
        return;
    }
    acceptedCode_ = line;
    // Remembered now because the timer callback runs later, outside the context of the scan.
    acceptedBy_ = kesto::TaskContext::Current();
    reader_.UnregisterCallback();
    acceptanceTimer_.StartSingleShot(kAcceptanceDelay);
}

}  // namespace korvan::core
