/*
 * Reports how a backup ended from a flag handed in at construction, and lets web logins, log-outs
 * and password changes go on meanwhile.
 */
#pragma once

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"
#include "korvan-logic/core/mixins/AppStateSetNewPasswordAllowed.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"

namespace korvan::core {

class StateDomainDumpDialog;

// Reports the finished backup; OK or pulling the stick returns.
class AppStateDumpResult : public AppStateLoginAllowed, public AppStateLogoutAllowed, public AppStateSetNewPasswordAllowed, public AppStateCalibrationAllowed {
public:
    static constexpr const char* kName = "DumpResult";

    AppStateDumpResult(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain, bool success);
    void OnEnter() override;
    // Runs again once the login mixin's 5 s notice ends, so drawing must not rely on being the
    // first time.
    void InitScreen() override;
    void OnExternalMemoryRemoved() override;
    bool IsSuccess() const { return success_; }

private:
    // A raw pointer, which does not keep the domain alive.
    StateDomainDumpDialog* dumpDomain_;
    bool success_;
};

}  // namespace korvan::core
