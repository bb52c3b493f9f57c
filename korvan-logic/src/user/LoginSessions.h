#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "kesto-utils/Enums.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/user/IUser.h"
#include "user/ISessionRights.h"
#include "user/LoginStanding.h"
#include "user/ISessionTable.h"

namespace korvan::user {

class UserStores;

// The login sessions: the table of open sessions with their Bearer tokens,
// their key pairs and nonces, the cap on sessions nobody logged in with, the
// idle expiry of web sessions, and who each session's user is and may do.
// A login counts only while its user's current record stands by it (see
// LoginStanding.h): every question about a session's login and rights is
// answered from that record, and EndLapsedLogins ends the logins it no
// longer stands by. Main loop only.
class LoginSessions : public ISessionTable, public ISessionRights {
public:
    // Logs a session out (a session that is dropped while logged in).
    using LogOut = std::function<void(SessionId)>;
    // Writes the row of a login that ends because its user's record no
    // longer stands by it, before the session is logged out and dropped.
    using LoginLapsed = std::function<void(const std::string& uniqueName, LoginRoad road, LoginLapse lapse)>;

    LoginSessions(const std::shared_ptr<kesto::IMainloop>& mainloop, const UserStores& stores,
                  kesto::Duration idleTimeout, bool permissionCheckDisabled, LogOut logOut,
                  LoginLapsed lapsed = nullptr);
    ~LoginSessions() override;
    LoginSessions(const LoginSessions&) = delete;
    LoginSessions& operator=(const LoginSessions&) = delete;

    // ISessionTable
    std::shared_ptr<LoginSession> GetLoginSession(SessionId session) const override;
    void AddLoginSession(const std::shared_ptr<LoginSession>& session, bool byKey = false) override;
    bool IsLoggedIn(SessionId session) const override;
    bool IsUserLoggedIn(const std::string& uniqueName, bool byKey = false) const override;
    bool IsKeySession(SessionId session) const override;
    void Touch(SessionId session) override;
    std::vector<SessionId> GetSessionIds() const override;
    kesto::Duration MonotonicNow() const override;
    void NoteLogin(SessionId session) override;
    void SetOwnPasswordChange(SessionId session) override { ownPasswordChange_ = session; }

    // ISessionRights
    bool IsUserOfType(SessionId session, const std::set<kesto::UserType>& types) override;
    std::optional<kesto::UserType> GetUserType(SessionId session) override;
    std::optional<std::string> GetUniqueName(SessionId session) override;

    // Logs out and drops every session whose login its user's current record
    // no longer stands by, each with its row; a session changing its own
    // password keeps its login on the new one. Safe to call from within a
    // change of the records it looks at.
    void EndLapsedLogins();
    // Why the session's login no longer counts (nothing: it stands, or the
    // session holds no login).
    std::optional<LoginLapse> LapseOf(SessionId session) const;
    LoginRoad RoadOf(SessionId session) const;

    std::shared_ptr<LoginSession> RemoveLoginSession(SessionId session);
    // Drops every session without logging any out.
    void Clear() { sessions_.clear(); }
    bool DoesLoginSessionExist(SessionId session) const;
    std::size_t GetLoginSessionCount() const { return sessions_.size(); }
    bool IsWebSession(SessionId session) const;
    bool IsInstrumentSession(SessionId session) const;
    bool IsAnyUserLoggedIn() const;
    std::optional<std::string> GetNonce(SessionId session);
    std::optional<kesto::Binary> GetSessionPublicKey(SessionId session);
    std::optional<std::string> DecryptWithSessionKey(SessionId session, const std::string& base64);

    std::optional<std::string> GetSessionToken(SessionId session) const;
    std::optional<SessionId> ResolveSessionToken(const std::string& token);
    void ExpireIdleSessions();
    void SetMonotonicClock(std::function<kesto::Duration()> clock);
    // The network and the address the sessions added from now on were opened
    // from (empty: none known).
    void SetOpeningNetwork(std::string network, std::string address = {})
    {
        openingNetwork_ = std::move(network);
        openingAddress_ = std::move(address);
    }

    // The user the session was opened for, as the stores know it now.
    std::shared_ptr<IUser> SessionUser(SessionId session) override;
    std::optional<kesto::UserName> GetFullName(SessionId session);
    std::optional<std::string> GetCompanyTag(SessionId session);
    bool IsLocalUser(SessionId session);
    bool IsTokenUser(SessionId session);
    std::optional<AllowedModels> GetAllowedModels(SessionId session);
    std::pair<kesto::ErrorCode, std::optional<std::uint8_t>> GetPasswordValidityMonths(SessionId session);
    std::pair<kesto::ErrorCode, std::optional<std::int64_t>> GetTimeUntilPasswordExpiration(SessionId session);

private:
    struct SessionEntry {
        std::shared_ptr<LoginSession> session;
        std::string token;
        kesto::Duration lastActivity{};
        // A nonce was asked for: the password is being sealed to the session.
        bool loginStarted = false;
        // The network and the address it was opened from.
        std::string network;
        std::string address;
        // What its login was made on (none before a login).
        std::optional<LoginBasis> basis;
        // Opened with a user key: its user is the key's, whatever else
        // bears the name.
        bool byKey = false;
    };
    // How many sessions an address has opened lately: each open adds one,
    // and the sum halves every minute.
    struct Opens {
        double level = 0;
        kesto::Duration at{};
    };

    SessionEntry* FindEntry(SessionId session);
    const SessionEntry* FindEntry(SessionId session) const;
    std::optional<LoginLapse> LapseOf(const SessionEntry& entry) const;
    std::shared_ptr<IUser> UserOf(const SessionEntry& entry) const;
    static std::string NewToken();
    double OpensOf(const std::string& address, kesto::Duration now) const;
    void CountOpen(const std::string& address, kesto::Duration now);

    const UserStores& stores_;
    kesto::Duration idleTimeout_;
    bool permissionCheckDisabled_;
    LogOut logOut_;
    LoginLapsed lapsed_;
    std::vector<SessionEntry> sessions_;
    SessionId ownPasswordChange_ = 0;
    // EndLapsedLogins runs once at a time; a call from within it (a logout
    // that changes a record) has it look again.
    bool endingLapsed_ = false;
    bool lookAgain_ = false;
    std::function<kesto::Duration()> monotonicClock_;
    std::string openingNetwork_;
    std::string openingAddress_;
    std::unordered_map<std::string, Opens> opens_;
    std::size_t sweepOpensAbove_ = 1024;
    std::unique_ptr<kesto::ITimerTask> idleTimer_;
};

}  // namespace korvan::user
