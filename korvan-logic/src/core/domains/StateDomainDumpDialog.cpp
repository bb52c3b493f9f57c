/*
 * Runs the dump dialogue as a subroutine domain that starts with the dialogue state and offers
 * changes to a backup state and a result state. The order is left to the callers, as neither
 * change checks which state is current.
 */
#include "korvan-logic/core/domains/StateDomainDumpDialog.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/DumpDialogStates/AppStateBackupInProgress.h"
#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpDialog.h"
#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpResult.h"

namespace korvan::core {

StateDomainDumpDialog::StateDomainDumpDialog(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainSubroutine(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer)
{
}

std::optional<std::unique_ptr<AppState>> StateDomainDumpDialog::CreateInitialState()
{
    return std::make_unique<AppStateDumpDialog>(components_, this);
}

void StateDomainDumpDialog::ChangeToStateBackupInProgress()
{
    ChangeState(std::make_unique<AppStateBackupInProgress>(components_, this));
}

// The outcome is handed straight to the result state; the domain keeps no copy of it.
void StateDomainDumpDialog::ChangeToStateDumpResult(bool success)
{
    ChangeState(std::make_unique<AppStateDumpResult>(components_, this, success));
}

}  // namespace korvan::core
