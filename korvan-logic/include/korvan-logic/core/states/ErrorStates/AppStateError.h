#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainError;

// Stand-in until the error states are built: shows the empty screen.
class AppStateError : public AppState {
public:
    static constexpr const char* kName = "Error";

    AppStateError(std::shared_ptr<AppComponents> components, StateDomainError* domain, kesto::ErrorCode code);
    void OnEnter() override;
    kesto::ErrorCode GetErrorCode() const override { return code_; }

private:
    kesto::ErrorCode code_;
};

}  // namespace korvan::core
