#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainLogin;

// "PASSWORD IS INCORRECT": "RETRY" starts the log-in over at the application
// start, "CANCEL" asks for the password of the same session again.
class AppStateWrongPassword : public AppStateOf<AppStateWrongPassword, StateDomainLogin> {
public:
    static constexpr const char* kName = "WrongPassword";

    AppStateWrongPassword(std::shared_ptr<AppComponents> components, StateDomainLogin* domain,
                          user::SessionId session);
    void OnEnter() override;
    user::SessionId GetSession() const { return session_; }

private:
    user::SessionId session_;
    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
};

}  // namespace korvan::core
