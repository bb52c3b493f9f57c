/*
 * Remembers one session id as the current login, with 0 standing for nobody: a later login
 * overwrites an earlier one, and a logout clears the id whichever session it is given.
 */
#include "korvan-logic/user/LoginService.h"

#include "kesto-utils/Log.h"

namespace korvan::user {

bool LoginService::IsLoggedOut()
{
    return session_ == 0;
}

bool LoginService::IsLoggedIn()
{
    return session_ != 0;
}

void LoginService::RegisterLoginWithSessionId(SessionId session)
{
    LOG(INFO) << "New login registered";
    session_ = session;
}

void LoginService::RegisterLogoutWithSessionId(SessionId /*session*/)
{
    LOG(INFO) << "Logout for current session registered";
    session_ = 0;
}

SessionId LoginService::GetSessionId()
{
    return session_;
}

}  // namespace korvan::user
