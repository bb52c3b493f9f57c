/*
 * Offers the backup while web logins, log-outs and password changes stay possible, each through
 * its own mixin over one shared AppState.
 */
#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"
#include "korvan-logic/core/mixins/AppStateSetNewPasswordAllowed.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

namespace korvan::core {

class StateDomainDumpDialog;

// Asks whether to back the instrument's data up onto the plugged stick.
class AppStateDumpDialog : public AppStateLoginAllowed, public AppStateLogoutAllowed, public AppStateSetNewPasswordAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "DumpDialog";

    // As the most derived class this constructs the virtual AppState base, which must exist before
    // the mixins take their components from it.
    AppStateDumpDialog(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain);
    void OnEnter() override;
    void InitScreen() override;
    void OnExternalMemoryRemoved() override;

private:
    StateDomainDumpDialog* dumpDomain_;
};

}  // namespace korvan::core
