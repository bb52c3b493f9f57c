#include "korvan-logic/core/states/LeakTestStates/AppStateRunLeakTest.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLeakTest.h"

namespace korvan::core {

AppStateRunLeakTest::AppStateRunLeakTest(std::shared_ptr<AppComponents> components, StateDomainLeakTest* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName)
{
}

void AppStateRunLeakTest::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
