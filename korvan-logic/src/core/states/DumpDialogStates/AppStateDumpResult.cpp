/*
 * Shows how the backup ended, with an OK screen or a failure screen chosen by the flag given at
 * construction. Confirming either screen returns to the last domain, and so does removing the
 * stick, so the user may simply pull it out.
 */
#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpResult.h"

#include <utility>

#include <sigc++/adaptors/track_obj.h>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {

AppStateDumpResult::AppStateDumpResult(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain,
                                       bool success) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components),
    AppStateSetNewPasswordAllowed(components),
    AppStateCalibrationAllowed(components),
    dumpDomain_(domain),
    success_(success)
{
}

void AppStateDumpResult::OnEnter()
{
    InitScreen();
}

void AppStateDumpResult::InitScreen()
{
    if (!screen_) {
        return;
    }
    // Tracked against this state, so the slot a screen keeps is emptied when the state is
    // destroyed.
    auto ok = sigc::track_obj([this](const std::string&) { dumpDomain_->ReturnToLastDomain(); }, *this);
    if (success_) {
        screen_->ShowDumpOkScreen(ok);
    } else {
        screen_->ShowDumpFailedScreen(ok);
    }
}

void AppStateDumpResult::OnExternalMemoryRemoved()
{
    dumpDomain_->ReturnToLastDomain();
}

}  // namespace korvan::core
