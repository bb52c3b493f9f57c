#pragma once

#include <memory>
#include <chrono>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/util/Timer.h"

namespace korvan {
class Settings;
namespace report {
class IAudittrailWriter;
}
namespace user {
class LoginService;
class UserManager;
}  // namespace user
}  // namespace korvan

namespace korvan::core {

// Lets the web open login sessions and log a user in while the state is shown,
// and answers the login readiness query. The concrete state draws its own
// screen (InitScreen), which also comes back after the "user already logged in"
// notice.
class AppStateLoginAllowed : public virtual AppState {
public:
    static constexpr kesto::ErrorCode kLoginNotAllowed = static_cast<kesto::ErrorCode>(10918);
    static constexpr std::chrono::seconds kInfoDuration{5};

    ~AppStateLoginAllowed() override;

    // Stops the notice timer; states that override OnExit call this.
    void OnExit() override;
    int GetLoginReadyState() const override;
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override;
    kesto::ErrorCode OnWebOpenSessionWithUsername(user::SessionId* session, const std::string& userName) override;
    // Refused while a user is logged in at the instrument; after a successful
    // login OnWebLoggedIn runs.
    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password) override;

    virtual void InitScreen() = 0;
    // Shows "A USER IS ALREADY LOGGED IN" for 5 s, then the state's own screen.
    virtual void ShowUserAlreadyLoggedInInfo();
    // Default: the menu.
    virtual void OnWebLoggedIn();

protected:
    // Takes the components from the bound AppState.
    AppStateLoginAllowed();
    explicit AppStateLoginAllowed(const std::shared_ptr<AppComponents>& components);

    std::shared_ptr<Settings> settings_;
    std::shared_ptr<user::LoginService> loginService_;
    std::shared_ptr<user::UserManager> userManager_;
    std::shared_ptr<report::IAudittrailWriter> audittrailWriter_;
    util::Timer infoTimer_;

private:
    void OnInfoTimer();
};

}  // namespace korvan::core
