#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpDialog.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"

namespace korvan::core {

AppStateDumpDialog::AppStateDumpDialog(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain) :
    AppState(std::move(components), domain, kName)
{
}

void AppStateDumpDialog::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
