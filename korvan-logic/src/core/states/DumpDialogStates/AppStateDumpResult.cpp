#include "korvan-logic/core/states/DumpDialogStates/AppStateDumpResult.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainDumpDialog.h"

namespace korvan::core {

AppStateDumpResult::AppStateDumpResult(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain,
                                       bool success) :
    AppState(std::move(components), domain, kName),
    success_(success)
{
}

void AppStateDumpResult::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
