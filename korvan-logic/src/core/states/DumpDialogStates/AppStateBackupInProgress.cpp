#include "korvan-logic/core/states/DumpDialogStates/AppStateBackupInProgress.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"

namespace korvan::core {

AppStateBackupInProgress::AppStateBackupInProgress(std::shared_ptr<AppComponents> components,
                                                   StateDomainDumpDialog* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateBackupInProgress::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
