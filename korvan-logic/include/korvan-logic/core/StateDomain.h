#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/Requester.h"
#include "korvan-logic/user/IUserManager.h"

namespace kesto {
class IIdleTask;
class InactivityTimer;
}  // namespace kesto

namespace korvan::core {

class AppController;

// A named group of application states with exactly one current state. It builds
// its first state when entered, carries out the state changes its states ask
// for (deferred, like the controller's domain changes), passes the controller's
// lifecycle calls on to its current state and offers its states the requests
// for another domain.
class StateDomain {
public:
    StateDomain(std::shared_ptr<AppComponents>&& components, AppController* controller, const std::string& name,
                bool inactivityTimerActive);
    virtual ~StateDomain();
    StateDomain(const StateDomain&) = delete;
    StateDomain& operator=(const StateDomain&) = delete;

    virtual void OnEnter();
    virtual void OnPause();
    virtual void OnReEnter();
    virtual void OnExit();
    // The first state; empty when the domain cannot start and has itself asked
    // for another domain.
    virtual std::optional<std::unique_ptr<AppState>> CreateInitialState() = 0;
    virtual bool IsSubroutine() const;

    // Requests the next state. The first request wins until it has been carried
    // out; a later one is not taken and stays with the caller.
    void ChangeState(std::unique_ptr<AppState>&& state);

    bool GetInactivityTimerActive() const { return inactivityTimerActive_; }
    // Paused under a subroutine domain: the domain changes no state, and its
    // state's timers and key listeners do nothing, until it is resumed.
    bool IsPaused() const { return paused_; }
    // Whom the domain is carried out for; none for a domain that is no procedure.
    const std::optional<Requester>& GetOwner() const { return owner_; }
    void SetOwner(Requester owner) { owner_ = std::move(owner); }
    // The login whose screens or procedure the domain shows (0: none, also
    // without users), and how many user-management mode changes had been
    // made when it was entered; set by the controller as it enters the domain.
    user::SessionId GetLogin() const { return login_; }
    std::uint64_t GetModeChanges() const { return modeChanges_; }
    void SetLogin(user::SessionId login, std::uint64_t modeChanges)
    {
        login_ = login;
        modeChanges_ = modeChanges;
    }
    const std::string& GetName() const { return name_; }
    std::shared_ptr<AppState> GetCurrentState() const { return currentState_; }
    const std::optional<std::string>& GetRequestedDomain() const { return requestedDomain_; }

    // The web's request for another domain: empty = accepted, a text = refused.
    // The domain, once carried out, is the requester's.
    std::optional<std::string> SetRequestedDomain(const std::string& domainName, Requester requester);
    // Forgets a request for that domain not carried out yet.
    void WithdrawRequestedDomain(const std::string& domainName);
    // Carries out the requested domain change, or the default one when nothing
    // was requested; false for a domain the web may not reach.
    bool TransitionToRequestedOrDefaultDomain();
    // Makes sure the sampling head is powered, through the head-initialization
    // subroutine unless the head is already on and force is false; the current
    // state's OnReEnter follows in both cases.
    void EnterSubroutineDomainSimpleHeadInitialization(bool force);

    void ChangeToDomainAppStart();
    void ChangeToDomainSeal();
    void ChangeToDomainStartupWarnings();
    void ChangeToDomainLogin();
    void ChangeToDomainMenuScreen();
    void ChangeToDomainChangePassword(user::SessionId session);
    void ChangeToDomainSamplingPrepare();
    void ChangeToDomainFlowCalibration(int calibrationType, bool performAdjustment,
                                       const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints);
    void ChangeToDomainTimeCalibration(int calibrationType, const std::string& timeServer);
    void ChangeToDomainLeakTest();
    void ChangeToDomainLeakTestNonInteractive();
    void ChangeToDomainManualTimerCheck();
    void ChangeToDomainCleaningMode();
    void ChangeToDomainFlushMode();
    void ChangeToDomainStandBy();
    void ChangeToDomainPowerOff();
    void ChangeToDomainDumpDialog();
    void ChangeToDomainError(kesto::ErrorCode code);
    void ChangeToDomainHeadError(const gas::Exception& exception);

protected:
    void ChangeStateAndDeleteOldStateCallback();
    void ScheduleStateChange();

    std::shared_ptr<AppComponents> components_;
    AppController* controller_;

private:
    std::shared_ptr<AppState> currentState_;
    bool inactivityTimerActive_;
    std::string name_;
    std::unique_ptr<AppState> pendingState_;
    std::optional<std::string> requestedDomain_;
    std::optional<Requester> requestedBy_;
    std::optional<Requester> owner_;
    user::SessionId login_ = 0;
    std::uint64_t modeChanges_ = 0;
    std::unique_ptr<kesto::IIdleTask> stateChangeTask_;
    bool paused_ = false;
};

// A domain that replaces the running one.
class StateDomainRegular : public StateDomain {
public:
    using StateDomain::StateDomain;
    bool IsSubroutine() const override { return false; }
};

// A domain pushed over the running one, which it returns to.
class StateDomainSubroutine : public StateDomain {
public:
    StateDomainSubroutine(std::shared_ptr<AppComponents>&& components, AppController* controller,
                          const std::string& name, bool inactivityTimerActive);
    bool IsSubroutine() const override { return true; }

    // Restores the inactivity timer as it was when the subroutine was requested
    // and asks the controller to resume the domain below.
    void ReturnToLastDomain();

private:
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    bool timerWasEnabled_ = false;
};

}  // namespace korvan::core
