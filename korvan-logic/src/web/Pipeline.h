#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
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
