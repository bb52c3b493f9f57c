#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/RefusalLog.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/UserManager.h"
#include "user/LoginStanding.h"
#include "user/UserAudit.h"

namespace korvan::user {

class DirectoryWorker;
class ISessionTable;
class LoginAttempts;
class UserStores;

// The ways into a session and out of it: opening sessions by name, by a
// user-key token or for a directory user asked off the main loop; the
// password checks of logins, of password changes and of confirmations, each
// by the store that holds the user; failed attempts counted and blocked;
// logouts. Main loop only.
class LoginPaths {
public:
    using OpenDone = UserManager::OpenDone;
    using LogInDone = UserManager::LogInDone;
    using VerifyDone = UserManager::VerifyDone;
    using LoginChangeHook = UserManager::LoginChangeHook;

    struct Signals {
        kesto::Signal<std::uint64_t>& login;
        kesto::Signal<std::uint64_t>& logout;
        LoginChangeHook changed;
    };

    LoginPaths(std::shared_ptr<kesto::IMainloop> mainloop, const UserStores& stores, ISessionTable& sessions,
               LoginAttempts& attempts, UserAudit audit, Signals signals);
    ~LoginPaths();
    LoginPaths(const LoginPaths&) = delete;
    LoginPaths& operator=(const LoginPaths&) = delete;

    void SetLoginService(std::shared_ptr<ILoginService> loginService) { loginService_ = std::move(loginService); }

    kesto::ErrorCode OpenLoginSessionWithUsername(SessionId* session, const std::string& uniqueName);
    kesto::ErrorCode OpenLoginSession(SessionId* session, const std::string& uniqueName);
    kesto::ErrorCode OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token);
    void OpenLoginSessionWithUsernameAsync(const std::string& uniqueName, std::weak_ptr<void> requester, OpenDone done);
    kesto::ErrorCode OpenLoginSessionForUser(SessionId* session, const std::shared_ptr<IUser>& user,
                                             bool openedOnInstrument, bool byKey = false);
    std::shared_ptr<ActiveDirectoryAccess> DirectoryAccessFor(const std::string& uniqueName);
    void WithDirectoryAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user,
                             const std::function<void()>& work);

    kesto::ErrorCode LogIn(SessionId session, const std::string& password);
    void LogInAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester, LogInDone done);
    kesto::ErrorCode LogOut(SessionId session);
    void LogOutAllSessions();
    // The row of a login ended because its user's record no longer stands
    // by it: whose it was, by which road, and why.
    void WriteLapse(const std::string& uniqueName, LoginRoad road, LoginLapse lapse) const;
    bool IsPasswordCorrect(SessionId session, const std::string& password);
    bool IsPasswordCorrect(const std::string& uniqueName, const std::string& password);
    kesto::ErrorCode VerifyPassword(SessionId session, const std::string& password);
    void VerifyPasswordAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                             VerifyDone done);
    kesto::ErrorCode ChangePassword(SessionId session, const std::string& currentPassword,
                                    const std::string& newPassword);

    // How long a web login of the session's user must still wait after
    // failed ones (zero for any other session).
    kesto::Duration WebLoginWait(SessionId session) const;

    int GetLoginState(SessionId session);
    std::optional<unsigned int> GetFailedLoginAttempts(SessionId session);
    std::optional<unsigned int> GetRemainingLoginAttempts(SessionId session);
    std::optional<std::string> GetLastLoggedInUser() const { return lastInstrumentUser_; }

private:
    // Names the user in the rows of their login's end.
    // The user named, as their store knows them: the key's user for byKey.
    std::shared_ptr<const kesto::TaskContext> ActorOf(const std::string& uniqueName, bool byKey = false) const;
    std::shared_ptr<IUser> UserNamed(const std::string& uniqueName, bool byKey) const;

    // Every check before the password: the session's user, store and rights.
    kesto::ErrorCode PrepareLogIn(SessionId session, std::shared_ptr<IUserStore>& store, std::shared_ptr<IUser>& user);
    // Everything after a correct password.
    kesto::ErrorCode CompleteLogIn(SessionId session, const std::shared_ptr<IUser>& user);
    void FinishDirectoryOpen(const std::shared_ptr<IUser>& user, const std::weak_ptr<void>& requester,
                             const OpenDone& done);
    // The directory's verdict on a password, back on the main loop: a wrong one
    // is refused and counted. True when the caller goes on: the password was
    // right, someone still waits and the session still belongs to the user.
    bool AcceptDirectoryPassword(SessionId session, const std::string& name, bool correct,
                                 const std::weak_ptr<void>& requester,
                                 const std::function<void(kesto::ErrorCode)>& done);
    void FinishDirectoryLogIn(SessionId session, const std::string& name, bool correct,
                              const std::weak_ptr<void>& requester, const LogInDone& done);
    void FinishDirectoryVerify(SessionId session, const std::string& name, bool exists, bool correct,
                               const std::weak_ptr<void>& requester, const VerifyDone& done);
    DirectoryWorker& Worker();
    // A session opened from the network for a user who may log in there:
    // its failed logins slow the user's web logins instead of blocking.
    bool IsWebLogin(SessionId session) const;
    // Audits and counts a wrong password: 10288, or 10591 once the user is
    // blocked (never for a web login).
    kesto::ErrorCode RefuseWrongPassword(SessionId session, const std::string& uniqueName, bool byDirectory = false);
    // The audit row of a session opened from the network, within the budget
    // of such rows; those beyond it are counted and written as one row.
    void AuditWebOpen(const std::string& name);
    void AuditSkippedWebOpens();
    // 10918 while the session's web login must still wait.
    kesto::ErrorCode CheckWebLoginWait(SessionId session);
    // A web session proved its user's password: its address is known for the name.
    void CountWebSuccess(SessionId session);
    // The session's user, not blocked, with this password; a wrong one counts
    // like a wrong login. name receives the user's unique name.
    kesto::ErrorCode CheckSessionPassword(SessionId session, const std::string& password, std::string& name);
    // A web refusal's log line, once per reason and minute of the sessions' clock.
    void LogWebRefusal(const std::string& reason);

    std::shared_ptr<kesto::IMainloop> mainloop_;
    const UserStores& stores_;
    ISessionTable& sessions_;
    LoginAttempts& attempts_;
    UserAudit audit_;
    Signals signals_;
    std::shared_ptr<ILoginService> loginService_;
    std::optional<std::string> lastInstrumentUser_;
    // The time at which the budget of rows for sessions opened from the
    // network is full again, and the opens that found it empty.
    kesto::Duration webOpenRowsDue_{};
    std::uint64_t skippedWebOpenRows_ = 0;
    std::unique_ptr<kesto::ITimerTask> skippedWebOpenTimer_;
    // Wrong web passwords and waits, a log line per reason and minute: each
    // wrong one has its audit row.
    kesto::RefusalLog webRefusals_;
    // Last: its results run on the main loop and use the members above.
    std::unique_ptr<DirectoryWorker> directoryWorker_;
};

}  // namespace korvan::user
