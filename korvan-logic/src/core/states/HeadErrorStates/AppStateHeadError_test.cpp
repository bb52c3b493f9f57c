/*
 * Feeds head exceptions into the relay state and checks that the one from its construction reaches
 * the error domain. The state is built and called directly, without the controller entering it, so
 * a domain change shows that the relay itself asked for it.
 */
#include "korvan-logic/core/states/HeadErrorStates/AppStateHeadError.h"

#include "core/CoreTestSupport.h"
#include "head_generated.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/core/domains/StateDomainHeadError.h"

namespace korvan::core::testing {
namespace {

using HeadErrorTest = CoreTest;

gas::Exception HeadException(Head::ExceptionType type)
{
    return gas::Exception{type, Head::DeviceState(3), "text", std::nullopt};
}

TEST_F(HeadErrorTest, RelaysTheFirstExceptionAndTurnsAwayTheRest)
{
    const auto first = HeadException(Head::ExceptionType::kFlowSensor1NotResponding);
    StateDomainHeadError domain(components, controller.get(), first);
    AppStateHeadError relay(components, &domain, first);
    EXPECT_TRUE(relay.IsSimpleHeadInUse());

    // Differs in type from the first, so the check at the end can tell which of the two was handed
    // on.
    relay.OnHeadError(HeadException(Head::ExceptionType::kAgarNotDetected));
    relay.OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "StartupWarnings") << "neither asks for a domain";
    EXPECT_TRUE(log.Contains("Try to overwrite head error state with other head error: "));

    relay.OnEnter();
    Run();
    // A hard assertion, because the reference cast below throws if the domain is another one.
    ASSERT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -82047);
    const auto& shown = dynamic_cast<StateDomainError&>(controller->GetCurrentDomain()).GetHeadException();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->type, Head::ExceptionType::kFlowSensor1NotResponding);
    EXPECT_TRUE(audit->Entries().empty()) << "the relay audits nothing";
}

}  // namespace
}  // namespace korvan::core::testing
