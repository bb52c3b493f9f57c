#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/Enums.h"
#include "kesto-utils/Types.h"

namespace korvan::user {

class IUser;

// Why a login no longer stands: what the user's current record says against
// the record the login was made on. A login is worth only what its record is
// worth now, wherever the record was changed (here, elsewhere in the site, by
// a restore).
enum class LoginLapse {
    kUserGone,         // deleted, or no store knows the name any more
    kBlocked,
    kArchived,
    kTypeChanged,      // the rights the login was given are not the user's
    kPasswordChanged,  // by someone else than the session itself
    kPasswordExpired,
};
inline constexpr std::array kLoginLapses{LoginLapse::kUserGone,    LoginLapse::kBlocked,
                                         LoginLapse::kArchived,    LoginLapse::kTypeChanged,
                                         LoginLapse::kPasswordChanged, LoginLapse::kPasswordExpired};
std::string LapseText(LoginLapse lapse);

// The roads by which a session gets its login: a name at the instrument's
// screen, a name in a browser, a user-key token in a browser.
enum class LoginRoad { kScreen, kWeb, kToken };
inline constexpr std::array kLoginRoads{LoginRoad::kScreen, LoginRoad::kWeb, LoginRoad::kToken};
std::string RoadText(LoginRoad road);

// What a login was made on: the user's type and the password as it was then.
struct LoginBasis {
    kesto::UserType type = kesto::UserType::kUndefined;
    // The time of the record's last password change (0 where the store keeps
    // none: a token's or the directory's password is theirs).
    kesto::DateTime password = 0;
};
LoginBasis BasisOf(IUser& user);

// The first reason the current record (nullptr: none) gives for the login to
// end; nothing while it stands.
std::optional<LoginLapse> JudgeLogin(const LoginBasis& basis, const std::shared_ptr<IUser>& current,
                                     kesto::DateTime now);

}  // namespace korvan::user
