/*
 * Holds one current state and at most one pending state, and swaps them from an idle task on the
 * main loop instead of inside the call that asked. Changes to another domain are passed on to the
 * controller. A domain requested from outside is kept here, with its requester, until the current
 * state has it carried out or it is refused or withdrawn. A pause holds a pending state back until
 * the domain is entered again. Subroutine domains also put the inactivity timer back as they found
 * it before they return.
 */
#include "korvan-logic/core/StateDomain.h"

#include <utility>

#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/DomainCatalogue.h"
#include "korvan-logic/core/domains/StateDomainFlushMode.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/states/CommonStates/AppStateStartupDummy.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::core {
namespace {

// Ahead of every ready source of default priority, so a change is made as soon
// as the dispatch that asked for it has returned.
constexpr int kDomainChangePriority = -100;

}  // namespace

// The dummy state stands in until OnEnter puts the first real state in place, so calls through
// currentState_ have a target from the start. It is given the member components_, because the
// parameter is moved from.
StateDomain::StateDomain(std::shared_ptr<AppComponents>&& components, AppController* controller,
                         const std::string& name, bool inactivityTimerActive) :
    components_(std::move(components)),
    controller_(controller),
    currentState_(std::make_shared<AppStateStartupDummy>(components_, this)),
    inactivityTimerActive_(inactivityTimerActive),
    name_(name)
{
}

StateDomain::~StateDomain() = default;

void StateDomain::OnEnter()
{
    auto initial = CreateInitialState();
    // There are two empty results, no answer at all and a null state. In both cases the dummy
    // stays current and nothing is entered.
    if (!initial || !*initial) {
        return;
    }
    currentState_ = std::move(*initial);
    LOG(TRACE) << "Changing state: Entering first state " << currentState_->GetName()
               << (IsSubroutine() ? " of new subroutine domain: " : " of new domain: ") << name_;
    // A copy keeps the state alive even if its entry leads to its replacement.
    const auto state = currentState_;
    state->OnEnter();
}

// While paused_ is set, the idle callback returns early and leaves pendingState_ untouched;
// OnReEnter has to schedule it again, since that callback has then been used up.
void StateDomain::OnPause()
{
    paused_ = true;
    const auto state = currentState_;
    state->OnPause();
}

void StateDomain::OnReEnter()
{
    paused_ = false;
    LOG(TRACE) << "Changing state: Reentering " << currentState_->GetName() << " of domain: " << name_;
    const auto state = currentState_;
    state->OnReEnter();
    // A change asked for before the pause is carried out now.
    if (pendingState_) {
        ScheduleStateChange();
    }
}

void StateDomain::OnExit()
{
    const auto state = currentState_;
    state->OnExit();
}

bool StateDomain::IsSubroutine() const
{
    return false;
}

// The first request wins. A later one is ignored without being moved from, so it stays with the
// caller, and a null state is ignored as well.
void StateDomain::ChangeState(std::unique_ptr<AppState>&& state)
{
    if (pendingState_ || !state) {
        return;
    }
    pendingState_ = std::move(state);
    ScheduleStateChange();
}

// The callback captures this, so it must not run once the domain is gone.
void StateDomain::ScheduleStateChange()
{
    stateChangeTask_ = components_->GetMainloop()->CreateIdleTask(
        [this]() {
            ChangeStateAndDeleteOldStateCallback();
            return false;
        },
        kDomainChangePriority);
}

void StateDomain::ChangeStateAndDeleteOldStateCallback()
{
    if (!pendingState_) {
        return;
    }
    if (paused_) {
        LOG(DEBUG) << "Changing state: " << pendingState_->GetName() << " waits until domain " << name_
                   << " is resumed";
        return;
    }
    controller_->ResetInactivityTimer();
    LOG(TRACE) << "Changing state: " << currentState_->GetName() << " -> " << pendingState_->GetName();
    // The copy holds the old state until this function ends. For a change from A1 to A2 the order
    // is therefore exit A1, enter A2, destroy A1, unless someone else still holds A1.
    const auto oldState = currentState_;
    oldState->OnExit();
    // The move empties pendingState_ before the new state is entered, so its OnEnter can already
    // ask for the next change. A request made in the old state's OnExit is ignored, because the
    // slot is still taken at that point.
    currentState_ = std::move(pendingState_);
    const auto newState = currentState_;
    newState->OnEnter();
}

// Returns the reason for a refusal, or nothing when the state accepts. Name and requester are
// stored before the state is asked, so they are in place if it acts on them during the call; a
// refusal clears both.
std::optional<std::string> StateDomain::SetRequestedDomain(const std::string& domainName, Requester requester)
{
    requestedDomain_ = domainName;
    requestedBy_ = std::move(requester);
    const auto state = currentState_;
    auto refusal = state->TryTransitionTo(domainName);
    if (refusal) {
        requestedDomain_.reset();
        requestedBy_.reset();
    }
    return refusal;
}

void StateDomain::WithdrawRequestedDomain(const std::string& domainName)
{
    // The name has to match, so withdrawing one request cannot clear another that has replaced it.
    if (requestedDomain_ == domainName) {
        requestedDomain_.reset();
        requestedBy_.reset();
    }
}

// True means the request, or the start-up warnings when there is none, was passed to the
// controller; false means the name is unknown or not reachable from the web. The stored request is
// not cleared here.
bool StateDomain::TransitionToRequestedOrDefaultDomain()
{
    if (!requestedDomain_) {
        controller_->ChangeToDomainStartupWarnings();
        return true;
    }
    // Refers into requestedDomain_, which must not be reset before the comparisons below are done.
    const std::string& requested = *requestedDomain_;
    const DomainFacts* facts = FindDomainFacts(requested);
    if (facts == nullptr || !facts->webReachable) {
        LOG(ERROR) << "Requested domain " << requested << " not allowed by the web";
        return false;
    }
    // The state may carry the request out long after it was made (once the
    // instrument is awake): the change, and the procedure it starts, are the
    // requester's all the same.
    std::optional<kesto::TaskContext::Scope> scope;
    if (requestedBy_) {
        controller_->SetNextOwner(*requestedBy_);
        if (requestedBy_->actor) {
            scope.emplace(requestedBy_->actor);
        }
    }
    if (requested == StateDomainLeakTest::kName) {
        controller_->ChangeToDomainLeakTest();
    } else if (requested == StateDomainLeakTestNonInteractive::kName) {
        controller_->ChangeToDomainLeakTestNonInteractive();
    } else if (requested == StateDomainManualTimerCheck::kName) {
        controller_->ChangeToDomainManualTimerCheck();
    } else if (requested == StateDomainFlushMode::kName) {
        controller_->ChangeToDomainFlushMode();
    } else if (requested == StateDomainSamplingRunningNonInteractive::kName) {
        controller_->ChangeToDomainSamplingRunningNonInteractive();
    }
    // The owner is meant for this one change; if it stayed set, it could be given to a later
    // change that has nothing to do with the requester.
    controller_->SetNextOwner(std::nullopt);
    return true;
}

// The subroutine is skipped only if the head is Ready, has finished entering that state and force
// is false. The current state is then re-entered directly, just as if the subroutine had run and
// returned. A head still entering Ready goes through the controller.
void StateDomain::EnterSubroutineDomainSimpleHeadInitialization(bool force)
{
    std::shared_ptr<ISimpleHeadPower> power;
    if (const auto headController = components_->GetSimpleHeadController()) {
        power = headController->GetSimpleHeadPower();
    }
    if (power && power->GetStateId() == SimpleHeadPowerStateId::Ready && power->IsStateEntered() && !force) {
        LOG(DEBUG) << "Simple head already on. Skipped turning simple head on";
        const auto state = currentState_;
        state->OnReEnter();
        return;
    }
    controller_->ChangeToDomainSimpleHeadInitialization(force);
}

void StateDomain::ChangeToDomainAppStart()
{
    controller_->ChangeToDomainAppStart();
}

void StateDomain::ChangeToDomainSeal()
{
    controller_->ChangeToDomainSeal();
}

void StateDomain::ChangeToDomainStartupWarnings()
{
    controller_->ChangeToDomainStartupWarnings();
}

void StateDomain::ChangeToDomainLogin()
{
    controller_->ChangeToDomainLogin();
}

void StateDomain::ChangeToDomainMenuScreen()
{
    controller_->ChangeToDomainMenuScreen();
}

void StateDomain::ChangeToDomainChangePassword(user::SessionId session)
{
    controller_->ChangeToDomainChangePassword(session);
}

void StateDomain::ChangeToDomainSamplingPrepare()
{
    controller_->ChangeToDomainSamplingPrepare();
}

void StateDomain::ChangeToDomainFlowCalibration(
    int calibrationType, bool performAdjustment,
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints)
{
    controller_->ChangeToDomainFlowCalibration(calibrationType, performAdjustment, calibrationPoints);
}

void StateDomain::ChangeToDomainTimeCalibration(int calibrationType, const std::string& timeServer)
{
    controller_->ChangeToDomainTimeCalibration(calibrationType, timeServer);
}

void StateDomain::ChangeToDomainLeakTest()
{
    controller_->ChangeToDomainLeakTest();
}

void StateDomain::ChangeToDomainLeakTestNonInteractive()
{
    controller_->ChangeToDomainLeakTestNonInteractive();
}

void StateDomain::ChangeToDomainManualTimerCheck()
{
    controller_->ChangeToDomainManualTimerCheck();
}

void StateDomain::ChangeToDomainCleaningMode()
{
    controller_->ChangeToDomainCleaningMode();
}

void StateDomain::ChangeToDomainFlushMode()
{
    controller_->ChangeToDomainFlushMode();
}

void StateDomain::ChangeToDomainStandBy()
{
    controller_->ChangeToDomainStandBy();
}

void StateDomain::ChangeToDomainPowerOff()
{
    // Zero asks for a power-off without battery protection.
    controller_->ChangeToDomainPowerOff(0);
}

void StateDomain::ChangeToDomainDumpDialog()
{
    controller_->ChangeToDomainDumpDialog();
}

void StateDomain::ChangeToDomainError(kesto::ErrorCode code)
{
    controller_->ChangeToDomainError(code);
}

void StateDomain::ChangeToDomainHeadError(const gas::Exception& exception)
{
    controller_->ChangeToDomainHeadError(exception);
}

// Notes whether the timer is running while the subroutine is built, before its own timer setting
// takes effect. The timer comes from the base's components_, since the parameter has been moved
// from.
StateDomainSubroutine::StateDomainSubroutine(std::shared_ptr<AppComponents>&& components, AppController* controller,
                                             const std::string& name, bool inactivityTimerActive) :
    StateDomain(std::move(components), controller, name, inactivityTimerActive),
    inactivityTimer_(components_->GetInactivityTimer()),
    timerWasEnabled_(inactivityTimer_ && inactivityTimer_->IsEnabled())
{
}

void StateDomainSubroutine::ReturnToLastDomain()
{
    // Restored before the controller is told to return, so the resumed domain finds the timer as
    // it was. Without a timer only the return is left.
    if (inactivityTimer_) {
        if (timerWasEnabled_) {
            inactivityTimer_->Enable();
        } else {
            inactivityTimer_->Disable();
        }
    }
    controller_->ReturnToLastDomain();
}

}  // namespace korvan::core
