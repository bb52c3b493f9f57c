#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"
#include "korvan-logic/core/mixins/AppStateSetNewPasswordAllowed.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

namespace korvan::core {

class StateDomainDumpDialog;

// Stand-in until the backup dialog states are built: shows the empty screen.
class AppStateDumpResult : public AppStateLoginAllowed, public AppStateLogoutAllowed, public AppStateSetNewPasswordAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "DumpResult";

    AppStateDumpResult(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain, bool success);
    void OnEnter() override;
    void InitScreen() override;
    bool IsSuccess() const { return success_; }

private:
    bool success_;
};

}  // namespace korvan::core
