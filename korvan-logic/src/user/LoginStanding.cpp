#include "user/LoginStanding.h"

#include "korvan-logic/user/IUser.h"
#include "korvan-logic/user/User.h"

namespace korvan::user {

std::string LapseText(LoginLapse lapse)
{
    switch (lapse) {
    case LoginLapse::kUserGone: return "the user no longer exists";
    case LoginLapse::kBlocked: return "the user is blocked";
    case LoginLapse::kArchived: return "the user is archived";
    case LoginLapse::kTypeChanged: return "the user's type changed";
    case LoginLapse::kPasswordChanged: return "the user's password changed";
    case LoginLapse::kPasswordExpired: return "the user's password expired";
    }
    return "the user's record changed";
}

std::string RoadText(LoginRoad road)
{
    switch (road) {
    case LoginRoad::kScreen: return "at the instrument's screen";
    case LoginRoad::kWeb: return "on the web";
    case LoginRoad::kToken: return "on the web with a user key";
    }
    return "";
}

LoginBasis BasisOf(IUser& user)
{
    LoginBasis basis;
    basis.type = user.GetUserType();
    // A rehash keeps the change time: the same password in another form is
    // no change.
    if (const auto* local = dynamic_cast<const User*>(&user)) {
        basis.password = local->GetChangeTimes().password;
    }
    return basis;
}

std::optional<LoginLapse> JudgeLogin(const LoginBasis& basis, const std::shared_ptr<IUser>& current,
                                     kesto::DateTime now)
{
    if (!current) {
        return LoginLapse::kUserGone;
    }
    if (current->GetUserStatus() == kesto::UserStatus::kBlocked) {
        return LoginLapse::kBlocked;
    }
    if (current->GetUserStatus() == kesto::UserStatus::kArchived) {
        return LoginLapse::kArchived;
    }
    const LoginBasis held = BasisOf(*current);
    if (held.type != basis.type) {
        return LoginLapse::kTypeChanged;
    }
    if (held.password != basis.password) {
        return LoginLapse::kPasswordChanged;
    }
    if (const auto expiration = current->GetPasswordExpirationDate(); expiration && now >= *expiration) {
        return LoginLapse::kPasswordExpired;
    }
    return std::nullopt;
}

}  // namespace korvan::user
