#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpResult.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"

namespace korvan::core {

AppStateDumpResult::AppStateDumpResult(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain,
                                       bool success) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName),
    AppStateLoginAllowed(components),
    AppStateLogoutAllowed(components),
    AppStateSetNewPasswordAllowed(components),
    AppStateCalibrationAllowed(components),
    success_(success)
{
}

void AppStateDumpResult::OnEnter()
{
    InitScreen();
}

void AppStateDumpResult::InitScreen()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
