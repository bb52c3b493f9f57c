#pragma once

#include "korvan-logic/core/AppStateOf.h"

namespace korvan::core {

class StateDomainAppStart;

// Decides once, on entry, where the instrument goes after the start-up chain:
// power-off when the power-enable line is low; sampling preparation when no
// login is needed (userless, "OperatorAccess" 0) or an operator or service
// engineer is logged in; the login otherwise. Shows no screen.
class AppStateAppStart : public AppStateOf<AppStateAppStart, StateDomainAppStart> {
public:
    static constexpr const char* kName = "AppStart";

    using AppStateOf::AppStateOf;
    void OnEnter() override;
};

}  // namespace korvan::core
