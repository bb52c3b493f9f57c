/*
 * Keeps the table of open login sessions, each with its token, last activity, origin and the state
 * of the user's record its login rests on. AddLoginSession puts a session in, NoteLogin stores
 * what its login rests on, and ResolveSessionToken finds it again for a web request after ending
 * idle and lapsed ones. Users are looked up in the stores at each query, so a changed record takes
 * effect at once. Removing a logged-in session runs the logout callback, which may change this
 * table, so entry pointers must not be kept across it.
 */
#include "user/LoginSessions.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <limits>
#include <unordered_map>
#include <utility>

#include <sodium.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/user/LoginSession.h"
#include "korvan-logic/user/UserClock.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/user/IUserStore.h"
#include "korvan-logic/user/token/TokenUserStore.h"
#include "user/UserStores.h"

namespace korvan::user {
namespace {

constexpr auto kIdleCheckInterval = std::chrono::seconds(60);

}  // namespace

std::string TypeText(ISessionRights& rights, SessionId session)
{
    const auto type = rights.GetUserType(session);
    return type ? kesto::UserTypeToString(*type) : std::string("Undefined");
}

// Tells a missing login from a missing right: the login is asked first, so kNotAllowed means a
// logged-in user of another type. The action text continues the log sentence after the user's
// type.
kesto::ErrorCode CheckUserAdmin(ISessionRights& rights, SessionId session, const std::string& action, bool log)
{
    if (!rights.IsLoggedIn(session)) {
        return UserManager::kUserNotLoggedIn;
    }
    if (!rights.IsUserOfType(session, std::set<kesto::UserType>{kesto::UserType::kUserAdmin})) {
        if (log) {
            LOG(ERROR) << "User of type " << TypeText(rights, session) << " " << action;
        }
        return UserManager::kNotAllowed;
    }
    return kesto::kNoError;
}

LoginSessions::LoginSessions(const std::shared_ptr<kesto::IMainloop>& mainloop, const UserStores& stores,
                             kesto::Duration idleTimeout, bool permissionCheckDisabled, LogOut logOut,
                             LoginLapsed lapsed) :
    stores_(stores),
    idleTimeout_(idleTimeout),
    permissionCheckDisabled_(permissionCheckDisabled),
    logOut_(std::move(logOut)),
    lapsed_(std::move(lapsed))
{
    // Without a main loop no timer runs, and idle or lapsed sessions stay in the table until a
    // call such as ResolveSessionToken sweeps them.
    if (mainloop) {
        // A password expires with time alone, and a login held at the screen
        // makes no requests that would look.
        idleTimer_ = mainloop->CreateTimerTask(
            [this] {
                ExpireIdleSessions();
                EndLapsedLogins();
                return true;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(kIdleCheckInterval));
    }
}

LoginSessions::~LoginSessions() = default;

// The name alone does not identify a user: a key user and a user of another store may share it, so
// byKey must match too. A lapsed login still counts here until EndLapsedLogins has removed it.
bool LoginSessions::IsUserLoggedIn(const std::string& uniqueName, bool byKey) const
{
    return std::any_of(sessions_.begin(), sessions_.end(), [&uniqueName, byKey](const SessionEntry& entry) {
        return entry.session->GetUniqueName() == uniqueName && entry.byKey == byKey && entry.session->IsLoggedIn();
    });
}

bool LoginSessions::IsKeySession(SessionId session) const
{
    const auto* entry = FindEntry(session);
    return entry != nullptr && entry->byKey;
}

// Looks the user up anew on each call; null means that the store no longer knows the name. A key
// session asks the token store only, so it never takes on the record of a namesake elsewhere.
std::shared_ptr<IUser> LoginSessions::UserOf(const SessionEntry& entry) const
{
    const std::string& name = entry.session->GetUniqueName();
    if (entry.byKey) {
        return stores_.Token() ? stores_.Token()->GetUser(name) : nullptr;
    }
    return stores_.GetUser(name);
}

void LoginSessions::Touch(SessionId session)
{
    if (auto* entry = FindEntry(session)) {
        entry->lastActivity = MonotonicNow();
    }
}

std::vector<SessionId> LoginSessions::GetSessionIds() const
{
    std::vector<SessionId> ids;
    for (const auto& entry : sessions_) {
        ids.push_back(entry.session->GetId());
    }
    return ids;
}

// The result points into the vector, so adding or removing any session invalidates it. Look the
// entry up again after a call that may do either.
LoginSessions::SessionEntry* LoginSessions::FindEntry(SessionId session)
{
    for (auto& entry : sessions_) {
        if (entry.session->GetId() == session) {
            return &entry;
        }
    }
    return nullptr;
}

const LoginSessions::SessionEntry* LoginSessions::FindEntry(SessionId session) const
{
    for (const auto& entry : sessions_) {
        if (entry.session->GetId() == session) {
            return &entry;
        }
    }
    return nullptr;
}

std::shared_ptr<LoginSession> LoginSessions::GetLoginSession(SessionId session) const
{
    const auto* entry = FindEntry(session);
    return entry ? entry->session : nullptr;
}

void LoginSessions::AddLoginSession(const std::shared_ptr<LoginSession>& session, bool byKey)
{
    // A browser's open by name proves nobody: it never ends another pending
    // session of that name, which may be the user's own about to log in.
    if (session->IsOpenedOnInstrument()) {
        // Both name and byKey must match, so a key user's new session leaves that of a namesake
        // from another store alone.
        sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                       [&](const SessionEntry& entry) {
                                           return entry.session->GetUniqueName() == session->GetUniqueName() &&
                                                  entry.byKey == byKey;
                                       }),
                        sessions_.end());
    }
    // Opening a session in a browser needs no password: web sessions nobody
    // logged in with are capped, and beyond the cap one of the network that
    // holds the most of them (the newcomer counted) makes room for the new
    // one; never a network's only one while another holds more, so that a
    // person on a network of their own keeps the session while a crowd
    // elsewhere opens and opens. Within that network a session of the address
    // that has opened the most lately goes first: a person opens one session
    // and then types a password (before or after asking for the nonce to seal
    // it with), and its login under way does not give way to the sessions
    // that others open meanwhile, from however many addresses of the person's
    // own network. Among equals one whose login has ended goes first, then
    // the one idle longest, but a session that has started its login (asked
    // for a nonce) goes last.
    const auto now = MonotonicNow();
    // Counted before the ranking below, so the newcomer's address already carries this open when
    // its other sessions are compared.
    if (!session->IsOpenedOnInstrument()) {
        CountOpen(openingAddress_, now);
    }
    std::unordered_map<std::string, double> byAddress;
    for (const auto& entry : sessions_) {
        byAddress.emplace(entry.address, OpensOf(entry.address, now));
    }
    // The newcomer starts its own network at 1. With 3 sessions waiting from one network and 2
    // from the newcomer's, both stand at 3, and the addresses' recent opens decide.
    std::unordered_map<std::string, std::size_t> byNetwork{{openingNetwork_, 1}};
    std::size_t waiting = 0;
    // Logged-in sessions, instrument sessions and the userless session are neither counted towards
    // the cap nor dropped for it.
    const auto givesWay = [](const SessionEntry& entry) {
        return !entry.session->IsLoggedIn() && !entry.session->IsOpenedOnInstrument() &&
               entry.session->GetId() != UserlessSessionId;
    };
    for (const auto& entry : sessions_) {
        if (givesWay(entry)) {
            ++waiting;
            ++byNetwork[entry.network];
        }
    }
    // The first difference decides, from the network down to the idle time. The map lookups find
    // an entry for each session compared, because both maps were filled from the same table.
    const auto displacedFirst = [&byNetwork, &byAddress](const SessionEntry& a, const SessionEntry& b) {
        if (byNetwork[a.network] != byNetwork[b.network]) {
            return byNetwork[a.network] > byNetwork[b.network];
        }
        if (byAddress[a.address] != byAddress[b.address]) {
            return byAddress[a.address] > byAddress[b.address];
        }
        if (a.session->LoginEnded() != b.session->LoginEnded()) {
            return a.session->LoginEnded();
        }
        if (a.loginStarted != b.loginStarted) {
            return !a.loginStarted;
        }
        return a.lastActivity < b.lastActivity;
    };
    // A single pass finds the session to drop without sorting. A tie keeps the one found first,
    // which was added earlier.
    auto oldest = sessions_.end();
    for (auto entry = sessions_.begin(); entry != sessions_.end(); ++entry) {
        if (givesWay(*entry) && (oldest == sessions_.end() || displacedFirst(*entry, *oldest))) {
            oldest = entry;
        }
    }
    // The check runs before the insert: with exactly the cap waiting, one goes and a web newcomer
    // brings the number back to the cap. The dropped session has no login, so it is erased without
    // the logout callback.
    if (waiting >= UserManager::kMaxSessionsNotLoggedIn && oldest != sessions_.end()) {
        LOG(INFO) << "Too many login sessions without a login: one of the network holding the most is dropped";
        sessions_.erase(oldest);
    }
    const bool web = !session->IsOpenedOnInstrument();
    sessions_.push_back({session, NewToken(), now, false, web ? openingNetwork_ : std::string(),
                         web ? openingAddress_ : std::string(), std::nullopt, byKey});
}

// A count of recent opens that halves each minute, worked out on reading so that no timer is
// needed: a level of 8 stored three minutes ago reads as 8 * 2^-3 = 1. Elapsed time below zero is
// taken as zero, so the level never reads higher than it was stored.
double LoginSessions::OpensOf(const std::string& address, kesto::Duration now) const
{
    const auto found = opens_.find(address);
    if (address.empty() || found == opens_.end()) {
        return 0;
    }
    const auto minutes = std::chrono::duration<double, std::ratio<60>>(now - found->second.at).count();
    return found->second.level * std::exp2(-std::max(minutes, 0.0));
}

void LoginSessions::CountOpen(const std::string& address, kesto::Duration now)
{
    if (address.empty()) {
        return;
    }
    // Addresses whose count has all but gone are forgotten once the table has
    // doubled since the last sweep: each entry is looked at a bounded number
    // of times however many addresses come.
    constexpr std::size_t kSweepAbove = 1024;
    if (opens_.size() > sweepOpensAbove_) {
        for (auto entry = opens_.begin(); entry != opens_.end();) {
            // A single open falls below 0.01 after about 6.6 minutes without another, since 2^-6.6
            // is about 0.01.
            entry = OpensOf(entry->first, now) < 0.01 ? opens_.erase(entry) : std::next(entry);
        }
        // The next sweep waits until the table outgrows twice what is left, but at least 1024:
        // 1500 remaining addresses put it off until there are more than 3000.
        sweepOpensAbove_ = std::max(kSweepAbove, 2 * opens_.size());
    }
    // The old level fades before the new open is added: two opens one minute apart give 1 * 0.5 +
    // 1 = 1.5.
    const double level = OpensOf(address, now) + 1;
    opens_[address] = {level, now};
}

// Takes a session out, logging it out first if needed, and hands it back. Null means that the id
// was unknown or that the logout already led to its removal, so a caller cannot tell the two
// apart.
std::shared_ptr<LoginSession> LoginSessions::RemoveLoginSession(SessionId session)
{
    auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return nullptr;
    }
    if (entry->session->IsLoggedIn()) {
        logOut_(session);
        // The logout may have changed records, and their look may have
        // dropped the session already.
        entry = FindEntry(session);
        if (entry == nullptr) {
            return nullptr;
        }
    }
    auto removed = entry->session;
    // The entry's distance from the start of the vector gives the iterator that erase needs.
    sessions_.erase(sessions_.begin() + (entry - sessions_.data()));
    return removed;
}

bool LoginSessions::DoesLoginSessionExist(SessionId session) const
{
    if (FindEntry(session) != nullptr) {
        return true;
    }
    LOG(INFO) << "Login session " << session << " does not exist";
    return false;
}

// A login counts only while the user's record stands by it, so a lapsed one loses its rights at
// once, even before EndLapsedLogins removes the session.
bool LoginSessions::IsLoggedIn(SessionId session) const
{
    const auto* entry = FindEntry(session);
    return entry != nullptr && entry->session->IsLoggedIn() && !LapseOf(*entry);
}

// Stores the state of the user's record that LapseOf later compares with the current one. Without
// it the login is never found lapsed, so it has to be called once the session is logged in. If the
// user cannot be found, the basis stays as it was.
void LoginSessions::NoteLogin(SessionId session)
{
    auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return;
    }
    if (const auto user = UserOf(*entry)) {
        entry->basis = BasisOf(*user);
    }
}

std::optional<LoginLapse> LoginSessions::LapseOf(const SessionEntry& entry) const
{
    // Without users there is no record to fall from.
    if (!entry.basis || !entry.session->IsLoggedIn() || stores_.GetMode() == UserManagementMode::kUserless) {
        return std::nullopt;
    }
    // A user gone from the store is passed on as null and judged there. Now() is used instead of
    // the monotonic clock because a password expires on a date.
    return JudgeLogin(*entry.basis, UserOf(entry), Now());
}

std::optional<LoginLapse> LoginSessions::LapseOf(SessionId session) const
{
    const auto* entry = FindEntry(session);
    return entry != nullptr ? LapseOf(*entry) : std::nullopt;
}

// The screen takes precedence over the key: a key user's session at the instrument reports
// kScreen. An unknown session reports kWeb.
LoginRoad LoginSessions::RoadOf(SessionId session) const
{
    const auto* entry = FindEntry(session);
    if (entry != nullptr && entry->session->IsOpenedOnInstrument()) {
        return LoginRoad::kScreen;
    }
    if (entry != nullptr && entry->byKey) {
        return LoginRoad::kToken;
    }
    return LoginRoad::kWeb;
}

// Ends the logins whose user record no longer stands by them. Ending one runs callbacks that may
// change records and call this method again; such a nested call only sets lookAgain_, and the
// outer call then makes another round, so logins that lapsed through an earlier logout are caught
// as well.
void LoginSessions::EndLapsedLogins()
{
    if (endingLapsed_) {
        lookAgain_ = true;
        return;
    }
    endingLapsed_ = true;
    do {
        lookAgain_ = false;
        // Only ids are collected in this pass, because ending a login changes the vector being
        // walked.
        std::vector<std::pair<SessionId, LoginLapse>> lapsed;
        for (auto& entry : sessions_) {
            const auto lapse = LapseOf(entry);
            if (!lapse) {
                continue;
            }
            // If a user has two sessions and changes the password in one, that one gets a new
            // basis and stays, while the other still rests on the old password and ends.
            if (*lapse == LoginLapse::kPasswordChanged && entry.session->GetId() == ownPasswordChange_) {
                // Its own new password: the login goes on with it.
                if (const auto user = UserOf(entry)) {
                    entry.basis = BasisOf(*user);
                }
                // The renewed basis may still show a lapse. The login then ends for that reason,
                // which is why the lapse is read afresh below.
                if (!LapseOf(entry)) {
                    continue;
                }
            }
            lapsed.emplace_back(entry.session->GetId(), *LapseOf(entry));
        }
        for (const auto& [id, lapse] : lapsed) {
            const auto found = GetLoginSession(id);
            if (!found || !found->IsLoggedIn()) {
                continue;  // ended meanwhile by an earlier one's logout
            }
            LOG(INFO) << "A login ends: " << LapseText(lapse);
            if (lapsed_) {
                // Reported before the removal, because RoadOf needs the entry: once it is gone, a
                // login at the screen would be reported as kWeb.
                lapsed_(found->GetUniqueName(), RoadOf(id), lapse);
            }
            RemoveLoginSession(id);
        }
    } while (lookAgain_);
    endingLapsed_ = false;
}

// False for an unknown session, as is IsInstrumentSession, so neither can stand for the opposite
// of the other.
bool LoginSessions::IsWebSession(SessionId session) const
{
    const auto found = GetLoginSession(session);
    return found && !found->IsOpenedOnInstrument();
}

bool LoginSessions::IsInstrumentSession(SessionId session) const
{
    const auto found = GetLoginSession(session);
    return found && found->IsOpenedOnInstrument();
}

std::optional<std::string> LoginSessions::GetNonce(SessionId session)
{
    auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return std::nullopt;
    }
    auto nonce = entry->session->CreateNonce();
    // Once set, the mark stays for the life of the entry, and AddLoginSession drops such a session
    // after otherwise equal ones.
    entry->loginStarted = entry->loginStarted || nonce.has_value();
    return nonce;
}

std::optional<kesto::Binary> LoginSessions::GetSessionPublicKey(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    return found->GetPublicKey();
}

// Uses up the nonce inside the text, so a second call with the same text gives nothing.
std::optional<std::string> LoginSessions::DecryptWithSessionKey(SessionId session, const std::string& base64)
{
    const auto found = GetLoginSession(session);
    return found ? found->Decrypt(base64) : std::nullopt;
}

std::optional<std::string> LoginSessions::GetSessionToken(SessionId session) const
{
    const auto* entry = FindEntry(session);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return entry->token;
}

// Finds the session for a request's token and counts the request as activity. Both sweeps come
// first, so a session past its idle time is gone before the request could renew it.
std::optional<SessionId> LoginSessions::ResolveSessionToken(const std::string& token)
{
    ExpireIdleSessions();
    // Every web request passes here: a login its record no longer stands by
    // ends before the request is looked at.
    EndLapsedLogins();
    // Must precede the comparison, which reads as many bytes from the stored token as the given
    // one has.
    if (token.size() != 32) {
        return std::nullopt;
    }
    for (auto& entry : sessions_) {
        // sodium_memcmp takes the same time wherever the texts differ, so the duration does not
        // show how much of a token matched.
        if (sodium_memcmp(entry.token.data(), token.data(), token.size()) == 0) {
            entry.lastActivity = MonotonicNow();
            return entry.session->GetId();
        }
    }
    return std::nullopt;
}

void LoginSessions::ExpireIdleSessions()
{
    const auto now = MonotonicNow();
    // Ids are gathered first, since RemoveLoginSession erases entries and may run the logout
    // callback, either of which would upset the loop.
    std::vector<SessionId> idle;
    for (const auto& entry : sessions_) {
        const auto& session = entry.session;
        // The userless session stands for every browser, and a login at the
        // instrument ends with the instrument's own inactivity handling.
        if (session->GetId() == UserlessSessionId || (session->IsOpenedOnInstrument() && session->IsLoggedIn())) {
            continue;
        }
        // The limit itself is still allowed: with a timeout of 600 seconds, a session idle for
        // exactly 600 stays and the next moment ends it. A session opened at the instrument but
        // not logged in expires like a web one.
        if (now - entry.lastActivity > idleTimeout_) {
            idle.push_back(session->GetId());
        }
    }
    for (const auto id : idle) {
        LOG(INFO) << "Login session expired after inactivity";
        RemoveLoginSession(id);
    }
}

bool LoginSessions::IsAnyUserLoggedIn() const
{
    return std::any_of(sessions_.begin(), sessions_.end(),
                       [](const SessionEntry& entry) { return entry.session->IsLoggedIn(); });
}

// Used for idle times and for the fading of opens, so setting the system date neither expires
// sessions nor keeps them alive. Stored times are compared with later readings, so a replacement
// clock should be set before sessions are added.
kesto::Duration LoginSessions::MonotonicNow() const
{
    if (monotonicClock_) {
        return monotonicClock_();
    }
    return std::chrono::duration_cast<kesto::Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

void LoginSessions::SetMonotonicClock(std::function<kesto::Duration()> clock)
{
    monotonicClock_ = std::move(clock);
}

// 16 random bytes written as 32 hex characters, the length ResolveSessionToken insists on.
std::string LoginSessions::NewToken()
{
    kesto::Binary bytes(16);
    randombytes_buf(bytes.data(), bytes.size());
    return kesto::BinaryToHexString(bytes);
}

std::shared_ptr<IUser> LoginSessions::SessionUser(SessionId session)
{
    const auto* entry = FindEntry(session);
    return entry != nullptr ? UserOf(*entry) : nullptr;
}

// Tells whether the session holds one of the given types. The userless cases are settled before a
// login is asked for, because they need none.
bool LoginSessions::IsUserOfType(SessionId session, const std::set<kesto::UserType>& types)
{
    const bool userless = stores_.GetMode() == UserManagementMode::kUserless;
    // The disabled check applies in userless mode only; as soon as users are managed, the setting
    // has no effect.
    if (permissionCheckDisabled_ && userless) {
        LOG(INFO) << "User type check is disabled";
        return true;
    }
    const auto found = GetLoginSession(session);
    if (userless && (session == 0 || session == UserlessSessionId)) {
        // Without users the instrument itself and the userless session hold every right.
        return types.count(kesto::UserType::kSysAdmin) != 0 || types.count(kesto::UserType::kServiceEngineer) != 0 ||
               types.count(kesto::UserType::kUserlessMode) != 0;
    }
    // An opened session has no rights before its login, although GetUserType and GetFullName
    // already answer for its user.
    if (!found || !IsLoggedIn(session)) {
        return false;
    }
    const auto user = SessionUser(session);
    return user && user->IsUserOfType(types);
}

std::optional<kesto::UserType> LoginSessions::GetUserType(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    if (const auto user = SessionUser(session)) {
        return user->GetUserType();
    }
    // Reached when the session exists but no user is found for it. An unknown session gets no type
    // even in userless mode.
    if (stores_.GetMode() == UserManagementMode::kUserless) {
        return kesto::UserType::kUserlessMode;
    }
    return std::nullopt;
}

std::optional<std::string> LoginSessions::GetUniqueName(SessionId session)
{
    const auto found = GetLoginSession(session);
    if (!found) {
        return std::nullopt;
    }
    // Comes from the session, not from a store, so it still answers after the user was deleted,
    // and gives "N/A" for the userless session.
    return found->GetUniqueName();
}

std::optional<kesto::UserName> LoginSessions::GetFullName(SessionId session)
{
    const auto user = SessionUser(session);
    return user ? user->GetFullName() : std::nullopt;
}

std::optional<std::string> LoginSessions::GetCompanyTag(SessionId session)
{
    const auto user = SessionUser(session);
    return user ? user->GetCompanyTag() : std::nullopt;
}

// A key session is ruled out before the local store is asked, since a local user may bear the same
// name.
bool LoginSessions::IsLocalUser(SessionId session)
{
    const auto* entry = FindEntry(session);
    return entry != nullptr && !entry->byKey && stores_.GetMode() != UserManagementMode::kUserless &&
           stores_.Local() && stores_.Local()->GetUser(entry->session->GetUniqueName()) != nullptr;
}

bool LoginSessions::IsTokenUser(SessionId session)
{
    const auto* entry = FindEntry(session);
    return entry != nullptr && entry->byKey && stores_.GetMode() != UserManagementMode::kUserless &&
           stores_.Token() && stores_.Token()->GetUser(entry->session->GetUniqueName()) != nullptr;
}

std::optional<AllowedModels> LoginSessions::GetAllowedModels(SessionId session)
{
    const auto user = SessionUser(session);
    if (!user) {
        return std::nullopt;
    }
    return user->GetAllowedModels();
}

// Two failures are kept apart: kInvalidSession for an id not in the table, kUserNotFound for a
// live session whose user the store no longer knows.
std::pair<kesto::ErrorCode, std::optional<std::uint8_t>> LoginSessions::GetPasswordValidityMonths(SessionId session)
{
    if (!GetLoginSession(session)) {
        return {UserManager::kInvalidSession, std::nullopt};
    }
    const auto user = SessionUser(session);
    if (!user) {
        return {UserManager::kUserNotFound, std::nullopt};
    }
    return {kesto::kNoError, user->GetPasswordValidityMonths()};
}

std::pair<kesto::ErrorCode, std::optional<std::int64_t>> LoginSessions::GetTimeUntilPasswordExpiration(
    SessionId session)
{
    if (!GetLoginSession(session)) {
        return {UserManager::kInvalidSession, std::nullopt};
    }
    const auto user = SessionUser(session);
    if (!user) {
        return {UserManager::kUserNotFound, std::nullopt};
    }
    // A password without an expiration date is treated as expiring at the latest date the type can
    // hold, so the caller gets a very large number of days instead of no value.
    const auto expiration = user->GetPasswordExpirationDate().value_or(std::numeric_limits<kesto::DateTime>::max());
    return {kesto::kNoError, kesto::DaysBetween(Now(), expiration)};
}

}  // namespace korvan::user
