#pragma once

#include <string>

#include <sigc++/adaptors/track_obj.h>
#include <sigc++/functors/slot.h>

#include "korvan-logic/core/AppComponents.h"

namespace korvan::core {

// Whether the user at the instrument may reach the service entries (cleaning,
// flush, leak test): exactly when starting the application would not ask for
// a login first. Without this an operator could walk past the login with the
// power button and run the service modes.
bool AreServiceEntriesAllowed(const AppComponents& components);

// What the instrument's login (a screen's, a browser's or a user key's: the
// one the status bar names) may do about a run at the screen: start one, log
// in first (nobody is logged in and operators must), or nothing, for a user
// whose type runs nothing (a system or a user administrator). Every way to
// START asks here, when it is taken: a result's OK, the menu, a login's end.
enum class RunAccess { kAllowed, kLoginFirst, kRefused };
RunAccess RunAccessOf(const AppComponents& components);

// A touch callback that does nothing once its owner (the state) is gone: the
// screen handlers outlive the states that fill them.
template <class Function>
sigc::slot<void(std::string)> TrackedKey(sigc::trackable& owner, Function function)
{
    return sigc::track_obj([function](const std::string& /*key*/) { function(); }, owner);
}

}  // namespace korvan::core
