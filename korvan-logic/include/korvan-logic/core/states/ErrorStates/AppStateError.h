#pragma once

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::core {

class StateDomainError;

// Shows the error that stopped the instrument, with "Poweroff" and "Re_init"
// (start again from the start-up warnings; for files found damaged, which the
// screen, the row and the log name, the program starts again and reads every
// file anew). The first error stays on screen:
// later errors and head errors are only logged, and the power button does
// nothing.
class AppStateError : public AppStateOf<AppStateError, StateDomainError> {
public:
    static constexpr const char* kName = "Error";

    AppStateError(std::shared_ptr<AppComponents> components, StateDomainError* domain, kesto::ErrorCode code);
    void OnEnter() override;
    void OnHeadError(const gas::Exception& exception) override;
    void OnError(kesto::ErrorCode code) override;
    void OnPowerButtonPressed() override {}
    kesto::ErrorCode GetErrorCode() const override { return code_; }

    // A head exception type's name spelled out: "kAgarNotDetected" gives
    // "AGAR NOT DETECTED"; empty for a type without a name.
    static std::string SpellOutExceptionType(int type);

private:
    void PowerOff();
    void Restart();

    kesto::ErrorCode code_;
};

}  // namespace korvan::core
