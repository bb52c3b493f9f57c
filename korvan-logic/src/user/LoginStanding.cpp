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

namespace {

// Whether a local record's password is surely still valid at now, judged
// without its exact expiry date: that date adds months in the local time
// zone, which asks the file system for the zone at every call, and the
// record is judged on every request of its logins. Each month is at least
// 28 days; two days cover any shift of the zone's offset on the way.
bool CannotHaveExpired(IUser& user, kesto::DateTime now)
{
    auto* local = dynamic_cast<User*>(&user);
    if (local == nullptr) {
        return false;
    }
    const auto months = local->GetPasswordValidityMonths();
    if (!months) {
        return false;
    }
    constexpr kesto::DateTime kDay = 24 * 3600;
    const kesto::DateTime from =
        local->GetPasswordAgeFrom() != 0 ? local->GetPasswordAgeFrom() : local->GetLastPasswordChangeDate();
    // now < from + span, written so that no stored date can overflow it.
    const kesto::DateTime span = static_cast<kesto::DateTime>(*months) * 28 * kDay - 2 * kDay;
    return from > now - span;
}

}  // namespace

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
    if (!CannotHaveExpired(*current, now)) {
        if (const auto expiration = current->GetPasswordExpirationDate(); expiration && now >= *expiration) {
            return LoginLapse::kPasswordExpired;
        }
    }
    return std::nullopt;
}

}  // namespace korvan::user
