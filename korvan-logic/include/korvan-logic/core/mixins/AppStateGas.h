#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

// Mixed into the states that work the sampling head (flow calibration, leak
// test, sampling run): the web's confirmation of a local dialog is ignored
// unless the state overrides it.
class AppStateGas : public virtual AppState {
public:
    ~AppStateGas() override;

    void OnWebConfirmDialog() override;

protected:
    AppStateGas();
};

}  // namespace korvan::core
