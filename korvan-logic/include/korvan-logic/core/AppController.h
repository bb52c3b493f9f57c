#pragma once

#include <cstdint>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/trackable.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/core/Requester.h"
#include "korvan-logic/user/IUserManager.h"

namespace kesto {
class IIdleTask;
class ITimerTask;
class InactivityTimer;
}  // namespace kesto

namespace korvan {
class DeviceManager;
class WritableSamplingStatus;
namespace gas {
struct Exception;
class CalibrationPoint;
class ISimpleHeadCommands;
}  // namespace gas
namespace local_ui {
class MainWindow;
class Screen;
}  // namespace local_ui
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

class AppComponents;
class AppState;
class StateDomain;
struct DomainFacts;

// Progress of a flow or time calibration as the web reads it.
struct CalibrationProgress {
    int status = 0;           // the calibration domain's progress status
    int calibrationType = 0;  // 0 As-Found, 1 As-Left
    std::string currentProcedure;
    int currentStep = 0;
    int stepCount = 0;
};

// Top of the application's two-level state machine: runs one state domain at a
// time, carries out every change from one domain to another and keeps the
// domains that a subroutine domain has paused on a stack.
//
// Every change is only stored; a one-shot idle callback of high priority makes
// it, so the old domain's exit, the swap and the new domain's entry never run
// inside the call of the state or web work that asked for it. The first request
// of a main-loop turn wins; only a change to the error or power-off domain
// takes the place of a pending ordinary one.
//
// Every event of the instrument and every web request reaches the current
// state through the controller, which holds a shared copy of the state for the
// duration of the call.
class AppController : public sigc::trackable {
public:
    AppController(std::shared_ptr<AppComponents> components, std::shared_ptr<local_ui::MainWindow> mainWindow,
                  std::shared_ptr<DeviceManager> deviceManager);
    ~AppController();
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // Writes the switch-on audit entry and enters the start-up-warnings domain.
    void Start(const std::string& softwareVersion);

    // Offers a new domain; true when it was taken. A domain not taken stays
    // with the caller.
    bool ChangeDomain(std::unique_ptr<StateDomain>&& domain);

    void ChangeToDomainStartupWarnings();
    void ChangeToDomainSeal();
    void ChangeToDomainAppStart();
    void ChangeToDomainLogin();
    void ChangeToDomainMenuScreen();
    void ChangeToDomainSamplingPrepare();
    // The sampling record moves into the new domain only when the change is
    // taken; otherwise it stays with the caller. No domain is built without one.
    void ChangeToDomainSamplingRunning(std::unique_ptr<WritableSamplingStatus>&& status);
    // Takes the pending web sampling record.
    void ChangeToDomainSamplingRunningNonInteractive();
    void ChangeToDomainSamplingDone(std::unique_ptr<WritableSamplingStatus>&& status);
    void ChangeToDomainSamplingDoneNonInteractive(std::unique_ptr<WritableSamplingStatus>&& status);
    void ChangeToDomainFlowCalibration(int calibrationType, bool performAdjustment,
                                       const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints);
    void ChangeToDomainTimeCalibration(int calibrationType, const std::string& timeServer);
    void ChangeToDomainLeakTest();
    void ChangeToDomainLeakTestNonInteractive();
    void ChangeToDomainManualTimerCheck();
    void ChangeToDomainCleaningMode();
    void ChangeToDomainFlushMode();
    void ChangeToDomainDumpDialog();
    void ChangeToDomainChangePassword(user::SessionId session);
    void ChangeToDomainSimpleHeadInitialization(bool force);
    // Refused while the head runs.
    void ChangeToDomainStandBy();
    // batteryProtection: 1 when the battery is drained, 0 when a state asks.
    void ChangeToDomainPowerOff(int batteryProtection);
    void ChangeToDomainError(kesto::ErrorCode code);
    void ChangeToDomainErrorWithHeadException(const gas::Exception& exception);
    void ChangeToDomainHeadError(const gas::Exception& exception);

    // Leaves the current subroutine domain and resumes the one below it.
    void ReturnToLastDomain();

    // Communication errors of the head go to OnError, its exceptions to OnHeadError.
    void ConnectSimpleHeadCommands(gas::ISimpleHeadCommands& commands);

    // Events.
    void OnPowerButtonPressed();
    // Ignored while busy; otherwise audited and handed to the state (stand-by).
    void OnInactivityTimeout();
    // A plug counts as activity and is ignored while busy; a removal always
    // reaches the state.
    void OnExternalMemoryPlugged(bool plugged);
    void OnUsbTypeCEvent();
    void OnError(kesto::ErrorCode code);
    void OnHeadError(const gas::Exception& exception);
    // The audit trail refused an entry: the current state gets the memory
    // error, as for any other error (a run under way fails with it).
    void OnAuditEntryLost();

    // User activity: restarts the inactivity measurement.
    void ResetInactivityTimer();
    // Shown in the top bar unless the current state measures.
    void UpdateBatteryStatus(int count, bool charging, float charge);

    bool HasCurrentState() const;
    std::shared_ptr<AppState> GetCurrentState() const;
    const std::string& GetCurrentDomainName() const;
    kesto::ErrorCode GetErrorCode() const;
    // The head runs, or a domain that must not be disturbed is current.
    bool IsBusy() const;
    // As IsBusy, for deleting or exporting reports: a shown result counts,
    // the start-up warnings do not.
    bool IsBusyForReports() const;
    bool IsInDomainStartupWarnings() const;
    bool IsInDomainLeakTest() const;
    bool IsInDomainFlushMode() const;
    bool IsInDomainManualTimerCheck() const;
    bool IsInDomainPowerOff() const;
    bool IsInState(const std::string& stateName) const;
    // Holds back the head power's switching while true.
    bool IsSimpleHeadInUse() const;
    int GetLoginReadyState() const;
    int GetLogoutReadyState() const;
    CalibrationProgress GetFlowCalibrationProgress() const;
    CalibrationProgress GetTimeCalibrationProgress() const;

    // Web requests, answered by the current state.
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token);
    kesto::ErrorCode OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName);
    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password);
    kesto::ErrorCode OnWebLogOut(user::SessionId session);
    // A browser's logout asked for while a procedure is under way is carried
    // out, with its row, as soon as none is (the head stopped, whatever the
    // screen then shows), so a web session always ends.
    void LogOutWhenAllowed(user::SessionId session);
    // A procedure is under way: the head runs, or a procedure's domain is
    // current or paused and not yet showing its result or reminder. What a
    // screen shows after it (a result, a dialog, an error) is none.
    bool IsProcedureUnderWay() const;
    kesto::ErrorCode OnWebSetNewPassword(user::SessionId session, const std::string& currentPassword,
                                         const std::string& newPassword);
    bool OnWebStartFlowCalibration(int calibrationType, bool performAdjustment,
                                   const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints);
    bool OnWebStartTimeCalibration(int calibrationType, const std::string& timeServer);
    bool OnWebUnseal();
    void OnWebConfirmDialog();
    void HideConfirmButton();
    StateDomain& GetCurrentDomain() const { return *currentDomain_; }
    std::size_t GetPausedDomainCount() const { return domainStack_.size(); }

    // The web's requests for another domain: empty = accepted, a text = refused.
    // Called in the request's work: the domain is carried out for the request's
    // actor; session is the request's own (none: asked anonymously).
    // startRecorded: the request writes the procedure's starting row itself
    // once the change is accepted, so that it is on disk before the answer.
    std::optional<std::string> RequestDomain(const std::string& domainName,
                                             std::optional<user::SessionId> session = std::nullopt,
                                             bool startRecorded = false);
    // Whom work asked for by the request now running is done for: its actor,
    // and its session when that is logged in (none: asked anonymously).
    Requester RequesterOf(std::optional<user::SessionId> session) const;
    // Takes back an accepted request for the web's running domain, with its
    // record, before it is carried out (the run could not be recorded).
    void WithdrawSamplingRequest();
    // Takes back an accepted request for that domain, or its pending change,
    // before the loop carries it out.
    void WithdrawRequestedDomain(const std::string& domainName);
    // As RequestDomain; the record waits for the web's running domain, replacing
    // one left by an earlier request.
    std::optional<std::string> RequestSamplingDomain(const std::string& domainName,
                                                     std::unique_ptr<WritableSamplingStatus>&& status,
                                                     std::optional<user::SessionId> session = std::nullopt);

    // The next procedure domain offered is carried out for this requester (a
    // request taken earlier); nullopt ends that.
    void SetNextOwner(std::optional<Requester> owner);
    // Whom the procedure under way (the current domain or one paused below it)
    // is carried out for; none while no procedure is under way.
    std::optional<Requester> GetProcedureOwner() const;
    // A procedure under way was asked for by someone else than this session:
    // its login may end without touching the procedure.
    bool IsProcedureOfAnother(user::SessionId session) const;

private:
    // A change the web's request set up waits for the request's rows; a
    // procedure's end is kept before the request answers. The refusal when
    // it cannot be kept (the change is then withdrawn).
    std::optional<std::string> HoldWebStart(const std::string& domainName);
    // The procedure domain about to be entered keeps its end (see
    // ProcedureMarks.h), taking over its start's.
    void KeepProcedureOf(const StateDomain& entered);
    // The procedure domain left for nextDomain: its end is written now when
    // it was cut off (an error, a power-off; dropped: a paused domain
    // destroyed without its exit) or its mark goes.
    void SettleProcedureOf(const StateDomain& left, const std::string& nextDomain, bool dropped = false);
    // Whether the head reports a known state other than Idle.
    bool IsHeadRunning() const;
    bool IsInDomain(std::initializer_list<const char*> names) const;
    // Whether the current domain's catalogue row has the flag.
    bool CurrentDomainHas(bool DomainFacts::*fact) const;
    // Whether a domain of that name would be taken now.
    bool WouldTakeDomain(const std::string& domainName) const;
    // While the error domain is current only power-off and the start-up
    // warnings are carried out.
    bool IsRefusedInErrorDomain(const std::string& domainName) const;
    template <class Domain>
    void ChangeToSamplingDomain(std::unique_ptr<WritableSamplingStatus>& status);
    void DomainTransitionCallback();
    void ReturnToLastDomainCallback(std::uint64_t changesAtRequest);
    void CarryOutPendingWebLogout();
    // A login ended (logged out, its user's record changed, left idle,
    // expired; 0: every login, the user-management mode was set): the
    // screens of that login leave to where a login is asked.
    void OnLoginEnded(user::SessionId session);
    // The current domain shows what only the login it was entered under may
    // do (its current state is no dialog that holds none).
    bool ShowsLoginScreens() const;
    // The login the screens hold is over: the current domain shows what only
    // that login may do.
    bool ShowsEndedLogin() const;
    // The current domain shows screens entered before the latest change of
    // the user-management mode.
    bool ShowsEarlierMode() const;
    // Leaves the screens of an ended login, or of a user-management mode that
    // was changed since they were entered, for the start-up road, which asks
    // for a login again; true when it did.
    bool LeaveEndedLogin();
    // The user's login registered at the instrument while it counts (0: none,
    // also the userless session).
    user::SessionId CurrentLogin() const;
    // The user manager's count of mode changes (0 without one).
    std::uint64_t ModeChanges() const;
    // Which login the domain about to be current holds (see LoginHold).
    void HandLogin(StateDomain& next, const StateDomain& previous) const;
    // Whom the work of this thread that no request or key names is done for,
    // after a change of the current domain.
    void UpdateStandingActor();
    // The requester of work taken now, when it has no owner given.
    Requester CurrentRequester() const;

    std::shared_ptr<AppComponents> components_;
    std::unique_ptr<StateDomain> currentDomain_;
    std::unique_ptr<StateDomain> pendingDomain_;
    std::vector<std::unique_ptr<StateDomain>> domainStack_;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    std::shared_ptr<report::IAudittrailWriter> audittrailWriter_;
    std::shared_ptr<local_ui::Screen> screen_;
    std::unique_ptr<WritableSamplingStatus> pendingWebSamplingStatus_;
    std::shared_ptr<local_ui::MainWindow> mainWindow_;
    std::shared_ptr<DeviceManager> deviceManager_;

    std::unique_ptr<kesto::IIdleTask> transitionTask_;
    std::list<std::unique_ptr<kesto::IIdleTask>> returnTasks_;
    // Domain changes carried out so far; a return asked for before a change
    // that came in between is void.
    std::uint64_t carriedOutChanges_ = 0;
    user::SessionId pendingWebLogout_ = 0;
    // Looks again while a logout waits.
    std::unique_ptr<kesto::ITimerTask> pendingLogoutTimer_;
    std::optional<Requester> nextOwner_;
};

}  // namespace korvan::core
