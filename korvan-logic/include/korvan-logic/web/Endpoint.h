#pragma once

// The REST API's one endpoint table: what a route is, what its work sees and
// what it answers. No HTTP library header is needed to add a route.
//
// Adding a route is one row plus its work, in the file of its group
// (korvan-logic/src/web/endpoints/<Group>Endpoints.cpp, already listed in
// AllEndpoints.cpp):
//
//     Endpoint row;
//     row.method = Method::kPost;
//     row.path = "/api/service/start-blower";          // exactly as declared ("api/x" is fine)
//     row.name = "StartBlower";                        // endpoint name = hand-off name = operationId
//     row.body = {"start_blower_data", BodyKind::kJson, "StartBlowerData"};
//     row.check = Check::kAccessRights;                // run on the main loop before the work
//     row.userTypes = {kesto::UserType::kSysAdmin, kesto::UserType::kServiceEngineer};
//     row.doc.summary = "Start the blower";
//     row.doc.responses = {{200, "text/plain", "String"}};
//     row.work = [](core::AppComponents* components, const Request& request) -> OutgoingResponsePtr {
//         ... read request.body / request.BodyObject<T>() / request.session.id ...
//         return Response::Text(200, "OK");
//     };
//     rows.push_back(std::move(row));
//
// Defaults are the safe ones: a row is Bearer-protected, refuses cross-site
// browser requests, reads at most 64 KiB of body and hands its work to the main
// loop (counts as activity, 15 s time-out). Say `auth = Auth::kOpen` for an
// open route. Everything the server does for a route (routing, parameter
// conversion and its 400 texts, the 401, the checks, 403/413, the API document,
// the table sweep test) comes from the row; nothing about a route is written twice.
//
// Order matters: for each method the first row whose path matches wins, so the
// groups are listed in AllEndpoints.cpp in their fixed order, with the static
// files' "/*" last.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-utils/Enums.h"
#include "kesto-utils/RefusalLog.h"

namespace kesto::mesh {
class Store;
class DiscoveryReceiver;
class MeshAuth;
}  // namespace kesto::mesh

namespace korvan {
class IFileLocator;
namespace core {
class AppComponents;
}
}  // namespace korvan

namespace korvan::web {

class WebSocketChannel;

enum class Method { kGet, kPost, kPut, kDelete, kPatch, kHead, kOptions };

// "GET", "POST", ...; and back (case-sensitive, as clients must send them).
const char* MethodName(Method method);
std::optional<Method> MethodFromName(const std::string& name);

// Header fields of a request or an answer, in arrival order; names compare
// without regard to case and the first of several equal names wins.
class Headers {
public:
    void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
    std::optional<std::string> Get(const std::string& name) const;
    bool Has(const std::string& name) const { return Get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// The caller as the Bearer header names it. The token is the raw text after
// "Bearer "; the id is the login session it resolves to on the main loop
// (through the user manager), empty for an unknown token or an open route.
struct Session {
    std::string token;
    std::optional<std::uint64_t> id;
};

// One incoming request as a work sees it. Everything is raw text as it came:
// no percent-decoding (works decode with BaseApi::UrlDecode where they need it).
struct Request {
    Method method = Method::kGet;
    std::string target;  // request target as sent, query included
    std::string path;    // target up to the first "?"
    std::string query;   // text after the first "?" (empty when none)
    std::string tail;    // the text a "*" of the declared path took, query included
    std::map<std::string, std::string> pathVariables;  // "{var}" segments, raw
    Headers headers;
    std::string body;                    // whole body (JSON text, raw upload bytes)
    std::string bodyFile;                // BodyKind::kUpload: the per-request file holding the body
    std::shared_ptr<const void> bodyObject;  // BodyKind::kJson with a reader: what the reader made
    Session session;
    std::string remoteAddress;
    std::map<std::string, std::string> params;  // declared parameters by name (raw text or default)

    // Raw value of the first query parameter of that name ("" for a name
    // without "="), split on "&" and the first "=".
    std::optional<std::string> QueryValue(const std::string& name) const;
    // A declared path, query or header parameter after conversion was checked
    // (Param below): its raw text, or its default when absent.
    std::optional<std::string> ParamText(const std::string& name) const;
    std::uint64_t ParamUInt64(const std::string& name) const;
    std::int64_t ParamInt64(const std::string& name) const;
    bool ParamBool(const std::string& name) const;
    double ParamDouble(const std::string& name) const;

    template <typename T>
    const T* BodyObject() const
    {
        return static_cast<const T*>(bodyObject.get());
    }

};

// The reason phrase the server writes after a status and the API document
// names it by; nullptr for a status the answers never use.
const char* ReasonPhrase(int status);

// The type of every text answer.
inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";

// The body of a large answer, made as it is sent rather than held whole: its
// length is known before the first byte leaves (it is the answer's
// Content-Length), and its bytes come a part at a time, on a network thread,
// as the client takes the ones before. The connection holds one part at a
// time.
class AnswerSource {
public:
    virtual ~AnswerSource() = default;
    // The whole body's length in bytes.
    virtual std::uint64_t Size() const = 0;
    // Appends the next part of the body to part (which comes empty). False
    // when it cannot be made (a read failed, or the body would not be the
    // length announced): the answer is then cut off and its connection
    // reset, so that no client takes what it has for the whole.
    virtual bool Next(std::string& part) = 0;
    // What the source itself holds while it makes the parts (its reader's
    // buffers), beside the part at hand: the connection counts both.
    virtual std::size_t Holds() const { return 0; }
};

// The parts of a body that lie whole in memory already, shared by every
// answer that sends it (the API document): owner keeps text alive.
std::shared_ptr<AnswerSource> SharedTextSource(std::shared_ptr<const void> owner, std::string_view text);
// The parts of an open file, read from its start: its length is taken now.
// Null when the file's length cannot be read (the descriptor is then closed).
std::shared_ptr<AnswerSource> FileSource(int descriptor);
// A source's whole body (for tools that take an answer at once): false when a
// part failed.
bool DrainSource(AnswerSource& source, std::string& body);

struct Response;
// The main loop's part after a work's long part ran elsewhere: its answer is
// the call's answer.
using MainLoopStep = std::function<std::shared_ptr<Response>(core::AppComponents* components)>;
// The long part of a work, run on a thread of its own with nothing of the
// main loop: values it needs travel in its captures.
using OffLoopTask = std::function<MainLoopStep()>;
// Work that needs neither the main loop nor the instrument's state: its
// result is the answer.
using AsideTask = std::function<std::shared_ptr<Response>()>;

// One answer. Text answers carry "text/plain; charset=utf-8"; JSON answers
// "application/json"; file answers the bytes, with a type only where set; an
// empty answer none.
struct Response {
    int status = 200;
    // Status 101: the server completes the WebSocket handshake and serves the
    // socket through this channel instead of writing the answer.
    std::shared_ptr<WebSocketChannel> webSocket;
    std::string body;
    // Set for a large answer made as it is sent: the body is the source's
    // alone (body stays empty).
    std::shared_ptr<AnswerSource> source;
    std::optional<std::string> contentType;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers, in order
    // The rate the answer must average once it has had the grace period (0:
    // the server's own, for clients): an answer bound for a slow link sets a
    // lower one, and is then bounded by its size at that rate.
    std::uint64_t minBytesPerSecond = 0;
    // Errors of the HTTP layer close the connection after the answer.
    bool closeConnection = false;
    // Set by OffLoop: no answer yet (WebSync).
    OffLoopTask offLoop;
    // Set by OffLoop: asks its long part to end soon, when the program ends
    // (called at most once, from another thread; it must not wait).
    std::function<void()> offLoopEnd;
    // Set by Aside: no answer yet (WebSync).
    AsideTask aside;

    static std::shared_ptr<Response> Text(int status, std::string text);
    static std::shared_ptr<Response> Json(int status, std::string jsonText);
    static std::shared_ptr<Response> File(std::string bytes, std::optional<std::string> contentType = std::nullopt);
    // A file answer whose bytes come from source as they are sent.
    static std::shared_ptr<Response> Streamed(std::shared_ptr<AnswerSource> source,
                                              std::optional<std::string> contentType);
    // Status only, no body at all.
    static std::shared_ptr<Response> Empty(int status);
    static std::shared_ptr<Response> Redirect(std::string location);
    // Returned by a work whose long part must not hold the main loop: WebSync
    // runs task on a thread of its own, then the step it returns on the main
    // loop. The call keeps its turn until the step has answered, so no other
    // work starts meanwhile, while the main loop goes on with everything else.
    static std::shared_ptr<Response> OffLoop(OffLoopTask task, std::function<void()> askToEnd = {});
    // Returned by a work whose long part needs nothing of the main loop nor of
    // what other works change (a check of an uploaded file): WebSync runs task
    // on its side thread, one such task after another, and its result is the
    // answer. The call's turn ends at once: the works behind it do not wait
    // for the task.
    static std::shared_ptr<Response> Aside(AsideTask task);
    // The HTTP layer's JSON error body {"status":"ERROR","code":N,"message":"..."}.
    static std::shared_ptr<Response> Error(int status, const std::string& message,
                                           std::vector<std::pair<std::string, std::string>> headers = {});
};

// The result of every work and every check; empty means "the check passed".
using OutgoingResponsePtr = std::shared_ptr<Response>;

// Thrown by a body reader or a work to end the request with the JSON error body
// of that status (an exception of another kind becomes 500 with its text).
class HttpError : public std::runtime_error {
public:
    HttpError(int status, const std::string& message, std::vector<std::pair<std::string, std::string>> headers = {}) :
        std::runtime_error(message), status_(status), headers_(std::move(headers))
    {
    }
    int Status() const { return status_; }
    const std::vector<std::pair<std::string, std::string>>& ExtraHeaders() const { return headers_; }

private:
    int status_;
    std::vector<std::pair<std::string, std::string>> headers_;
};

// Work on the main loop, with the registry; one at a time (WebSync).
using Work = std::function<OutgoingResponsePtr(core::AppComponents* components, const Request& request)>;
// Work that answers on the network thread without the hand-off (landing
// redirect, mesh store, API document). Must not touch main-loop objects.
using NetworkWork = std::function<OutgoingResponsePtr(const Request& request)>;

enum class ParamKind { kPath, kQuery, kHeader };
// The names are the API document's and appear in the 400 texts ("Expected type is 'UInt64'").
enum class ParamType { kString, kUInt64, kInt64, kInt32, kUInt32, kFloat64, kBoolean };

// A declared path, query or header parameter. Missing or not convertible:
// 400 "Missing PATH parameter 'index'" / "Invalid PATH parameter 'index'.
// Expected type is 'UInt64'" (QUERY, HEADER likewise). A parameter with a
// default or marked optional is never missing.
struct Param {
    std::string name;
    ParamKind kind = ParamKind::kQuery;
    ParamType type = ParamType::kString;
    bool required = true;
    std::optional<std::string> defaultValue{};
    std::string description{};
    // Listed in the API document only: the work reads the raw value itself and
    // decides what an unconvertible one means.
    bool documentedOnly = false;
};

enum class BodyKind {
    kNone,    // the body is not read (and must not exceed the limit either)
    kJson,    // JSON object text; "null" answers 400 "Missing valid body parameter '<name>'"
    kText,    // raw text or bytes in Request::body
    kUpload,  // raw bytes written to a private per-request file (Request::bodyFile), removed after the work
};

struct Body {
    std::string name;  // declared parameter name, used in the 400 text and the API document
    BodyKind kind = BodyKind::kNone;
    std::string typeName;  // object type name for the API document ("StartBlowerData"), "String" for text
    std::size_t limit = 64 * 1024;  // larger bodies answer 413 before they are read
    // Read on the network thread before the hand-off; throws HttpError (500 with
    // the reader's text for an unreadable body). Empty: the work reads Request::body.
    std::function<std::shared_ptr<const void>(const std::string& text)> reader{};
    // Declared before the Bearer parameter: a bad body then wins over a missing header.
    bool beforeAuth = false;
};

enum class Auth { kBearer, kOpen };

// What a Bearer row does with a token that names no session.
enum class SessionRule {
    kKnown,  // refused before the work: the row's check refusal, else 401
    kAny,    // the work decides (it answers unknown sessions itself)
};

// Access checks run on the main loop before the work, in this order:
// device on (503), logged in while users are managed (400), user type (400).
enum class Check {
    kNone,                // the work checks for itself (or nothing is checked)
    kDeviceOn,            // CheckDeviceIsOn
    kDeviceAndUserType,   // CheckDeviceAndUserType with userTypes
    kAccessRights,        // CheckAccessRights with userTypes
};

struct HandOff {
    std::string name;  // work name in logs; empty: the endpoint name
    bool countsAsActivity = true;
    bool suspendsInactivity = false;
    std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(15);  // empty: no bound
    // A step of a login (opening a session, its nonce, the login): it keeps
    // places of the hand-off that floods of other calls cannot take while
    // its address and its network hold few of them, and takes none of the
    // open routes' places.
    bool loginStep = false;
    // The call of a logged-in session is never refused for want of a place
    // (the logout: a page that gives up after one refusal would leave its
    // user logged in).
    bool neverRefused = false;
    // Looked at on the network thread before the hand-off: an answer here is
    // given at once, and the call takes no place at the main loop (a client
    // over its allowance of session opens).
    std::function<OutgoingResponsePtr(const Request&)> admit;
};

// Browsers: a request whose Origin names another host than Host, or that says
// "Sec-Fetch-Site: cross-site", is refused with 403 before anything runs.
enum class CrossSite { kRefuse, kAllow };

struct DocResponse {
    int status = 200;
    std::string contentType{};  // as quoted in the API's documentation
    std::string typeName{};     // "String", an object type name, or "binary"
    std::string cause{};        // when the answer comes, after its reason phrase; empty: the phrase alone
};

struct Doc {
    bool documented = true;  // listed in the API document
    std::string summary;
    std::string description;
    std::vector<std::string> tags;
    std::string operationId;  // empty: the endpoint name
    std::string consumes;     // body content type when it differs from the body kind's default
    std::vector<DocResponse> responses;
    // A path declared with a "*" tail is documented with this path parameter
    // in its place (a string, percent-encoded by the client).
    std::string tailName;
    std::string tailDescription;
};

struct Endpoint {
    Method method = Method::kGet;
    std::string path;  // as declared: "/api/x", "api/x", "/api/x/{index}", "/api/settings/read/*"
    std::string name;
    std::vector<Param> params;  // declared order; the first that fails decides
    Body body;
    Auth auth = Auth::kBearer;
    SessionRule session = SessionRule::kKnown;
    Check check = Check::kNone;
    // The user types the row serves. With a check, the check enforces them;
    // with Check::kNone the work (or the user manager) does, and the set still
    // tells the table sweep whom to expect a refusal for.
    std::set<kesto::UserType> userTypes;
    HandOff handOff;
    CrossSite crossSite = CrossSite::kRefuse;
    // A WebSocket handshake: only here may the token travel in
    // "Sec-WebSocket-Protocol", where a browser's socket can put it.
    bool webSocket = false;
    // On the way of a settings restore (a login's steps, the restore, what its
    // client reads): served while the instrument stands stopped on a damaged
    // settings file, where every other Bearer row answers 503.
    bool onRestoreWay = false;
    Doc doc;
    Work work;                // exactly one of work and networkWork is set
    NetworkWork networkWork;
};

using EndpointList = std::vector<Endpoint>;

// What route groups may need when they build their rows. Fields are added as
// groups need them; the table itself is filled once every group has returned.
struct RouteContext {
    std::shared_ptr<IFileLocator> locator;
    std::shared_ptr<kesto::mesh::Store> meshStore;
    std::shared_ptr<kesto::mesh::DiscoveryReceiver> discoveryReceiver;
    // The site secret: the mesh store is given only to a request that proves it.
    std::shared_ptr<kesto::mesh::MeshAuth> meshAuth;
    // The whole table in routing order, for the API document. Call it from a
    // work, not while building rows: the table is complete only after every
    // group has returned.
    std::function<const EndpointList&()> table;
    // Where the routes' own refusals are logged (a line per reason and minute).
    std::shared_ptr<kesto::RefusalLog> refusals = std::make_shared<kesto::RefusalLog>();
};

// Every route of the application in routing order (AllEndpoints.cpp).
EndpointList AllEndpoints(const RouteContext& context);

}  // namespace korvan::web
