#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpDialog.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"

namespace korvan::core {

AppStateDumpDialog::AppStateDumpDialog(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components),
    AppStateSetNewPasswordAllowed(components),
    AppStateCalibrationAllowed(components)
{
}

void AppStateDumpDialog::OnEnter()
{
    InitScreen();
}

void AppStateDumpDialog::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
