/*
 * Leads a leak test from preparing through running to showing the result, with a new state built
 * for each step. The non-interactive variant inherits all of these steps and passes only a
 * different name to the base.
 */
#include "korvan-logic/core/domains/StateDomainLeakTest.h"

#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "korvan-logic/core/states/LeakTestStates/AppStatePrepareLeakTest.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateRunLeakTest.h"
#include "korvan-logic/core/states/LeakTestStates/AppStateShowLeakTestResult.h"

namespace korvan::core {

StateDomainLeakTest::StateDomainLeakTest(std::shared_ptr<AppComponents> components, AppController* controller) :
    StateDomainLeakTest(std::move(components), controller, kName)
{
}

// The name comes in as a parameter because kName would mean this class's own name here, even for a
// subclass. The inactivity timer is looked up from the same name, so the two cannot drift apart.
StateDomainLeakTest::StateDomainLeakTest(std::shared_ptr<AppComponents> components, AppController* controller,
                                         const std::string& name) :
    StateDomainRegular(std::move(components), controller, name, InactivityTimerOf(name))
{
}

std::optional<std::unique_ptr<AppState>> StateDomainLeakTest::CreateInitialState()
{
    return std::make_unique<AppStatePrepareLeakTest>(components_, this);
}

void StateDomainLeakTest::ChangeToStateRunLeakTest()
{
    ChangeState(std::make_unique<AppStateRunLeakTest>(components_, this));
}

void StateDomainLeakTest::ChangeToStateShowLeakTestResult()
{
    ChangeState(std::make_unique<AppStateShowLeakTestResult>(components_, this));
}

StateDomainLeakTestNonInteractive::StateDomainLeakTestNonInteractive(std::shared_ptr<AppComponents> components,
                                                                     AppController* controller) :
    StateDomainLeakTest(std::move(components), controller, kName)
{
}

}  // namespace korvan::core
