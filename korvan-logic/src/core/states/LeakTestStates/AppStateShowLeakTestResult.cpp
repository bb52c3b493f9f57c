#include "korvan-logic/core/states/LeakTestStates/AppStateShowLeakTestResult.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLeakTest.h"

namespace korvan::core {

AppStateShowLeakTestResult::AppStateShowLeakTestResult(std::shared_ptr<AppComponents> components,
                                                       StateDomainLeakTest* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName)
{
}

void AppStateShowLeakTestResult::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
