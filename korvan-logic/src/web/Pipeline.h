#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/web/Endpoint.h"
#include "web/FairPlaces.h"
#include "web/HostShares.h"
#include "web/Router.h"

namespace korvan::web {

class WebSync;

// The start of the answer of a request whose rows the audit trail refused; the
// cause follows.
inline constexpr const char* kRecordRefused = "ErrMsg:The audit trail refused the request's record: ";
// After kRecordRefused and its cause, where the change was made: it stands
// until the next start, which takes it back with a row.
inline constexpr const char* kChangeTakenBackAtNextStart = "; the change stands until the next start takes it back";
// A route that would start or change something while a change could not be
// settled on the medium: the files it named, then the way back.
inline constexpr const char* kStoppedOnUnsettledChange =
    "ErrMsg:The instrument is stopped: a change could not be settled on the medium (";
inline constexpr const char* kUnsettledWayBack = "); RESTART it once room is made or the medium is mended";

// The answer of a route that needs a session while the instrument stands
// stopped on a damaged settings file.
inline constexpr const char* kOnlyRestoreServedText =
    "ErrMsg:The instrument is stopped on a damaged file: only a settings restore is served";

// What a 401 means to a client, and the rule it follows (the API document
// says both).
inline constexpr const char* kTokenStoppedWorking =
    "No usable token: the \"Authorization\" header is missing or is not \"Bearer <token>\", or the token names no "
    "session (never opened, logged out, ended at the screen, timed out or lost with a restart): open a new session";
inline constexpr const char* kSessionNotLoggedIn =
    "the token's session is open but not logged in (its login is still to come, or ended while the session stayed)";
inline constexpr const char* kTokenRule =
    "A token has stopped working when a call answers 401 with the JSON body {\"status\":\"ERROR\",\"code\":401,"
    "\"message\":\"Authorization Required\"}, or with the text \"ErrMsg:You are not logged in right now\" (400) or "
    "\"User is not logged in\" (400 or 401): open a new session and log in again. Other texts of a 400 or 401 "
    "(\"ErrMsg:User has no access rights\", \"This user is not allowed to perform this action\", a secret not "
    "sealed to the session) are about the user or the request, not the token.";

// The road of one request after its head was parsed, free of the HTTP
// library: route, cross-site rule, Bearer header, body limit (Route, before
// the body is read), then body, parameters in declared order and the hand-off
// (Handle). Errors of this road are the JSON error bodies and close the
// connection.
class Pipeline {
public:
    struct Head {
        std::string method;
        std::string target;
        Headers headers;
        std::optional<std::uint64_t> contentLength;
        bool chunked = false;
        std::string remoteAddress;
        // 10 for HTTP/1.0, 11 for HTTP/1.1.
        unsigned version = 11;
    };

    struct Routed {
        // Set: answer this now and read no body.
        OutgoingResponsePtr answer;
        std::size_t row = 0;
        std::shared_ptr<Request> request;
        std::size_t bodyLimit = 0;
    };

    using Done = std::function<void(OutgoingResponsePtr)>;

    // uploadDirectory: private 0700 directory for BodyKind::kUpload files.
    Pipeline(std::shared_ptr<const EndpointList> table, std::shared_ptr<WebSync> webSync,
             std::string uploadDirectory);

    Routed Route(Head head) const;
    // done is called exactly once, on this thread or later on another one.
    // storedFile: the body, already written to a file of CreateUploadFile by
    // the caller (body then is empty); the file is removed with the request.
    void Handle(Routed routed, std::string body, Done done, std::string storedFile = {}) const;

    // True when the routed row takes its body as a file.
    bool TakesUpload(const Routed& routed) const;
    // A fresh upload file only this request names, opened for writing: its
    // path and descriptor; nothing when none can be made.
    std::optional<std::pair<std::string, int>> CreateUploadFile() const;

    const EndpointList& Table() const { return *table_; }

    // Whether the token is of a session whose last call found it logged in:
    // a look-up of its hash, cheap enough for the door.
    bool IsLoggedIn(const std::string& token) const;
    // Whether a request's route is one whose call is never refused (the
    // logout), for the door.
    bool NeverRefused(const std::string& method, std::string_view target) const;
    // The session token a request presents as its route reads it: its Bearer
    // header, or on a WebSocket's route the token its handshake offers (a
    // browser cannot set a header there); for the door.
    std::optional<std::string> PresentedToken(const std::string& method, std::string_view target,
                                              const Headers& headers) const;

    // The answer for an exception out of a body reader or a work.
    static OutgoingResponsePtr AnswerFor(std::exception_ptr error);
    // Origin naming another host than Host, or Sec-Fetch-Site: cross-site.
    static bool IsCrossSite(const Headers& headers);

private:
    OutgoingResponsePtr CheckParams(const Endpoint& row, Request& request) const;
    OutgoingResponsePtr TakeBody(const Endpoint& row, Request& request, std::string body,
                                 std::string storedFile) const;

    std::shared_ptr<const EndpointList> table_;
    Router router_;
    std::shared_ptr<WebSync> webSync_;
    std::string uploadDirectory_;
    // Refused requests: once per reason and minute, however many a client sends.
    std::shared_ptr<kesto::RefusalLog> refusals_ = std::make_shared<kesto::RefusalLog>();
    // The main loop's places for works of open routes (the steps of a login
    // aside): the calls of logged-in users and the instrument's own screen
    // still find the loop with little ahead of them.
    std::shared_ptr<FairPlaces> openPlaces_;
    // Sessions whose last call found them logged in, whose calls keep places of
    // the hand-off that no flood of calls without a login can take.
    class LoggedInSessions;
    std::shared_ptr<LoggedInSessions> loggedIn_;
};

}  // namespace korvan::web
