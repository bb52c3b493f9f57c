#include "korvan-logic/core/AppController.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/DomainCatalogue.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/core/domains/StateDomainAppStart.h"
#include "korvan-logic/core/domains/StateDomainChangePassword.h"
#include "korvan-logic/core/domains/StateDomainCleaningMode.h"
#include "korvan-logic/core/domains/StateDomainDumpDialog.h"
#include "korvan-logic/core/domains/StateDomainError.h"
#include "korvan-logic/core/domains/StateDomainFlowCalibration.h"
#include "korvan-logic/core/domains/StateDomainFlushMode.h"
#include "korvan-logic/core/domains/StateDomainHeadError.h"
#include "korvan-logic/core/domains/StateDomainLeakTest.h"
#include "korvan-logic/core/domains/StateDomainLogin.h"
#include "korvan-logic/core/domains/StateDomainManualTimerCheck.h"
#include "korvan-logic/core/domains/StateDomainMenuScreen.h"
#include "korvan-logic/core/domains/StateDomainPowerOff.h"
#include "korvan-logic/core/domains/StateDomainSamplingDone.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/core/domains/StateDomainSeal.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/core/domains/StateDomainStandBy.h"
#include "korvan-logic/core/domains/StateDomainStartupWarnings.h"
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowAdjustment.h"
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateRunFlowCalibration.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"
#include "core/ProcedureMarks.h"

namespace korvan::core {
namespace {

constexpr int kChangePriority = -100;
constexpr kesto::ErrorCode kErrorInHead = static_cast<kesto::ErrorCode>(-82047);
constexpr kesto::ErrorCode kNoMemoryLeft = static_cast<kesto::ErrorCode>(46694);
// How often a logout waiting for the instrument looks whether it can be taken.
constexpr std::chrono::seconds kPendingLogoutLook{1};

// A change of higher rank (error, head error, power-off) takes the place of a
// pending change of lower rank, so that none of them is lost to an ordinary
// request made in the same main-loop turn.
int Rank(const std::string& domainName)
{
    const DomainFacts* facts = FindDomainFacts(domainName);
    return facts != nullptr ? facts->rank : domain_rank::kOrdinary;
}

LoginHold HoldOf(const std::string& domainName)
{
    const DomainFacts* facts = FindDomainFacts(domainName);
    return facts != nullptr ? facts->login : LoginHold::None;
}

}  // namespace

AppController::AppController(std::shared_ptr<AppComponents> components,
                             std::shared_ptr<local_ui::MainWindow> mainWindow,
                             std::shared_ptr<DeviceManager> deviceManager) :
    components_(std::move(components)),
    currentDomain_(std::make_unique<StateDomainStartupWarnings>(components_, this)),
    inactivityTimer_(components_->GetInactivityTimer()),
    audittrailWriter_(components_->GetAudittrailWriter()),
    screen_(components_->GetScreen()),
    mainWindow_(std::move(mainWindow)),
    deviceManager_(std::move(deviceManager))
{
    // The slots are bound to this trackable object and end with it.
    if (mainWindow_) {
        mainWindow_->PowerButtonPressed.Connect(sigc::mem_fun(*this, &AppController::OnPowerButtonPressed));
    }
    if (inactivityTimer_) {
        inactivityTimer_->SetTimeoutCallback([this]() { OnInactivityTimeout(); });
    }
    if (deviceManager_) {
        deviceManager_->MemoryStickConnectionChanged.Connect(
            sigc::mem_fun(*this, &AppController::OnExternalMemoryPlugged));
        deviceManager_->TypeCChanged.Connect(sigc::mem_fun(*this, &AppController::OnUsbTypeCEvent));
    }
    if (const auto users = components_->GetUserManager()) {
        users->LogoutSignal.Connect(sigc::mem_fun(*this, &AppController::OnLoginEnded));
    }
}

// The tasks go first, so that no callback can reach a controller half torn
// down; the domains are destroyed without their exit.
AppController::~AppController()
{
    if (inactivityTimer_) {
        inactivityTimer_->SetTimeoutCallback(nullptr);
    }
    transitionTask_.reset();
    returnTasks_.clear();
    pendingLogoutTimer_.reset();
    kesto::TaskContext::SetStanding(nullptr);
}

void AppController::Start(const std::string& softwareVersion)
{
    LOG(TRACE) << "***************************** Application Start *****************************";
    if (audittrailWriter_) {
        audittrailWriter_->WriteWithParameter(report::IAudittrailWriter::kCategoryTechnical, "Instrument switched on",
                                              softwareVersion);
    }
    currentDomain_->OnEnter();
}

bool AppController::WouldTakeDomain(const std::string& domainName) const
{
    return !pendingDomain_ || Rank(domainName) > Rank(pendingDomain_->GetName());
}

bool AppController::IsRefusedInErrorDomain(const std::string& domainName) const
{
    return currentDomain_->GetName() == StateDomainError::kName && domainName != StateDomainPowerOff::kName &&
           domainName != StateDomainStartupWarnings::kName;
}

bool AppController::ChangeDomain(std::unique_ptr<StateDomain>&& domain)
{
    if (!domain) {
        return false;
    }
    // An act of a screen that needs a login asks for it as it is taken: the
    // screens of a login that has ended lead only out, never to a procedure
    // or to more of that login's screens.
    // Screens shown before a change of the user-management mode start no
    // procedure either, also before that change has reached them; the screens
    // they lead to are entered under the new mode.
    const LoginHold target = HoldOf(domain->GetName());
    if ((target != LoginHold::None && ShowsEndedLogin()) ||
        (target == LoginHold::Procedure && ShowsEarlierMode())) {
        LOG(WARNING) << "Changing domain: " << domain->GetName() << " refused, the login or user-management mode of "
                     << currentDomain_->GetName() << " has ended";
        LeaveEndedLogin();
        return false;
    }
    // A procedure is its requester's: the one the web's request named, else
    // that of the procedure it follows on (a run's result, its head error),
    // else whoever's work asks for it now.
    if (const DomainFacts* facts = FindDomainFacts(domain->GetName());
        facts != nullptr && facts->owned && !domain->GetOwner()) {
        if (nextOwner_) {
            domain->SetOwner(*nextOwner_);
        } else if (auto owner = GetProcedureOwner()) {
            domain->SetOwner(std::move(*owner));
        } else {
            domain->SetOwner(CurrentRequester());
        }
    }
    if (pendingDomain_) {
        if (!WouldTakeDomain(domain->GetName())) {
            LOG(INFO) << "Changing domain: Dropped request for " << domain->GetName() << " because the change to "
                      << pendingDomain_->GetName() << " is pending";
            return false;
        }
        LOG(WARNING) << "Changing domain: " << domain->GetName() << " replaces the pending change to "
                     << pendingDomain_->GetName();
        // The callback is already scheduled; it carries out the new domain.
        pendingDomain_ = std::move(domain);
        return true;
    }
    pendingDomain_ = std::move(domain);
    transitionTask_ = components_->GetMainloop()->CreateIdleTask(
        [this]() {
            DomainTransitionCallback();
            return false;
        },
        kChangePriority);
    return true;
}

void AppController::DomainTransitionCallback()
{
    if (!pendingDomain_) {
        return;
    }
    if (IsRefusedInErrorDomain(pendingDomain_->GetName())) {
        LOG(ERROR) << "Changing domain: Refused because error domain is active. tried to go to "
                   << pendingDomain_->GetName();
        pendingDomain_.reset();
        return;
    }
    LOG(TRACE) << "Changing domain: " << currentDomain_->GetName() << " -> " << pendingDomain_->GetName();
    // An error that ends a time calibration (maybe in the head's initialisation,
    // a subroutine of it) remembers the calibration for its progress route.
    if (auto* error = dynamic_cast<StateDomainError*>(pendingDomain_.get())) {
        const auto* calibration = dynamic_cast<const StateDomainTimeCalibration*>(currentDomain_.get());
        for (const auto& paused : domainStack_) {
            if (const auto* found = dynamic_cast<const StateDomainTimeCalibration*>(paused.get())) {
                calibration = found;
            }
        }
        if (calibration != nullptr) {
            error->SetEndedTimeCalibration(calibration->GetCalibrationType());
        }
    }
    // The change stays pending while the old domain is paused or left, so an
    // ordinary request made from there is dropped like any other.
    if (pendingDomain_->IsSubroutine()) {
        LOG(TRACE) << "Changing domain: Push domain " << currentDomain_->GetName() << " onto domain stack";
        currentDomain_->OnPause();
    } else {
        currentDomain_->OnExit();
        SettleProcedureOf(*currentDomain_, pendingDomain_->GetName());
    }
    auto next = std::move(pendingDomain_);
    HandLogin(*next, *currentDomain_);
    if (next->IsSubroutine()) {
        domainStack_.push_back(std::move(currentDomain_));
        currentDomain_ = std::move(next);
    } else {
        currentDomain_ = std::move(next);
        if (!domainStack_.empty()) {
            LOG(TRACE) << "Changing domain: Clearing stack";
            // Destroyed without their exit: a procedure paused below is cut off.
            for (const auto& paused : domainStack_) {
                SettleProcedureOf(*paused, currentDomain_->GetName(), true);
            }
            domainStack_.clear();
        }
    }
    ++carriedOutChanges_;
    UpdateStandingActor();
    KeepProcedureOf(*currentDomain_);
    if (inactivityTimer_) {
        const bool wanted = currentDomain_->GetInactivityTimerActive();
        if (wanted && !inactivityTimer_->IsEnabled()) {
            inactivityTimer_->Enable();
        } else if (!wanted && inactivityTimer_->IsEnabled()) {
            inactivityTimer_->Disable();
        }
    }
    currentDomain_->OnEnter();
    if (!LeaveEndedLogin()) {
        CarryOutPendingWebLogout();
    }
}

void AppController::KeepProcedureOf(const StateDomain& entered)
{
    const ProcedureMark* mark = ProcedureMarkOf(entered.GetName());
    const auto store = mark && !mark->keptByItsStates ? components_->GetReportStore() : nullptr;
    if (store) {
        store->KeepProcedureEnd(mark->message, mark->procedure, mark->category);
    }
}

void AppController::SettleProcedureOf(const StateDomain& left, const std::string& nextDomain, bool dropped)
{
    const auto store = components_->GetReportStore();
    if (!store) {
        return;
    }
    const DomainFacts* next = FindDomainFacts(nextDomain);
    const bool cutOff = next != nullptr && (next->kind == DomainKind::Failure || next->rank == domain_rank::kPowerOff);
    if (cutOff) {
        // A start answered whose procedure never began (its domain still
        // waiting for the head) is told now too.
        for (const auto& mark : kProcedureMarks) {
            store->CutOffProcedureStart(mark.procedure);
        }
    }
    const ProcedureMark* mark = ProcedureMarkOf(left.GetName());
    if (mark == nullptr) {
        return;
    }
    if (dropped) {
        store->CutOffProcedure(mark->procedure);
    } else if (mark->keptByItsStates) {
        store->CutOffProcedureStart(mark->procedure);
    } else if (cutOff) {
        store->CutOffProcedure(mark->procedure);
    } else {
        store->EndProcedure(mark->procedure);
    }
}

void AppController::SetNextOwner(std::optional<Requester> owner)
{
    nextOwner_ = std::move(owner);
}

std::optional<Requester> AppController::GetProcedureOwner() const
{
    if (currentDomain_->GetOwner()) {
        return currentDomain_->GetOwner();
    }
    for (auto paused = domainStack_.rbegin(); paused != domainStack_.rend(); ++paused) {
        if ((*paused)->GetOwner()) {
            return (*paused)->GetOwner();
        }
    }
    return std::nullopt;
}

bool AppController::IsProcedureOfAnother(user::SessionId session) const
{
    const auto owner = GetProcedureOwner();
    return owner && owner->session != session;
}

void AppController::UpdateStandingActor()
{
    const auto owner = GetProcedureOwner();
    kesto::TaskContext::SetStanding(owner ? owner->actor : nullptr);
}

Requester AppController::CurrentRequester() const
{
    // A procedure asked for by work given no author is nobody's: its rows
    // never take the name of whoever logs in while it runs.
    Requester requester{report::FixedAuthor(), std::nullopt};
    if (const auto login = components_->GetLoginService(); login && login->IsLoggedIn()) {
        requester.session = login->GetSessionId();
    }
    return requester;
}

void AppController::LogOutWhenAllowed(user::SessionId session)
{
    pendingWebLogout_ = session;
    // The head stops after its procedure's domain is left: a change of domain
    // alone may come while it still runs, and none may follow.
    if (!pendingLogoutTimer_ || !pendingLogoutTimer_->IsActive()) {
        pendingLogoutTimer_ = components_->GetMainloop()->CreateCoarseTimerTask(
            [this] {
                CarryOutPendingWebLogout();
                return pendingWebLogout_ != 0;
            },
            kPendingLogoutLook);
    }
}

bool AppController::IsProcedureUnderWay() const
{
    // A procedure's domain whose state shows its result holds it no longer.
    const auto underWay = [](const StateDomain& domain) {
        const auto state = domain.GetCurrentState();
        return HoldOf(domain.GetName()) == LoginHold::Procedure && (!state || state->HoldsLogin());
    };
    if (IsHeadRunning() || underWay(*currentDomain_)) {
        return true;
    }
    return std::any_of(domainStack_.begin(), domainStack_.end(),
                       [&underWay](const auto& paused) { return underWay(*paused); });
}

user::SessionId AppController::CurrentLogin() const
{
    const auto login = components_->GetLoginService();
    const auto users = components_->GetUserManager();
    // Only a user's login is held: the userless session is nobody's, and
    // screens entered under it or under nobody hold none.
    const user::SessionId session = login ? login->GetSessionId() : 0;
    return session != 0 && session != user::UserlessSessionId && users && users->IsLoggedIn(session) ? session : 0;
}

std::uint64_t AppController::ModeChanges() const
{
    const auto users = components_->GetUserManager();
    return users ? users->GetModeChanges() : 0;
}

void AppController::HandLogin(StateDomain& next, const StateDomain& previous) const
{
    if (HoldOf(next.GetName()) == LoginHold::None) {
        next.SetLogin(0, ModeChanges());
        return;
    }
    // The login of the screens that lead here, also when it ended on the way
    // (a procedure that returns to its menu): those screens are still its.
    user::SessionId login = CurrentLogin();
    if (login == 0 && HoldOf(previous.GetName()) != LoginHold::None) {
        login = previous.GetLogin();
    }
    next.SetLogin(login, ModeChanges());
}

bool AppController::ShowsLoginScreens() const
{
    return HoldOf(currentDomain_->GetName()) == LoginHold::Screens &&
           (!HasCurrentState() || GetCurrentState()->HoldsLogin());
}

bool AppController::ShowsEndedLogin() const
{
    // Screens entered under nobody hold no login; any other are left once
    // their login is no longer the current one.
    const user::SessionId login = currentDomain_->GetLogin();
    return ShowsLoginScreens() && login != 0 && login != CurrentLogin();
}

bool AppController::ShowsEarlierMode() const
{
    // A change of the user-management mode ends what the screens entered
    // before it offered, whoever they were entered under; screens entered
    // after it are the new mode's, also before its logout has been told.
    return ShowsLoginScreens() && currentDomain_->GetModeChanges() != ModeChanges();
}

bool AppController::LeaveEndedLogin()
{
    if (!ShowsEarlierMode() && !ShowsEndedLogin()) {
        return false;
    }
    LOG(INFO) << "The login of " << currentDomain_->GetName() << " has ended: back to the start-up road";
    ChangeToDomainStartupWarnings();
    return true;
}

void AppController::OnLoginEnded(user::SessionId /*session*/)
{
    LeaveEndedLogin();
}

void AppController::CarryOutPendingWebLogout()
{
    if (pendingWebLogout_ == 0 || IsProcedureUnderWay()) {
        return;
    }
    // The timer ends itself when it finds nothing pending.
    const user::SessionId session = std::exchange(pendingWebLogout_, 0);
    const auto users = components_->GetUserManager();
    if (users && users->IsLoggedIn(session)) {
        LOG(INFO) << "Carrying out the web logout asked for while a procedure was under way";
        if (const kesto::ErrorCode code = OnWebLogOut(session); code != kesto::kNoError) {
            LOG(WARNING) << "Web logout failed: " << kesto::GetErrorCodeLabel(code);
        }
    }
}

void AppController::ReturnToLastDomain()
{
    returnTasks_.remove_if([](const auto& task) { return !task->IsActive(); });
    const std::uint64_t changesAtRequest = carriedOutChanges_;
    returnTasks_.push_back(components_->GetMainloop()->CreateIdleTask(
        [this, changesAtRequest]() {
            ReturnToLastDomainCallback(changesAtRequest);
            return false;
        },
        kChangePriority));
}

void AppController::ReturnToLastDomainCallback(std::uint64_t changesAtRequest)
{
    // A domain change made after the return was asked for has already left the
    // subroutine; the return must not undo it or restart the instrument.
    if (carriedOutChanges_ != changesAtRequest) {
        LOG(WARNING) << "Changing domain: Return from subroutine domain dropped, a domain change to "
                     << currentDomain_->GetName() << " came first";
        return;
    }
    if (domainStack_.empty()) {
        LOG(ERROR) << "Changing domain: Cannot return from subroutine domain " << currentDomain_->GetName()
                   << ". Restart";
        ChangeToDomainSeal();
        return;
    }
    LOG(TRACE) << "Changing domain: Returning from subroutine domain: " << currentDomain_->GetName() << " -> "
               << domainStack_.back()->GetName();
    currentDomain_->OnExit();
    SettleProcedureOf(*currentDomain_, domainStack_.back()->GetName());
    auto lower = std::move(domainStack_.back());
    domainStack_.pop_back();
    currentDomain_ = std::move(lower);
    UpdateStandingActor();
    currentDomain_->OnReEnter();
    if (!LeaveEndedLogin()) {
        CarryOutPendingWebLogout();
    }
}

void AppController::ResetInactivityTimer()
{
    if (inactivityTimer_) {
        inactivityTimer_->Restart();
    }
}

bool AppController::HasCurrentState() const
{
    return currentDomain_->GetCurrentState() != nullptr;
}

std::shared_ptr<AppState> AppController::GetCurrentState() const
{
    return currentDomain_->GetCurrentState();
}

const std::string& AppController::GetCurrentDomainName() const
{
    return currentDomain_->GetName();
}

void AppController::ConnectSimpleHeadCommands(gas::ISimpleHeadCommands& commands)
{
    commands.ErrorOccurred.Connect(sigc::mem_fun(*this, &AppController::OnError));
    commands.ExceptionReceived.Connect(sigc::mem_fun(*this, &AppController::OnHeadError));
}

void AppController::OnPowerButtonPressed()
{
    const auto state = GetCurrentState();
    state->OnPowerButtonPressed();
}

void AppController::OnInactivityTimeout()
{
    // The start-up warnings count as busy for memory sticks, not for
    // inactivity: while a warning waits, its states switch the instrument off.
    if (IsBusy() && !(IsInDomainStartupWarnings() && !IsHeadRunning())) {
        LOG(INFO) << "Ignoring inactivity timeout while instrument is busy";
        ResetInactivityTimer();
        return;
    }
    if (audittrailWriter_) {
        audittrailWriter_->Write(report::IAudittrailWriter::kCategoryTechnical, "Automatic standby triggered");
    }
    const auto state = GetCurrentState();
    state->OnInactivityTimeout();
}

void AppController::OnExternalMemoryPlugged(bool plugged)
{
    ResetInactivityTimer();
    const auto state = GetCurrentState();
    if (!plugged) {
        state->OnExternalMemoryRemoved();
        return;
    }
    if (IsBusy()) {
        LOG(WARNING) << "Ignoring memory plug while instrument is busy";
        return;
    }
    state->OnExternalMemoryPlugged();
}

void AppController::OnUsbTypeCEvent()
{
    const auto state = GetCurrentState();
    state->OnUsbTypeCEvent();
}

void AppController::OnError(kesto::ErrorCode code)
{
    const auto state = GetCurrentState();
    state->OnError(code);
}

void AppController::OnAuditEntryLost()
{
    // What the instrument does must be on record: with the medium refusing
    // entries, or a change that could not be settled, it stops on "The
    // instrument has no memory left" until a restart finds room again,
    // wherever the loss happened.
    if (HasCurrentState() && GetErrorCode() == kNoMemoryLeft) {
        // Already standing on it: the error's own entry and whatever else is
        // audited meanwhile are lost too, and telling each again would only
        // fill the log.
        return;
    }
    LOG(ERROR) << "An audit-trail entry was lost";
    if (!HasCurrentState()) {
        return;
    }
    OnError(kNoMemoryLeft);
}

void AppController::OnHeadError(const gas::Exception& exception)
{
    const auto state = GetCurrentState();
    state->OnHeadError(exception);
}

void AppController::UpdateBatteryStatus(int count, bool charging, float charge)
{
    const auto state = GetCurrentState();
    if (!state->AllowsStatusBarUpdate() || !screen_) {
        return;
    }
    screen_->SetBatteryStatus(count, charging, charge);
}

kesto::ErrorCode AppController::GetErrorCode() const
{
    return GetCurrentState()->GetErrorCode();
}

bool AppController::IsHeadRunning() const
{
    const auto headController = components_->GetSimpleHeadController();
    if (!headController) {
        return false;
    }
    const auto headState = headController->GetSimpleHeadState();
    return headState && *headState != gas::SimpleHeadState::Idle;
}

bool AppController::IsInDomain(std::initializer_list<const char*> names) const
{
    const std::string& current = currentDomain_->GetName();
    for (const char* name : names) {
        if (current == name) {
            return true;
        }
    }
    return false;
}

bool AppController::CurrentDomainHas(bool DomainFacts::*fact) const
{
    const DomainFacts* facts = FindDomainFacts(currentDomain_->GetName());
    return facts != nullptr && facts->*fact;
}

bool AppController::IsBusy() const
{
    return IsHeadRunning() || CurrentDomainHas(&DomainFacts::busy);
}

bool AppController::IsBusyForReports() const
{
    return IsHeadRunning() || CurrentDomainHas(&DomainFacts::busyForReports);
}

bool AppController::IsInDomainStartupWarnings() const
{
    return IsInDomain({StateDomainStartupWarnings::kName});
}

bool AppController::IsInDomainLeakTest() const
{
    return IsInDomain({StateDomainLeakTest::kName, StateDomainLeakTestNonInteractive::kName});
}

bool AppController::IsInDomainFlushMode() const
{
    return IsInDomain({StateDomainFlushMode::kName});
}

bool AppController::IsInDomainManualTimerCheck() const
{
    return IsInDomain({StateDomainManualTimerCheck::kName});
}

bool AppController::IsInDomainPowerOff() const
{
    return IsInDomain({StateDomainPowerOff::kName});
}

bool AppController::IsInState(const std::string& stateName) const
{
    return GetCurrentState()->GetName() == stateName;
}

bool AppController::IsSimpleHeadInUse() const
{
    const auto headController = components_->GetSimpleHeadController();
    if (headController && headController->IsAsyncJobRunning()) {
        return true;
    }
    return GetCurrentState()->IsSimpleHeadInUse();
}

int AppController::GetLoginReadyState() const
{
    return GetCurrentState()->GetLoginReadyState();
}

int AppController::GetLogoutReadyState() const
{
    return GetCurrentState()->GetLogoutReadyState();
}

CalibrationProgress AppController::GetFlowCalibrationProgress() const
{
    const auto state = GetCurrentState();
    CalibrationProgress progress;
    progress.calibrationType = state->GetCalibrationType().value_or(0);
    if (const auto* domain = dynamic_cast<const StateDomainFlowCalibration*>(currentDomain_.get());
        domain != nullptr && domain->GetName() == StateDomainFlowCalibration::kName) {
        progress.status = domain->GetCalibrationStatus();
    }
    std::shared_ptr<gas::ProcedureBase> procedure;
    if (state->GetName() == AppStateRunFlowAdjustment::kName) {
        procedure = components_->GetAdjustmentProcedure();
    } else if (state->GetName() == AppStateRunFlowCalibration::kName) {
        procedure = components_->GetCalibrationProcedure();
    }
    if (procedure) {
        progress.currentProcedure = procedure->GetName();
        progress.currentStep = static_cast<int>(procedure->GetCurrentStepIndex().value_or(0));
        progress.stepCount = static_cast<int>(procedure->GetStepCount());
    }
    return progress;
}

CalibrationProgress AppController::GetTimeCalibrationProgress() const
{
    CalibrationProgress progress;
    const auto* domain = dynamic_cast<const StateDomainTimeCalibration*>(currentDomain_.get());
    if (domain == nullptr || domain->GetName() != StateDomainTimeCalibration::kName) {
        const auto* error = dynamic_cast<const StateDomainError*>(currentDomain_.get());
        if (error != nullptr && error->GetEndedTimeCalibration()) {
            progress.status = StateDomainTimeCalibration::kFailedStatus;
            progress.calibrationType = *error->GetEndedTimeCalibration();
            progress.currentProcedure = StateDomainTimeCalibration::kName;
            progress.stepCount = 1;
        }
        return progress;
    }
    progress.status = domain->GetCalibrationStatus();
    progress.calibrationType = GetCurrentState()->GetCalibrationType().value_or(0);
    progress.currentProcedure = "TimeCalibration";
    progress.currentStep = 0;
    progress.stepCount = 1;
    return progress;
}

void AppController::ChangeToDomainStartupWarnings()
{
    ChangeDomain(std::make_unique<StateDomainStartupWarnings>(components_, this));
}

void AppController::ChangeToDomainSeal()
{
    ChangeDomain(std::make_unique<StateDomainSeal>(components_, this));
}

void AppController::ChangeToDomainAppStart()
{
    ChangeDomain(std::make_unique<StateDomainAppStart>(components_, this));
}

void AppController::ChangeToDomainLogin()
{
    ChangeDomain(std::make_unique<StateDomainLogin>(components_, this));
}

void AppController::ChangeToDomainMenuScreen()
{
    ChangeDomain(std::make_unique<StateDomainMenuScreen>(components_, this));
}

void AppController::ChangeToDomainSamplingPrepare()
{
    ChangeDomain(std::make_unique<StateDomainSamplingPrepare>(components_, this));
}

// The record moves into the new domain only when the change will be carried
// out, so that a dropped or refused request leaves it where it was.
template <class Domain>
void AppController::ChangeToSamplingDomain(std::unique_ptr<WritableSamplingStatus>& status)
{
    if (!status) {
        LOG(ERROR) << "Changing domain: Refused to go to " << Domain::kName << " without a sampling record";
        return;
    }
    if (!WouldTakeDomain(Domain::kName)) {
        LOG(INFO) << "Changing domain: Dropped request for " << Domain::kName << " because the change to "
                  << pendingDomain_->GetName() << " is pending; the sampling record stays";
        return;
    }
    if (IsRefusedInErrorDomain(Domain::kName)) {
        LOG(ERROR) << "Changing domain: Refused because error domain is active. tried to go to " << Domain::kName;
        return;
    }
    ChangeDomain(std::make_unique<Domain>(components_, this, std::move(status)));
}

void AppController::ChangeToDomainSamplingRunning(std::unique_ptr<WritableSamplingStatus>&& status)
{
    ChangeToSamplingDomain<StateDomainSamplingRunning>(status);
}

void AppController::ChangeToDomainSamplingRunningNonInteractive()
{
    ChangeToSamplingDomain<StateDomainSamplingRunningNonInteractive>(pendingWebSamplingStatus_);
}

void AppController::ChangeToDomainSamplingDone(std::unique_ptr<WritableSamplingStatus>&& status)
{
    ChangeToSamplingDomain<StateDomainSamplingDone>(status);
}

void AppController::ChangeToDomainSamplingDoneNonInteractive(std::unique_ptr<WritableSamplingStatus>&& status)
{
    ChangeToSamplingDomain<StateDomainSamplingDoneNonInteractive>(status);
}

void AppController::ChangeToDomainFlowCalibration(
    int calibrationType, bool performAdjustment,
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints)
{
    ChangeDomain(std::make_unique<StateDomainFlowCalibration>(components_, this, calibrationType, performAdjustment,
                                                              calibrationPoints, audittrailWriter_));
}

void AppController::ChangeToDomainTimeCalibration(int calibrationType, const std::string& timeServer)
{
    ChangeDomain(std::make_unique<StateDomainTimeCalibration>(components_, this, calibrationType, timeServer));
}

void AppController::ChangeToDomainLeakTest()
{
    ChangeDomain(std::make_unique<StateDomainLeakTest>(components_, this));
}

void AppController::ChangeToDomainLeakTestNonInteractive()
{
    ChangeDomain(std::make_unique<StateDomainLeakTestNonInteractive>(components_, this));
}

void AppController::ChangeToDomainManualTimerCheck()
{
    ChangeDomain(std::make_unique<StateDomainManualTimerCheck>(components_, this));
}

void AppController::ChangeToDomainCleaningMode()
{
    ChangeDomain(std::make_unique<StateDomainCleaningMode>(components_, this));
}

void AppController::ChangeToDomainFlushMode()
{
    ChangeDomain(std::make_unique<StateDomainFlushMode>(components_, this));
}

void AppController::ChangeToDomainDumpDialog()
{
    ChangeDomain(std::make_unique<StateDomainDumpDialog>(components_, this));
}

void AppController::ChangeToDomainChangePassword(user::SessionId session)
{
    ChangeDomain(std::make_unique<StateDomainChangePassword>(components_, this, session));
}

void AppController::ChangeToDomainSimpleHeadInitialization(bool force)
{
    ChangeDomain(std::make_unique<StateDomainSimpleHeadInitialization>(components_, this, force));
}

void AppController::ChangeToDomainStandBy()
{
    std::optional<gas::SimpleHeadState> headState;
    if (const auto headController = components_->GetSimpleHeadController()) {
        headState = headController->GetSimpleHeadState();
    }
    if (headState && *headState != gas::SimpleHeadState::Idle) {
        LOG(WARNING) << "Stand-by is not allowed when the head is running";
        return;
    }
    ChangeDomain(std::make_unique<StateDomainStandBy>(components_, this));
}

void AppController::ChangeToDomainPowerOff(int batteryProtection)
{
    ChangeDomain(std::make_unique<StateDomainPowerOff>(components_, this, batteryProtection));
}

void AppController::ChangeToDomainError(kesto::ErrorCode code)
{
    ChangeDomain(std::make_unique<StateDomainError>(components_, this, code, std::nullopt));
}

void AppController::ChangeToDomainErrorWithHeadException(const gas::Exception& exception)
{
    ChangeDomain(std::make_unique<StateDomainError>(components_, this, kErrorInHead, exception));
}

void AppController::ChangeToDomainHeadError(const gas::Exception& exception)
{
    ChangeDomain(std::make_unique<StateDomainHeadError>(components_, this, exception));
}

}  // namespace korvan::core
