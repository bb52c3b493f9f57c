/*
 * Opens login sessions, checks passwords and ends logins, for the instrument's screen and for
 * browsers alike. An open leaves a session that is not logged in yet; a login then runs
 * PrepareLogIn, the password check and CompleteLogIn, and LogOut undoes what the last of these set
 * up. Questions to the directory server go to a worker over a detached access, and their
 * continuations return to the main loop, where the shared stores, session table and failure counts
 * are used. As anything may change in between, the continuations look at session, user and blocks
 * again before they act.
 */
#include "user/LoginPaths.h"

#include <algorithm>
#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/report/LaterRows.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/ActiveDirectory.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/token/TokenUserStore.h"
#include "user/DirectoryWorker.h"
#include "user/ISessionTable.h"
#include "user/LoginAttempts.h"
#include "user/UserStores.h"

namespace korvan::user {

namespace {

// Opening a session from the network needs no password, yet writes a row:
// whoever can reach the instrument from however many addresses could fill the
// trail with them. All such opens together write a row each up to this many
// at once and one more every kWebOpenRowEvery; the opens beyond that are
// counted and written as one row a minute.
constexpr std::uint64_t kWebOpenRowsAtOnce = 20;
// With 20 rows at once, the due time may run at most 20 * 2 s = 40 s ahead of now.
constexpr kesto::Duration kWebOpenRowEvery = std::chrono::seconds(2);
constexpr std::chrono::milliseconds kSkippedWebOpensEvery = std::chrono::minutes(1);

// Operators log in at the instrument's screen, everyone else in a browser.
kesto::ErrorCode RoadRefusal(IUser& user, bool atScreen)
{
    const bool operatorType = user.GetUserType() == kesto::UserType::kOperator;
    // Any type other than kOperator falls on the browser's side, so a user of an unexpected type
    // is refused at the screen.
    if (atScreen && !operatorType) {
        return UserManager::kAdministratorInBrowserOnly;
    }
    if (!atScreen && operatorType) {
        return UserManager::kOperatorOnInstrumentOnly;
    }
    return kesto::kNoError;
}

}  // namespace

// The main loop may be null: the asynchronous methods then answer directly, and skipped web opens
// are written only by the destructor.
LoginPaths::LoginPaths(std::shared_ptr<kesto::IMainloop> mainloop, const UserStores& stores, ISessionTable& sessions,
                       LoginAttempts& attempts, UserAudit audit, Signals signals) :
    mainloop_(std::move(mainloop)),
    stores_(stores),
    sessions_(sessions),
    attempts_(attempts),
    audit_(std::move(audit)),
    signals_(std::move(signals))
{
}

// The timer's callback holds this, so the timer goes first. The count still pending is then
// written, or the opens skipped since the last summary row would be missing from the trail.
LoginPaths::~LoginPaths()
{
    skippedWebOpenTimer_.reset();
    AuditSkippedWebOpens();
}

// The shared end of every way to open a session. The id is written to *session only on success; on
// a refusal the caller's value stays as it was.
kesto::ErrorCode LoginPaths::OpenLoginSessionForUser(SessionId* session, const std::shared_ptr<IUser>& user,
                                                     bool openedOnInstrument, bool byKey)
{
    if (session == nullptr || !user) {
        return UserManager::kInvalidSession;
    }
    // Only the record's own status is looked at here. The blocks kept in attempts_ are asked for
    // by PrepareLogIn, before a password is checked.
    if (user->GetUserStatus() == kesto::UserStatus::kBlocked) {
        return UserManager::kUserBlocked;
    }
    if (user->GetUserStatus() == kesto::UserStatus::kArchived) {
        return UserManager::kUserArchived;
    }
    const std::string name = user->GetUniqueName();
    // byKey goes along because a key's user and a local user may share a name, and the login of
    // one must not be taken for the login of the other.
    if (sessions_.IsUserLoggedIn(name, byKey)) {
        LOG(WARNING) << "User is already logged in";
        return UserManager::kAlreadyLoggedIn;
    }
    const auto opened = std::make_shared<LoginSession>(name, openedOnInstrument);
    sessions_.AddLoginSession(opened, byKey);
    *session = opened->GetId();
    // Nobody has proved who they are yet: the row names the user asked for.
    if (openedOnInstrument) {
        audit_.WriteWithParameter("Opening new login session for user", name);
    } else {
        AuditWebOpen(name);
    }
    return kesto::kNoError;
}

// Limits the rows with a single time stamp instead of a list of past opens: webOpenRowsDue_ moves
// 2 s ahead for each row written and falls back to now once it lies in the past.
void LoginPaths::AuditWebOpen(const std::string& name)
{
    const auto now = sessions_.MonotonicNow();
    // Starting at 100 s after a quiet spell, the first row moves the due time to 102 s and the
    // twentieth to 140 s. The next would reach 142 s, 42 s ahead and over the 40 s limit, so it is
    // skipped; at 102 s it is 40 s ahead and written again.
    const auto due = std::max(webOpenRowsDue_, now) + kWebOpenRowEvery;
    if (due - now > kWebOpenRowEvery * kWebOpenRowsAtOnce) {
        // Only the first skipped open starts the timer; later ones just raise the count, so a
        // flood ends in one row that carries their sum.
        if (skippedWebOpenRows_++ == 0 && mainloop_) {
            skippedWebOpenTimer_ = mainloop_->CreateTimerTask(
                [this] {
                    AuditSkippedWebOpens();
                    return false;
                },
                kSkippedWebOpensEvery);
        }
        // webOpenRowsDue_ stays untouched for a skipped open. If it moved on, a steady flood would
        // push the due time ever further away and no open would get a row of its own again.
        return;
    }
    webOpenRowsDue_ = due;
    audit_.WriteWithParameter("Opening new login session for user", name);
}

void LoginPaths::AuditSkippedWebOpens()
{
    // Taking the count and zeroing it in one step lets the next skipped open start a new timer,
    // and writes no row when nothing was skipped.
    if (const auto skipped = std::exchange(skippedWebOpenRows_, 0); skipped > 0) {
        // A count the instrument keeps by itself: nobody's, also while a
        // procedure stands for the work no request names.
        audit_.WriteWithParameterFor(report::Nobody(), report::later_rows::kUnrowedWebOpens,
                                  std::to_string(skipped));
    }
}

kesto::ErrorCode LoginPaths::OpenLoginSessionWithUsername(SessionId* session, const std::string& uniqueName)
{
    const auto user = stores_.GetUser(uniqueName);
    if (!user) {
        return UserManager::kUserNotFound;
    }
    if (const auto refused = RoadRefusal(*user, true); refused != kesto::kNoError) {
        return refused;
    }
    // A directory user is kept from here until LogOut calls ForgetUser. While kept,
    // VerifyPasswordAsync takes the user as existing without another look-up on the server.
    if (stores_.Directory() && stores_.StoreOf(uniqueName) == stores_.Directory()) {
        stores_.Directory()->KeepUser(user);
    }
    return OpenLoginSessionForUser(session, user, true);
}

void LoginPaths::OpenLoginSessionWithUsernameAsync(const std::string& uniqueName, std::weak_ptr<void> requester,
                                                   OpenDone done)
{
    // Without a directory, without a main loop or for a name known locally nothing has to wait.
    // done then runs before this method returns, so callers must be ready for that; on a refusal
    // it gets session 0.
    if (!stores_.Directory() || !mainloop_ || stores_.IsKnownWithoutDirectory(uniqueName)) {
        SessionId session = 0;
        const auto code = OpenLoginSessionWithUsername(&session, uniqueName);
        done(code, session);
        return;
    }
    // The look-up may wait seconds on the server: it runs on the worker over an
    // access of its own, and the session is opened back on the main loop.
    auto access = stores_.DirectoryAccess()->Detached();
    // The outer lambda runs on the worker and uses only what it captured by value; this is touched
    // only in the continuation it returns. Reading stores_ or sessions_ in the outer part would
    // race with the main loop.
    const bool posted = Worker().Post(
        [this, access = std::move(access), uniqueName, requester, done]() -> DirectoryWorker::Continuation {
            std::shared_ptr<IUser> user = access->GetUserWithUniqueName(uniqueName);
            return [this, user = std::move(user), requester, done] { FinishDirectoryOpen(user, requester, done); };
        });
    // A job that was not taken will never call back, so the requester gets its answer here.
    if (!posted) {
        done(UserManager::kUserNotFound, 0);
    }
}

void LoginPaths::FinishDirectoryOpen(const std::shared_ptr<IUser>& user, const std::weak_ptr<void>& requester,
                                     const OpenDone& done)
{
    if (requester.expired()) {
        return;  // nobody waits for this session any more
    }
    // The directory may have been switched off while it answered.
    if (!user || !stores_.Directory()) {
        done(UserManager::kUserNotFound, 0);
        return;
    }
    // The user's type is known only now that the directory has answered, so the road is checked
    // here and not before the job was posted.
    if (const auto refused = RoadRefusal(*user, true); refused != kesto::kNoError) {
        done(refused, 0);
        return;
    }
    stores_.Directory()->KeepUser(user);
    SessionId session = 0;
    const auto code = OpenLoginSessionForUser(&session, user, true);
    done(code, session);
}

// Null means there is nothing to ask the directory: the name is empty, no directory is switched
// on, or the name is known without it. Otherwise the caller gets a detached access of its own, as
// the worker's jobs here do.
std::shared_ptr<ActiveDirectoryAccess> LoginPaths::DirectoryAccessFor(const std::string& uniqueName)
{
    if (uniqueName.empty() || !stores_.Directory() || stores_.IsKnownWithoutDirectory(uniqueName)) {
        return nullptr;
    }
    return stores_.DirectoryAccess()->Detached();
}

// Runs work while the directory store holds an answer that was fetched beforehand. The answer is
// gone when this returns, so work must do its look-ups before it returns and not post them for
// later.
void LoginPaths::WithDirectoryAnswer(const std::string& uniqueName, std::shared_ptr<IUser> user,
                                     const std::function<void()>& work)
{
    const auto store = stores_.Directory();
    if (!store) {
        work();  // switched off meanwhile: nobody asks the directory now
        return;
    }
    // The guard clears the answer also when work throws; a leftover answer would serve later
    // look-ups. It refers to the local store pointer, which is declared before it and so outlives
    // it, and which keeps the store alive even if work switches the directory off.
    struct Clear {
        const std::shared_ptr<ActiveDirectoryUserStore>& store;
        ~Clear() { store->ClearAnswer(); }
    } clear{store};
    store->SetAnswer(uniqueName, std::move(user));
    work();
}

kesto::ErrorCode LoginPaths::OpenLoginSession(SessionId* session, const std::string& uniqueName)
{
    const auto user = stores_.GetUser(uniqueName);
    if (!user) {
        return UserManager::kUserNotFound;
    }
    if (const auto refused = RoadRefusal(*user, false); refused != kesto::kNoError) {
        return refused;
    }
    return OpenLoginSessionForUser(session, user, false);
}

kesto::ErrorCode LoginPaths::OpenLoginSessionWithToken(SessionId* session, const kesto::Binary& token)
{
    if (!stores_.Token()) {
        return UserManager::kWrongMode;
    }
    const auto [code, presented] = stores_.Token()->AddUserFromTokenData(token);
    // A key without a password still gets its session: kNoPassword goes on here, and PrepareLogIn
    // refuses the login for as long as the password is missing.
    if ((code != kesto::kNoError && code != UserManager::kNoPassword) || !presented) {
        return code;
    }
    // A genuine key: its name is a key's from now on, also after a restart.
    stores_.NoteKeyName(presented->GetUniqueName());
    // The key's user is the one the store holds for it, never a local or
    // directory user of the same name.
    const auto user = stores_.Token()->GetUser(presented->GetUniqueName());
    if (!user) {
        return UserManager::kUserNotFound;
    }
    if (const auto refused = RoadRefusal(*user, false); refused != kesto::kNoError) {
        return refused;
    }
    const auto opened = OpenLoginSessionForUser(session, user, false, true);
    // On success the store's code is returned, not plain kNoError. A caller may therefore receive
    // kNoPassword together with a valid session id and must not take that code for a failed open.
    return opened == kesto::kNoError ? code : opened;
}

// The checks that come before any password is looked at, shared by LogIn, LogInAsync and
// FinishDirectoryLogIn. store and user are meant for use only after kNoError; on a refusal they
// may be null or already filled in.
kesto::ErrorCode LoginPaths::PrepareLogIn(SessionId session, std::shared_ptr<IUserStore>& store,
                                          std::shared_ptr<IUser>& user)
{
    const auto loginSession = sessions_.GetLoginSession(session);
    if (!loginSession) {
        return UserManager::kInvalidSession;
    }
    const std::string name = loginSession->GetUniqueName();
    const bool byKey = sessions_.IsKeySession(session);
    // A key's session is answered by the token store alone, even if a local user has the same
    // name. If that store has been switched off, the cast yields null and the login ends as
    // kUserNotFound.
    store = byKey ? std::static_pointer_cast<IUserStore>(stores_.Token()) : stores_.StoreOf(name);
    user = store ? store->GetUser(name) : nullptr;
    if (!user) {
        return UserManager::kUserNotFound;
    }
    if (attempts_.IsUserBlocked(user, byKey)) {
        LOG(INFO) << "User is blocked";
        audit_.Write("Refused login because user is blocked");
        return UserManager::kUserBlocked;
    }
    if (user->GetUserStatus() == kesto::UserStatus::kArchived) {
        LOG(INFO) << "User is archived";
        audit_.Write("Refused login because user is archived");
        return UserManager::kUserArchived;
    }
    // The user's type may have changed since the session was opened for its road.
    if (const auto refused = RoadRefusal(*user, loginSession->IsOpenedOnInstrument()); refused != kesto::kNoError) {
        LOG(INFO) << "The user's type no longer logs in by the road the session was opened for";
        return refused;
    }
    // The wait is checked before the password, so a guess made too early is neither compared nor
    // counted as another failure.
    if (const auto waiting = CheckWebLoginWait(session); waiting != kesto::kNoError) {
        return waiting;
    }
    if (loginSession->IsLoggedIn() || sessions_.IsUserLoggedIn(name, byKey)) {
        if (IsWebLogin(session)) {
            LogWebRefusal("Refused a web login: the user is already logged in");
        } else {
            LOG(WARNING) << "User is already logged in";
        }
        return UserManager::kAlreadyLoggedIn;
    }
    // CompleteLogIn registers its session with loginService_. Until that login is over, other
    // sessions are refused here, whoever they belong to.
    if (loginService_ && !loginService_->IsLoggedOut()) {
        return UserManager::kLoginNotAllowed;
    }
    if (byKey && !user->HasPassword()) {
        LOG(WARNING) << "User key has no password";
        return UserManager::kNoPassword;
    }
    // Only a login that passed all the checks touches the session; a refused attempt does not.
    sessions_.Touch(session);
    return kesto::kNoError;
}

kesto::ErrorCode LoginPaths::LogIn(SessionId session, const std::string& password)
{
    std::shared_ptr<IUserStore> store;
    std::shared_ptr<IUser> user;
    if (const auto refused = PrepareLogIn(session, store, user); refused != kesto::kNoError) {
        return refused;
    }
    // PrepareLogIn has just found this session on the same thread, hence no second check for null.
    const std::string name = sessions_.GetLoginSession(session)->GetUniqueName();
    // Only the store that holds the record may vouch for its password.
    if (!store->IsPasswordCorrect(name, password)) {
        return RefuseWrongPassword(session, name);
    }
    return CompleteLogIn(session, user);
}

void LoginPaths::LogInAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                            LogInDone done)
{
    std::shared_ptr<IUserStore> store;
    std::shared_ptr<IUser> user;
    const auto refused = PrepareLogIn(session, store, user);
    // PrepareLogIn also tells which store holds the user. Users outside the directory go on to
    // LogIn, which runs the checks once more; a refusal is handed on as it is, so that its row is
    // not written twice.
    if (refused != kesto::kNoError || store != stores_.Directory() || !mainloop_) {
        done(refused != kesto::kNoError ? refused : LogIn(session, password));
        return;
    }
    // The bind may wait seconds on the server: it runs on the worker over an
    // access of its own; the outcome is counted and applied on the main loop.
    const std::string name = sessions_.GetLoginSession(session)->GetUniqueName();
    auto access = stores_.DirectoryAccess()->Detached();
    const bool posted = Worker().Post([this, access = std::move(access), name, password, session, requester,
                                       done]() -> DirectoryWorker::Continuation {
        const bool correct = access->IsPasswordCorrect(name, password);
        return [this, session, name, correct, requester, done] {
            FinishDirectoryLogIn(session, name, correct, requester, done);
        };
    });
    // The password was never checked in this case, so no failure is counted.
    if (!posted) {
        done(UserManager::kLoginNotAllowed);
    }
}

// Tells whether the caller may go on with a password the directory has checked. After false the
// caller must just return: done has been called already, or nobody waits for it.
bool LoginPaths::AcceptDirectoryPassword(SessionId session, const std::string& name, bool correct,
                                         const std::weak_ptr<void>& requester,
                                         const std::function<void(kesto::ErrorCode)>& done)
{
    if (!correct) {
        // A guess was made: it counts whether or not anyone still waits.
        const auto code = RefuseWrongPassword(session, name, true);
        if (!requester.expired()) {
            done(code);
        }
        return false;
    }
    if (requester.expired()) {
        return false;  // nobody waits for this answer any more
    }
    // Whatever happened to the session meanwhile is looked at again.
    const auto found = sessions_.GetLoginSession(session);
    // The password was proved for this name. A session that now stands for another name must not
    // profit from it.
    if (!found || found->GetUniqueName() != name) {
        done(UserManager::kInvalidSession);
        return false;
    }
    return true;
}

void LoginPaths::FinishDirectoryLogIn(SessionId session, const std::string& name, bool correct,
                                      const std::weak_ptr<void>& requester, const LogInDone& done)
{
    if (!AcceptDirectoryPassword(session, name, correct, requester, done)) {
        return;
    }
    std::shared_ptr<IUserStore> store;
    std::shared_ptr<IUser> user;
    // The checks run again because the bind took time. If two logins of one user were both sent to
    // the server and both passwords were right, the first to return completes and the second gets
    // kAlreadyLoggedIn here.
    if (const auto refused = PrepareLogIn(session, store, user); refused != kesto::kNoError) {
        done(refused);
        return;
    }
    done(CompleteLogIn(session, user));
}

// Made at the first question to the directory, so a setup without one never gets a worker. Callers
// check mainloop_ before they come here, since the worker is built on it.
DirectoryWorker& LoginPaths::Worker()
{
    if (!directoryWorker_) {
        directoryWorker_ = std::make_unique<DirectoryWorker>(mainloop_);
    }
    return *directoryWorker_;
}

// Applies a login whose password has been proved. PrepareLogIn must have passed immediately
// before, as the session is used without a check for null.
kesto::ErrorCode LoginPaths::CompleteLogIn(SessionId session, const std::shared_ptr<IUser>& user)
{
    const auto loginSession = sessions_.GetLoginSession(session);
    const std::string name = loginSession->GetUniqueName();
    // attempts_ counts by name alone. Resetting it for a key's login would wipe the failures of a
    // local user who happens to have the same name.
    if (!sessions_.IsKeySession(session)) {
        attempts_.Reset(name);
    }
    CountWebSuccess(session);
    // The password was right, so the counts above are cleared even when it has expired. The
    // session stays open but not logged in, and ChangePassword can still be used from it because
    // it does not ask for a login. The moment of expiry itself already counts as expired.
    if (const auto expiration = user->GetPasswordExpirationDate(); expiration && Now() >= *expiration) {
        LOG(WARNING) << "Password is expired";
        return UserManager::kPasswordExpired;
    }
    if (stores_.GetMode() != UserManagementMode::kUserless && stores_.Settings()) {
        stores_.Settings()->EnableValidation();
    }
    // The session is marked before the row is written and the signals go out, so listeners already
    // find the user logged in.
    loginSession->SetLoggedIn();
    sessions_.NoteLogin(session);
    // The row is the user's who logged in, also at the instrument's screen,
    // where the action that led here was nobody's.
    audit_.WriteFor(ActorOf(name, sessions_.IsKeySession(session)), "Login successfull");
    if (loginSession->IsOpenedOnInstrument()) {
        lastInstrumentUser_ = name;
    }
    if (loginService_) {
        loginService_->RegisterLoginWithSessionId(session);
    }
    signals_.login.Emit(session);
    if (signals_.changed) {
        signals_.changed();
    }
    return kesto::kNoError;
}

kesto::ErrorCode LoginPaths::LogOut(SessionId session)
{
    const auto loginSession = sessions_.GetLoginSession(session);
    if (!loginSession) {
        return UserManager::kInvalidSession;
    }
    if (!loginSession->IsLoggedIn()) {
        LOG(WARNING) << "Failed to log out because user is already logged out";
        return UserManager::kAlreadyLoggedOut;
    }
    // Marked first, so that the question about other logins further down no longer counts this
    // session and the listeners of the logout signal find it ended.
    loginSession->SetLoggedOut();
    // Another session's end leaves the login registered at the instrument.
    if (loginService_ && loginService_->GetSessionId() == session) {
        loginService_->RegisterLogoutWithSessionId(session);
    }
    // The login is over when this is written, whoever ended it (the user, an
    // administrator, the session's expiry, a procedure under way for someone
    // else): the row is the user's own.
    const bool byKey = sessions_.IsKeySession(session);
    // Written before the user's token or kept directory record is dropped below: ActorOf reads the
    // type and full name from those stores and would find neither afterwards.
    audit_.WriteWithParameterFor(ActorOf(loginSession->GetUniqueName(), byKey), "Logged out",
                                 loginSession->GetUniqueName());
    LOG(INFO) << "Logged out";
    // What is held for the user goes with their login: the key's for a key's
    // login, the directory's for anyone else's.
    if (byKey && stores_.Token() && !sessions_.IsUserLoggedIn(loginSession->GetUniqueName(), true)) {
        // Another session may still be logged in with the same key. The token data stays until the
        // last of them ends.
        stores_.Token()->RemoveUserToken(loginSession->GetUniqueName());
    }
    if (!byKey && stores_.Directory()) {
        stores_.Directory()->ForgetUser(loginSession->GetUniqueName());
    }
    if (stores_.Settings()) {
        stores_.Settings()->DisableValidation();
    }
    signals_.logout.Emit(session);
    if (signals_.changed) {
        signals_.changed();
    }
    return kesto::kNoError;
}

std::shared_ptr<IUser> LoginPaths::UserNamed(const std::string& uniqueName, bool byKey) const
{
    // A key's user is never looked up in the other stores, not even when the token store is off;
    // the result is then null.
    if (byKey) {
        return stores_.Token() ? stores_.Token()->GetUser(uniqueName) : nullptr;
    }
    return stores_.GetUser(uniqueName);
}

// Finds whom a row about this user's login is to name: the running action's author if that is the
// same person, otherwise an actor built from the user's record.
std::shared_ptr<const kesto::TaskContext> LoginPaths::ActorOf(const std::string& uniqueName, bool byKey) const
{
    const auto user = UserNamed(uniqueName, byKey);
    // The user's own act that ends their login (their own type changed, say)
    // names them as the act found them, not as the record now reads. Another
    // person of the same name (a key's user beside a local user) is not them:
    // only there does the name alone not tell who acted.
    const bool twoOfTheName = stores_.Token() && stores_.Token()->GetUser(uniqueName) && stores_.GetUser(uniqueName);
    // If a lone user changes their own type, the author still has the old type and the record the
    // new one, yet the name settles it and the author is kept. If a key's user and a local user
    // share the name, the types must match too, or the row would name the wrong one of them.
    if (const auto& current = kesto::TaskContext::Current()) {
        if (const auto author = report::NameOfActor(current.get());
            author && author->uniqueName == uniqueName &&
            (!user || !twoOfTheName || author->userType == static_cast<int>(user->GetUserType()))) {
            return current->ForPostedTask(current);
        }
    }
    // With no record to read, the actor carries the bare name, plus the userless type when that
    // mode is on.
    auto actor = std::make_shared<report::NamedActor>();
    actor->uniqueName = uniqueName;
    if (user) {
        actor->userType = static_cast<int>(user->GetUserType());
        if (const auto name = user->GetFullName()) {
            actor->firstName = name->first;
            actor->lastName = name->second;
        }
    } else if (stores_.GetMode() == UserManagementMode::kUserless) {
        actor->userType = static_cast<int>(kesto::UserType::kUserlessMode);
    }
    return actor;
}

// The road decides whose record is named: only the token road looks for a key's user, all others
// for the user the stores give for the name.
void LoginPaths::WriteLapse(const std::string& uniqueName, LoginRoad road, LoginLapse lapse) const
{
    audit_.WriteWithParameterFor(ActorOf(uniqueName, road == LoginRoad::kToken),
                                 "Login ended by a change of the user's record",
                                 uniqueName + " " + RoadText(road) + ": " + LapseText(lapse));
}

void LoginPaths::LogOutAllSessions()
{
    // Also a login its record no longer stands by: it is still registered.
    for (const auto id : sessions_.GetSessionIds()) {
        // Each id is looked up afresh, because LogOut emits signals and a listener may have ended
        // a later session by then.
        if (const auto found = sessions_.GetLoginSession(id); found && found->IsLoggedIn()) {
            LogOut(id);
        }
    }
}

// A plain comparison: it writes no row, counts no failure and looks at neither blocks nor waits.
// VerifyPassword is the form in which a wrong password has its cost.
bool LoginPaths::IsPasswordCorrect(SessionId session, const std::string& password)
{
    const auto found = sessions_.GetLoginSession(session);
    if (!found) {
        return false;
    }
    if (found->GetId() == UserlessSessionId) {
        LOG(ERROR) << "Failed to acquire unique name. Session id might be incorrect.";
        return false;
    }
    if (sessions_.IsKeySession(session)) {
        return stores_.Token() && stores_.Token()->IsPasswordCorrect(found->GetUniqueName(), password);
    }
    return IsPasswordCorrect(found->GetUniqueName(), password);
}

bool LoginPaths::IsPasswordCorrect(const std::string& uniqueName, const std::string& password)
{
    const auto store = stores_.StoreOf(uniqueName);
    return store && store->IsPasswordCorrect(uniqueName, password);
}

// Decides which of the two ways of counting applies: true leads to the waits of WebLoginLimits,
// false to the counts that can block. A session that is gone, the userless session and a user who
// can't be found all give false.
bool LoginPaths::IsWebLogin(SessionId session) const
{
    const auto found = sessions_.GetLoginSession(session);
    if (!found || found->IsOpenedOnInstrument() || found->GetId() == UserlessSessionId) {
        return false;
    }
    const auto user = sessions_.SessionUser(session);
    return user && user->GetUserType() != kesto::UserType::kOperator;
}

kesto::ErrorCode LoginPaths::CheckWebLoginWait(SessionId session)
{
    if (WebLoginWait(session) > kesto::Duration::zero()) {
        LogWebRefusal("Refused a web login: the user's last ones failed a moment ago");
        return UserManager::kLoginNotAllowed;
    }
    return kesto::kNoError;
}

void LoginPaths::LogWebRefusal(const std::string& reason)
{
    // The log's clock is fed from the session table's monotonic time, the same time the waits are
    // measured in.
    const kesto::RefusalLog::Clock::time_point now(
        std::chrono::duration_cast<kesto::RefusalLog::Clock::duration>(sessions_.MonotonicNow()));
    // Note returns a line only when one is due, so repeated refusals need not each fill the log.
    if (const auto line = webRefusals_.Note(reason, {}, now)) {
        LOG(WARNING) << *line;
    }
}

kesto::Duration LoginPaths::WebLoginWait(SessionId session) const
{
    if (!IsWebLogin(session)) {
        return kesto::Duration::zero();
    }
    const auto found = sessions_.GetLoginSession(session);
    // IsWebLogin has already found the session, so found is not null. After two wrong passwords
    // for a name without a device token this gives 1 s, and a third soon after makes it 2 s.
    return attempts_.Web().Wait(found->GetUniqueName(), found->GetWebDevice(), found->GetWebPeer(),
                                sessions_.MonotonicNow());
}

void LoginPaths::CountWebSuccess(SessionId session)
{
    if (IsWebLogin(session)) {
        const auto found = sessions_.GetLoginSession(session);
        // Only name and device are passed on, not the address: a right password does not give an
        // address back the tries it spent on other names.
        attempts_.Web().CountSuccess(found->GetUniqueName(), found->GetWebDevice(), sessions_.MonotonicNow());
    }
}

// Counts one wrong password and picks the code to return. In a browser that is always
// kWrongPassword, as such failures cost time and block nobody.
kesto::ErrorCode LoginPaths::RefuseWrongPassword(SessionId session, const std::string& uniqueName, bool byDirectory)
{
    audit_.Write("Login refused due to invalid authentication");
    if (IsWebLogin(session)) {
        LogWebRefusal("Refused a web login: the password is incorrect");
        const auto found = sessions_.GetLoginSession(session);
        attempts_.Web().CountFailure(uniqueName, found->GetWebDevice(), found->GetWebPeer(), sessions_.MonotonicNow());
        return UserManager::kWrongPassword;
    }
    LOG(WARNING) << "Password is incorrect";
    // With a maximum of 3, the first two failures return kNoError here and become kWrongPassword.
    // The third blocks the user, and its code is written to the trail and returned instead.
    const auto code = attempts_.Increment(uniqueName, byDirectory);
    if (code == kesto::kNoError) {
        return UserManager::kWrongPassword;
    }
    audit_.WriteCode(code);
    return code;
}

// Checks the password of a session's user whether or not the session is logged in. A failure is
// counted here, a success is not: clearing the counts is left to the caller. name is filled in as
// soon as the session is found, also when a later check refuses.
kesto::ErrorCode LoginPaths::CheckSessionPassword(SessionId session, const std::string& password, std::string& name)
{
    const auto found = sessions_.GetLoginSession(session);
    if (!found || found->GetId() == UserlessSessionId) {
        return UserManager::kInvalidSession;
    }
    name = found->GetUniqueName();
    const bool byKey = sessions_.IsKeySession(session);
    const auto store = byKey ? std::static_pointer_cast<IUserStore>(stores_.Token()) : stores_.StoreOf(name);
    if (!store) {
        return UserManager::kUserNotFound;
    }
    if (attempts_.IsUserBlocked(store->GetUser(name), byKey)) {
        return UserManager::kUserBlocked;
    }
    if (const auto waiting = CheckWebLoginWait(session); waiting != kesto::kNoError) {
        return waiting;
    }
    if (!store->IsPasswordCorrect(name, password)) {
        return RefuseWrongPassword(session, name);
    }
    return kesto::kNoError;
}

kesto::ErrorCode LoginPaths::VerifyPassword(SessionId session, const std::string& password)
{
    std::string name;
    const kesto::ErrorCode checked = CheckSessionPassword(session, password, name);
    // The counts go by name, so a key's success must not clear those of a local user with the same
    // name.
    if (checked == kesto::kNoError && !sessions_.IsKeySession(session)) {
        attempts_.Reset(name);
        CountWebSuccess(session);
    }
    return checked;
}

void LoginPaths::VerifyPasswordAsync(SessionId session, const std::string& password, std::weak_ptr<void> requester,
                                     VerifyDone done)
{
    const auto found = sessions_.GetLoginSession(session);
    const std::string name = found ? found->GetUniqueName() : std::string();
    // Everything that can be answered without the server is answered at once by VerifyPassword,
    // with done called before this returns.
    if (!found || found->GetId() == UserlessSessionId || !stores_.Directory() || !mainloop_ ||
        stores_.IsKnownByOtherStore(name)) {
        done(VerifyPassword(session, password));
        return;
    }
    // Only the directory can answer for this user, and the server may take
    // seconds: the bind runs on the worker over an access of its own, the
    // outcome is counted back on the main loop.
    if (attempts_.IsOtherUserBlocked(name)) {
        done(UserManager::kUserBlocked);
        return;
    }
    // Looked up here because the store belongs to the main loop; the worker gets only the
    // resulting flag.
    const bool kept = stores_.Directory()->FindKeptUser(name) != nullptr;
    auto access = stores_.DirectoryAccess()->Detached();
    const bool posted = Worker().Post([this, access = std::move(access), name, password, kept, session, requester,
                                       done]() -> DirectoryWorker::Continuation {
        // Existence is settled before the password, so that a name the directory does not know is
        // reported as kUserNotFound and not counted as a wrong password.
        const bool exists = kept || access->GetUserWithUniqueName(name) != nullptr;
        const bool correct = exists && access->IsPasswordCorrect(name, password);
        return [this, session, name, exists, correct, requester, done] {
            FinishDirectoryVerify(session, name, exists, correct, requester, done);
        };
    });
    if (!posted) {
        done(UserManager::kLoginNotAllowed);
    }
}

void LoginPaths::FinishDirectoryVerify(SessionId session, const std::string& name, bool exists, bool correct,
                                       const std::weak_ptr<void>& requester, const VerifyDone& done)
{
    if (!exists) {
        if (!requester.expired()) {
            done(UserManager::kUserNotFound);
        }
        return;
    }
    if (!AcceptDirectoryPassword(session, name, correct, requester, done)) {
        return;
    }
    // Other failures may have blocked the user while the server was answering, and a right
    // password does not lift a block.
    if (attempts_.IsOtherUserBlocked(name)) {
        done(UserManager::kUserBlocked);
        return;
    }
    // The user is known to be outside the local list, so the count is erased directly. This leaves
    // the set of blocked users alone.
    attempts_.ResetOther(name);
    CountWebSuccess(session);
    done(kesto::kNoError);
}

kesto::ErrorCode LoginPaths::ChangePassword(SessionId session, const std::string& currentPassword,
                                            const std::string& newPassword)
{
    if (const auto found = sessions_.GetLoginSession(session);
        found && found->GetId() != UserlessSessionId && stores_.Directory() &&
        stores_.Directory()->FindKeptUser(found->GetUniqueName()) &&
        !stores_.IsKnownByOtherStore(found->GetUniqueName())) {
        // The directory keeps its own passwords: refused before the current
        // password is sent to the server for nothing.
        if (currentPassword == newPassword) {
            return UserManager::kSamePassword;
        }
        return stores_.Directory()->SetPassword(found->GetUniqueName(), newPassword);
    }
    std::string name;
    if (const kesto::ErrorCode checked = CheckSessionPassword(session, currentPassword, name);
        checked != kesto::kNoError) {
        return checked;
    }
    // Compared only after the current password has been proved, so equality here really means that
    // the new password is the one in use.
    if (currentPassword == newPassword) {
        return UserManager::kSamePassword;
    }
    const auto store = sessions_.IsKeySession(session) ? std::static_pointer_cast<IUserStore>(stores_.Token())
                                                       : stores_.StoreOf(name);
    if (!store) {
        return UserManager::kUserNotFound;
    }
    // Takes the mark off again on every way out, also when SetPassword throws. The session counts
    // as changing its own password only while that call runs.
    struct OwnChange {
        ISessionTable& sessions;
        ~OwnChange() { sessions.SetOwnPasswordChange(0); }
    } ownChange{sessions_};
    sessions_.SetOwnPasswordChange(session);
    return store->SetPassword(name, newPassword);
}

// 0 is an open session without a login, 1 a login, 2 no session, no user or userless mode, and 3 a
// blocked user. The block is asked first, so a user blocked while logged in reads as 3 and not 1.
int LoginPaths::GetLoginState(SessionId session)
{
    const auto found = sessions_.GetLoginSession(session);
    if (!found) {
        return 2;
    }
    const auto user = sessions_.SessionUser(session);
    if (!user || user->GetUserType() == kesto::UserType::kUserlessMode) {
        return 2;
    }
    if (attempts_.IsUserBlocked(user, sessions_.IsKeySession(session))) {
        return 3;
    }
    return found->IsLoggedIn() ? 1 : 0;
}

std::optional<unsigned int> LoginPaths::GetFailedLoginAttempts(SessionId session)
{
    const auto found = sessions_.GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    // A key's user is counted apart from a local user of the same name.
    if (sessions_.IsKeySession(session)) {
        // Zero and not an empty value, so GetRemainingLoginAttempts reports the full maximum for a
        // key's session.
        return 0U;
    }
    return attempts_.GetFailed(found->GetUniqueName());
}

std::optional<unsigned int> LoginPaths::GetRemainingLoginAttempts(SessionId session)
{
    const auto failed = GetFailedLoginAttempts(session);
    if (!failed) {
        return std::nullopt;
    }
    // With a maximum of 3, two failures leave 1. The comparison comes first because both numbers
    // are unsigned: 3 - 4 would wrap round to a huge count instead of giving 0.
    return *failed >= attempts_.GetMax() ? 0U : attempts_.GetMax() - *failed;
}

}  // namespace korvan::user
