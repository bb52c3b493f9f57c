#pragma once

#include <optional>
#include <string>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::core {

class StateDomainError;

// Shows the error that stopped the instrument, with "Poweroff" and "Re_init"
// (start again from the start-up warnings; for files found damaged, which the
// screen, the row and the log name, the program starts again and reads every
// file anew). The first error stays on screen:
// later errors and head errors are only logged, and the power button does
// nothing.
//
// Stopped on a damaged settings file while the user list is sound, the state
// is the way back: system administrators and service engineers log in from
// the web (no one else opens a session), and the web serves them nothing but
// a settings restore (LimitsWebToSettingsRestore); the login changes no domain.
// An error that ended a time calibration (its server did not answer) stops
// nothing the instrument holds: the error stays on screen, holding no login,
// and any user the web admits logs in and out as ever. Every other error
// refuses web logins. Stopped because a change could not be settled on the
// medium (see IReportStore::UnsettledChange), the screen names its file and
// the way back, and RESTART starts the program again.
class AppStateError : public AppStateOf<AppStateError, StateDomainError> {
public:
    static constexpr const char* kName = "Error";

    AppStateError(std::shared_ptr<AppComponents> components, StateDomainError* domain, kesto::ErrorCode code);
    void OnEnter() override;
    void OnHeadError(const gas::Exception& exception) override;
    void OnError(kesto::ErrorCode code) override;
    void OnPowerButtonPressed() override {}
    kesto::ErrorCode GetErrorCode() const override { return code_; }
    int GetLoginReadyState() const override;
    int GetLogoutReadyState() const override;
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override;
    kesto::ErrorCode OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName) override;
    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password) override;
    kesto::ErrorCode OnWebLogOut(user::SessionId session) override;
    bool LimitsWebToSettingsRestore() const override { return TakesRestoreLogins(); }

    // A head exception type's name spelled out: "kAgarNotDetected" gives
    // "AGAR NOT DETECTED"; empty for a type without a name.
    static std::string SpellOutExceptionType(int type);

private:
    void PowerOff();
    void Restart();
    // Stopped on "no memory left" where a change could not be settled: the
    // files it names (RESTART starts the program again, which takes it back).
    std::optional<std::string> UnsettledChange() const;
    // A damaged settings file stopped the start, and the user list loaded.
    bool TakesRestoreLogins() const;
    // Web logins are taken: the restore's, or anyone's after a procedure's end.
    bool TakesWebLogins() const;
    // A session just opened is kept for a user who may restore; any other is closed again.
    kesto::ErrorCode KeepRestoreSession(kesto::ErrorCode opened, user::SessionId* session);

    kesto::ErrorCode code_;
};

}  // namespace korvan::core
