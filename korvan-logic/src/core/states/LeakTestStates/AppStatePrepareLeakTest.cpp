#include "korvan-logic/core/states/LeakTestStates/AppStatePrepareLeakTest.h"

#include <utility>

#include "korvan-logic/core/domains/StateDomainLeakTest.h"

namespace korvan::core {

AppStatePrepareLeakTest::AppStatePrepareLeakTest(std::shared_ptr<AppComponents> components,
                                                 StateDomainLeakTest* domain) :
    AppState(std::shared_ptr<AppComponents>(components), domain, kName)
{
}

void AppStatePrepareLeakTest::OnEnter()
{
    ShowEmptyScreen();
}

}  // namespace korvan::core
