#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>

#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/device/BarcodeReader.h"
#include "korvan-logic/util/Timer.h"

namespace korvan::core {

// Lets a state take one scanned barcode. The scanner types like a keyboard; its
// text is cut into lines, each line is offered to CheckBarcode, and the first
// accepted one reaches OnBarcodeAccepted 600 ms later. Lines after it are dropped.
//
// A mixin: the concrete state derives from it and from AppState, and constructs
// the one AppState part itself. Main loop only.
class AppStateBarcodeScan : public virtual AppState {
public:
    static constexpr std::chrono::milliseconds kAcceptanceDelay{600};

    ~AppStateBarcodeScan() override;

    // true accepts the scanned line.
    virtual bool CheckBarcode(const std::string& code) = 0;
    virtual void OnBarcodeAccepted(const std::string& code) = 0;

    // Listens to the main window's text; a second call does nothing.
    void StartBarcodeScanning();
    void OnTextReceived(const std::string& text);
    void OnBarcodeRead(const std::string& line);

protected:
    // The AppState part is constructed by the most derived state.
    AppStateBarcodeScan();

private:
    BarcodeReader reader_;
    util::Timer acceptanceTimer_;
    std::string acceptedCode_;
    std::shared_ptr<const kesto::TaskContext> acceptedBy_;
    std::optional<std::uint64_t> listenerKey_;
};

}  // namespace korvan::core
