#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sigc++/trackable.h>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUserManager.h"

namespace korvan {
class DisplayManager;
enum class SimpleHeadPowerStateId;
namespace gas {
struct Exception;
class CalibrationPoint;
}  // namespace gas
namespace local_ui {
class Screen;
}
namespace settings {
class Configurations;
}
}  // namespace korvan

namespace korvan::core {

class AppComponents;
class StateDomain;

// Base of every application state. A state belongs to one domain, which builds
// it, makes it current and calls its entry and exit. Every event of the
// instrument and every web request reaches the current state through the
// controller; the defaults here give the ordinary reactions, so a state
// overrides only what it handles. Mixins derive from this class virtually.
class AppState : public sigc::trackable {
public:
    // Error codes of the refusing defaults.
    static constexpr kesto::ErrorCode kOpenSessionNotAllowed = static_cast<kesto::ErrorCode>(10024);
    static constexpr kesto::ErrorCode kLogoutNotAllowed = static_cast<kesto::ErrorCode>(10391);
    static constexpr kesto::ErrorCode kSetNewPasswordNotAllowed = static_cast<kesto::ErrorCode>(10670);

    AppState(std::shared_ptr<AppComponents>&& components, StateDomain* domain, const std::string& name);
    virtual ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    virtual void OnEnter() = 0;
    // A subroutine domain is pushed over this state's domain.
    virtual void OnPause();
    // The subroutine has returned; states that start a subroutine override this.
    virtual void OnReEnter();
    virtual void OnExit();
    // false while a measurement must not be disturbed by redrawing the battery.
    virtual bool AllowsStatusBarUpdate() const;
    virtual bool IsSimpleHeadInUse() const;
    virtual void OnInactivityTimeout();
    virtual void OnHeadError(const gas::Exception& exception);
    virtual void OnError(kesto::ErrorCode code);
    virtual void HideConfirmButton();
    virtual kesto::ErrorCode GetErrorCode() const;
    virtual void OnUsbTypeCEvent();
    virtual void OnExternalMemoryPlugged();
    virtual void OnExternalMemoryRemoved();
    virtual kesto::ErrorCode OnWebSetNewPassword(user::SessionId session, const std::string& currentPassword,
                                                 const std::string& newPassword);
    virtual kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token);
    virtual int GetLoginReadyState() const;
    virtual int GetLogoutReadyState() const;
    virtual kesto::ErrorCode OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName);
    virtual kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password);
    virtual kesto::ErrorCode OnWebLogOut(user::SessionId session);
    virtual bool OnWebStartFlowCalibration(
        int calibrationType, bool performAdjustment,
        const std::vector<std::shared_ptr<gas::CalibrationPoint>>& calibrationPoints);
    virtual bool OnWebStartTimeCalibration(int calibrationType, const std::string& timeServer);
    virtual bool OnWebUnseal();
    virtual void OnPowerButtonPressed();
    virtual void OnWebConfirmDialog();
    virtual std::optional<int> GetCalibrationType() const;
    // The web asks for another domain: empty = accepted (the state then starts
    // the change itself), a text = refused with that reason.
    virtual std::optional<std::string> TryTransitionTo(const std::string& domainName);
    // The web may do nothing here but restore the settings: every route that
    // needs a session and is not on the restore's way is refused.
    virtual bool LimitsWebToSettingsRestore() const { return false; }
    // What the state shows belongs to the login of its domain's screens or
    // procedure; a dialog that only tells what happened holds none and stays
    // when that login ends, and a procedure's result or reminder (the plate
    // to take out) means the procedure is over.
    virtual bool HoldsLogin() const { return true; }

    const std::string& GetName() const { return name_; }

    // Sets "username", "firstname" and "lastname" from the user logged in at
    // the instrument; empty texts when nobody is.
    void AddUserInfoToScreenVariables(std::map<std::string, std::string>& variables);

protected:
    // For states built through AppStateOf, which binds the state before any
    // mixin is built (see AppStateBinding).
    AppState();
    void Bind(std::shared_ptr<AppComponents>&& components, StateDomain* domain, const std::string& name);

    // Shows the empty screen, when there is a screen.
    void ShowEmptyScreen();
    // The state's domain is paused under a subroutine: timers and key
    // listeners of the state do nothing then.
    bool IsDomainPaused() const;
    // The display's backlight; null where the program runs without devices.
    std::shared_ptr<DisplayManager> Display() const;
    // Asks the head to switch off. reached gets the state the head ends in
    // (TurnedOff at once when there is no head to ask) and is not called once
    // this state has gone.
    void SwitchHeadOff(std::function<void(SimpleHeadPowerStateId)> reached);

    std::shared_ptr<AppComponents> components_;
    StateDomain* domain_;
    std::shared_ptr<settings::Configurations> configurations_;
    std::shared_ptr<local_ui::Screen> screen_;

private:
    std::string name_;
};

}  // namespace korvan::core
