#include "web/Pipeline.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

#include "kesto-utils/HeldStarts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/Signal.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/report/IReportStore.h"
#include "korvan-logic/report/NamedActor.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "korvan-logic/web/WebSync.h"
#include "web/HostNames.h"
#include "web/HostShares.h"

namespace korvan::web {

namespace {

// Works of routes anyone may call hold at most this many of the main loop's
// waiting places together, from however many addresses they come; further
// ones wait for a place in a line of at most kOpenCallsWaiting (each is the
// request of a connection, and connections are bounded).
constexpr std::size_t kOpenWorksAtOnce = 32;
constexpr std::size_t kOpenCallsWaiting = 512;
// Sessions remembered as logged in; a session beyond them waits for its
// next call to be remembered again.
constexpr std::size_t kLoggedInSessionsKept = 64;

const char* KindName(ParamKind kind)
{
    switch (kind) {
    case ParamKind::kPath: return "PATH";
    case ParamKind::kHeader: return "HEADER";
    case ParamKind::kQuery: break;
    }
    return "QUERY";
}

const char* TypeName(ParamType type)
{
    switch (type) {
    case ParamType::kUInt64: return "UInt64";
    case ParamType::kInt64: return "Int64";
    case ParamType::kInt32: return "Int32";
    case ParamType::kUInt32: return "UInt32";
    case ParamType::kFloat64: return "Float64";
    case ParamType::kBoolean: return "Boolean";
    case ParamType::kString: break;
    }
    return "String";
}

// Whole text converts, as strtoull/strtoll/strtod read it ("+5" and "-1" for
// an unsigned number included: the wire accepted them before).
bool Converts(ParamType type, const std::string& text)
{
    if (type == ParamType::kString) {
        return true;
    }
    if (type == ParamType::kBoolean) {
        return text == "true" || text == "false";
    }
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    switch (type) {
    case ParamType::kUInt64: std::strtoull(text.c_str(), &end, 10); break;
    case ParamType::kUInt32: {
        const auto value = std::strtoull(text.c_str(), &end, 10);
        if (value > UINT32_MAX && text[0] != '-') {
            return false;
        }
        break;
    }
    case ParamType::kInt64: std::strtoll(text.c_str(), &end, 10); break;
    case ParamType::kInt32: {
        const auto value = std::strtoll(text.c_str(), &end, 10);
        if (value < INT32_MIN || value > INT32_MAX) {
            return false;
        }
        break;
    }
    case ParamType::kFloat64: std::strtod(text.c_str(), &end); break;
    default: break;
    }
    return errno == 0 && end == text.c_str() + text.size();
}

OutgoingResponsePtr Unauthorized()
{
    return Response::Error(401, "Authorization Required", {{"WWW-Authenticate", "Bearer realm=\"AUTHORIZED\""}});
}

// The token of a well-formed Bearer header.
std::optional<std::string> BearerToken(const Headers& headers)
{
    const auto value = headers.Get("Authorization");
    if (!value || value->size() <= 7 || value->compare(0, 7, "Bearer ") != 0) {
        return std::nullopt;
    }
    return value->substr(7);
}

bool EqualNoCase(const std::string& a, const std::string& b);

std::string Trimmed(const std::string& text)
{
    const auto start = text.find_first_not_of(" \t");
    if (start == std::string::npos) {
        return {};
    }
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

// A WebSocket handshake's token: the entry of "Sec-WebSocket-Protocol" that
// is not the subprotocol's name.
std::optional<std::string> WebSocketToken(const Headers& headers)
{
    const auto upgrade = headers.Get("Upgrade");
    const auto offered = headers.Get("Sec-WebSocket-Protocol");
    if (!upgrade || !offered || !EqualNoCase(Trimmed(*upgrade), "websocket")) {
        return std::nullopt;
    }
    std::size_t start = 0;
    while (start <= offered->size()) {
        auto end = offered->find(',', start);
        if (end == std::string::npos) {
            end = offered->size();
        }
        auto item = Trimmed(offered->substr(start, end - start));
        if (!item.empty() && item != kAnemometerSubprotocol) {
            return item;
        }
        start = end + 1;
    }
    return std::nullopt;
}

std::string HostOf(const std::string& origin)
{
    auto start = origin.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    const auto end = origin.find('/', start);
    return origin.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool EqualNoCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The audit rows of a web work name the request's session user, also those
// written later by the tasks the work posts (the steps of a run it started).
// The slots of the signals the work emits (a setting's change entry) are made
// by Deliver, before the batch of its rows ends and its answer leaves.
// author: who the request's admission found logged in on its session, for a
// later step of the same request: the work may have ended that login since.
class WebWorkScope {
public:
    WebWorkScope(std::shared_ptr<report::IReportStore> store, std::optional<std::uint64_t> session,
                 std::shared_ptr<const kesto::TaskContext> author = nullptr) :
        store_(std::move(store)), session_(session)
    {
        if (store_) {
            store_->BeginWebWork(session);
            author_ = author ? std::move(author) : store_->ActorContext();
            context_.emplace(author_);
            // The work's entries commit together, before its answer leaves.
            store_->BeginBatch();
        }
    }
    ~WebWorkScope()
    {
        if (store_) {
            store_->EndBatch();
        }
        context_.reset();
        if (store_) {
            store_->EndWebWork();
        }
    }
    WebWorkScope(const WebWorkScope&) = delete;
    WebWorkScope& operator=(const WebWorkScope&) = delete;

    // The author the request was admitted with, when a user was logged in
    // on its session then; null otherwise (a login names its user once it
    // has logged in).
    std::shared_ptr<const kesto::TaskContext> FixedAuthor() const
    {
        return report::NameOfActor(author_.get()) ? author_ : nullptr;
    }

    // Called once the work has returned; a work that threw leaves its
    // emissions to the loop. The slots are made as the loop would make them,
    // outside the request's own work: their rows name the requester as they
    // were at the emission (each delivery took that along), not the session
    // as it is now, which a slot made before them may have logged out.
    void Deliver()
    {
        if (store_) {
            store_->EndWebWork();
        }
        deliveries_.Deliver();
        if (store_) {
            store_->BeginWebWork(session_);
        }
    }

    // Called once the work has returned and its emissions are delivered: what
    // it started goes ahead only once its rows are on the medium. A work whose
    // rows the medium refused answers failure, with the cause, and starts
    // nothing; a work that answered failure keeps its own answer. The rows
    // the starts write themselves commit before the answer too.
    //
    // A change of the files rows record ends here too: kept until its rows
    // are on the medium, put back when the work failed, and left for the next
    // start to take back when its rows were refused; the answer says so.
    //
    // The change is settled before anything the work started goes ahead: a
    // change that cannot be settled answers failure and starts nothing.
    OutgoingResponsePtr Settle(OutgoingResponsePtr response)
    {
        if (auto refused = Refusal()) {
            starts_.Drop();
            return Refused(std::move(response), *refused);
        }
        if (store_ && store_->SettleChange(Succeeded(response)) && Succeeded(response)) {
            // Its record on the medium, its journal not gone: the next start
            // takes it back all the same.
            starts_.Drop();
            return Response::Text(500, std::string("ErrMsg:The change could not be settled on the medium") +
                                           kChangeTakenBackAtNextStart);
        }
        if (auto startRefused = starts_.Release()) {
            response = Response::Text(500, "ErrMsg:" + *startRefused);
        }
        if (auto refused = Refusal()) {
            // The rows the starts wrote themselves; the change was settled.
            LOG(ERROR) << "The audit trail refused the rows of a request: " << *refused;
            if (Succeeded(response)) {
                response = Response::Text(500, std::string(kRecordRefused) + *refused);
            }
        }
        return response;
    }

private:
    std::optional<std::string> Refusal() { return store_ ? store_->CommitGathered() : std::nullopt; }

    static bool Succeeded(const OutgoingResponsePtr& response) { return !response || response->status < 400; }

    OutgoingResponsePtr Refused(OutgoingResponsePtr response, const std::string& cause)
    {
        LOG(ERROR) << "The audit trail refused the rows of a request: " << cause;
        const bool changeStands = store_->SettleChange(Succeeded(response));
        if (!Succeeded(response)) {
            return response;
        }
        return Response::Text(500, std::string(kRecordRefused) + cause +
                                       (changeStands ? kChangeTakenBackAtNextStart : ""));
    }

    std::shared_ptr<report::IReportStore> store_;
    std::optional<std::uint64_t> session_;
    std::shared_ptr<const kesto::TaskContext> author_;
    std::optional<kesto::TaskContext::Scope> context_;
    kesto::SignalDeliveries deliveries_;
    // What the work starts waits for its rows (see Settle).
    kesto::HeldStarts starts_;
};


bool LimitedToSettingsRestore(core::AppComponents* components)
{
    const auto controller = components->GetAppController();
    const auto state = controller ? controller->GetCurrentState() : nullptr;
    return state && state->LimitsWebToSettingsRestore();
}

// A route that would start or change something (every one that is not a
// GET, but a logout) while a change could not be settled: the instrument
// stands stopped on its error until a restart takes the change back, and says
// so. What reads answer is what the instrument is; a GET that would start
// something is refused by the error's state itself.
OutgoingResponsePtr StoppedOnUnsettledChange(const Endpoint& row, core::AppComponents* components)
{
    if (row.method == Method::kGet || row.handOff.neverRefused) {
        return nullptr;
    }
    const auto store = components->GetReportStore();
    const auto files = store ? store->UnsettledChange() : std::nullopt;
    if (!files) {
        return nullptr;
    }
    return Response::Text(503, std::string(kStoppedOnUnsettledChange) + *files + kUnsettledWayBack);
}

// author: set to the author the request is admitted with, if it names one.
OutgoingResponsePtr RunChecked(const Endpoint& row, core::AppComponents* components, Request& request,
                               std::shared_ptr<const kesto::TaskContext>& author)
{
    if (!request.session.token.empty()) {
        if (const auto users = components->GetUserManager()) {
            request.session.id = users->ResolveSessionToken(request.session.token);
        }
    }
    WebWorkScope scope(components->GetReportStore(), request.session.id);
    author = scope.FixedAuthor();
    if (row.auth == Auth::kBearer && !row.onRestoreWay && LimitedToSettingsRestore(components)) {
        return Response::Text(503, kOnlyRestoreServedText);
    }
    // A token that names no session has stopped working, whatever the row
    // would check next: the client learns it the one way (401).
    if (row.auth == Auth::kBearer && row.session == SessionRule::kKnown && !request.session.id) {
        return Unauthorized();
    }
    if (auto stopped = StoppedOnUnsettledChange(row, components)) {
        return stopped;
    }
    OutgoingResponsePtr refusal;
    switch (row.check) {
    case Check::kNone: break;
    case Check::kDeviceOn: refusal = BaseApi::CheckDeviceIsOn(components->GetDevicePowerState().get()); break;
    case Check::kDeviceAndUserType: refusal = BaseApi::CheckDeviceAndUserType(row.userTypes, components, request.session); break;
    case Check::kAccessRights: refusal = BaseApi::CheckAccessRights(row.userTypes, components, request.session); break;
    }
    if (refusal) {
        return refusal;
    }
    auto response = row.work(components, request);
    scope.Deliver();
    return scope.Settle(std::move(response));
}

using AfterStep = std::function<void(core::AppComponents*)>;

// The steps back on the main loop audit in the request's name too, also a
// step that hands a further long part off; after each, afterStep runs (what
// the step changed of the session is noted: a login's last step logs in).
void AttributeSteps(const OutgoingResponsePtr& response, std::optional<std::uint64_t> session,
                    std::shared_ptr<const kesto::TaskContext> author, AfterStep afterStep)
{
    if (!response || !response->offLoop) {
        return;
    }
    response->offLoop = [task = std::move(response->offLoop), session, author, afterStep]() {
        return MainLoopStep(
            [step = task(), session, author, afterStep](core::AppComponents* loopComponents) -> OutgoingResponsePtr {
                WebWorkScope scope(loopComponents->GetReportStore(), session, author);
                auto next = step ? step(loopComponents) : nullptr;
                scope.Deliver();
                next = scope.Settle(std::move(next));
                afterStep(loopComponents);
                // A request admitted without a login takes the author of each
                // step as it begins: a login made by a step names the next.
                AttributeSteps(next, session, scope.FixedAuthor(), afterStep);
                return next;
            });
    };
}

}  // namespace

// By a hash of the token, never the token itself; a collision would give a
// call a kept place and nothing else. Safe to use from several threads. A
// login's end, however it comes (a logout, its user's record changed, its
// idle end), takes its session out at once: the door's standing of the
// session's connections follows it without waiting for the session's next
// call.
class Pipeline::LoggedInSessions : public std::enable_shared_from_this<LoggedInSessions> {
public:
    bool Holds(const std::string& token)
    {
        if (token.empty()) {
            return false;
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        const auto key = std::hash<std::string>{}(token);
        return std::find_if(kept_.begin(), kept_.end(), [key](const Kept& kept) { return kept.key == key; }) !=
               kept_.end();
    }

    void Note(const std::string& token, user::SessionId session, bool loggedIn)
    {
        if (token.empty()) {
            return;
        }
        const auto key = std::hash<std::string>{}(token);
        const std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(kept_, [key](const Kept& kept) { return kept.key == key; });
        if (loggedIn) {
            if (kept_.size() >= kLoggedInSessionsKept) {
                kept_.pop_front();
            }
            kept_.push_back({key, session});
        }
    }

    // On the main loop, where the user manager lives: from now on each end
    // of a login reaches here.
    void Watch(user::UserManager& users)
    {
        if (watched_ == &users) {
            return;
        }
        watched_ = &users;
        users.LogoutSignal.Connect([weak = weak_from_this()](std::uint64_t ended) {
            if (const auto self = weak.lock()) {
                self->Ended(ended);
            }
        });
    }

private:
    struct Kept {
        std::size_t key;
        user::SessionId session;
    };

    // 0: every login ended.
    void Ended(std::uint64_t session)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(kept_, [session](const Kept& kept) { return session == 0 || kept.session == session; });
    }

    std::mutex mutex_;
    std::deque<Kept> kept_;
    const user::UserManager* watched_ = nullptr;
};

Pipeline::Pipeline(std::shared_ptr<const EndpointList> table, std::shared_ptr<WebSync> webSync,
                   std::string uploadDirectory) :
    table_(std::move(table)),
    router_(*table_),
    webSync_(std::move(webSync)),
    uploadDirectory_(std::move(uploadDirectory)),
    openPlaces_(std::make_shared<FairPlaces>(kOpenWorksAtOnce, kOpenCallsWaiting)),
    loggedIn_(std::make_shared<LoggedInSessions>())
{
}

bool Pipeline::IsLoggedIn(const std::string& token) const
{
    return loggedIn_->Holds(token);
}

bool Pipeline::NeverRefused(const std::string& method, std::string_view target) const
{
    const auto known = MethodFromName(method);
    const auto match = known ? router_.Find(*known, target) : std::nullopt;
    return match && (*table_)[match->row].handOff.neverRefused;
}

std::optional<std::string> Pipeline::PresentedToken(const std::string& method, std::string_view target,
                                                    const Headers& headers) const
{
    if (auto token = BearerToken(headers)) {
        return token;
    }
    const auto known = MethodFromName(method);
    const auto match = known ? router_.Find(*known, target) : std::nullopt;
    return match && (*table_)[match->row].webSocket ? WebSocketToken(headers) : std::nullopt;
}

bool Pipeline::IsCrossSite(const Headers& headers)
{
    // Only a request of this instrument's own pages, or one no page made,
    // may change anything: a sibling site is another site too.
    if (const auto site = headers.Get("Sec-Fetch-Site");
        site && !EqualNoCase(*site, "same-origin") && !EqualNoCase(*site, "none")) {
        return true;
    }
    const auto host = headers.Get("Host");
    // The pages of this server come over plain HTTP: an https page of the
    // same host name is another origin.
    const auto sameOrigin = [&host](const std::string& url) {
        return host && url.compare(0, 7, "http://") == 0 && EqualNoCase(HostOf(url), *host);
    };
    if (const auto origin = headers.Get("Origin")) {
        return !sameOrigin(*origin);
    }
    // A browser that sends no Origin still names the page in Referer.
    if (const auto referer = headers.Get("Referer")) {
        return !sameOrigin(*referer);
    }
    return false;
}

OutgoingResponsePtr Pipeline::AnswerFor(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const HttpError& httpError) {
        return Response::Error(httpError.Status(), httpError.what(), httpError.ExtraHeaders());
    } catch (const std::exception& exception) {
        return Response::Error(500, exception.what());
    } catch (...) {
        return Response::Error(500, "Unknown error");
    }
}

namespace {

// Which host a request is for must be plain before anything looks at it:
// HTTP/1.1 names it in exactly one Host field, and a target in absolute form
// names it once more. The absolute form is taken as its path; an authority in
// it that is not this instrument is refused, whatever Host says.
OutgoingResponsePtr CheckHostAndTarget(Pipeline::Head& head)
{
    std::size_t hosts = 0;
    for (const auto& [name, value] : head.headers.Fields()) {
        hosts += EqualNoCase(name, "Host") ? 1 : 0;
    }
    if (hosts > 1 || (hosts == 0 && head.version >= 11)) {
        LOG(WARNING) << "Refused a request from " << head.remoteAddress << " with " << hosts << " Host fields";
        return Response::Error(400, "Invalid request headers");
    }
    constexpr std::string_view kScheme = "http://";
    if (head.target.empty() || head.target.front() == '/' || head.target == "*") {
        return nullptr;
    }
    if (head.target.size() < kScheme.size() || !EqualNoCase(head.target.substr(0, kScheme.size()), std::string(kScheme))) {
        return Response::Error(400, "Invalid request target");
    }
    const auto end = head.target.find_first_of("/?#", kScheme.size());
    const auto authority = head.target.substr(kScheme.size(), end == std::string::npos ? std::string::npos
                                                                                         : end - kScheme.size());
    if (!NamesThisInstrument(authority)) {
        LOG(WARNING) << "Refused a request for " << authority << " from " << head.remoteAddress;
        return Response::Error(400, "Invalid request target");
    }
    head.target = end == std::string::npos ? "/" : head.target.substr(end);
    if (head.target.front() != '/') {
        head.target.insert(head.target.begin(), '/');
    }
    return nullptr;
}

}  // namespace

Pipeline::Routed Pipeline::Route(Head head) const
{
    Routed routed;
    if (auto refusal = CheckHostAndTarget(head)) {
        routed.answer = std::move(refusal);
        return routed;
    }
    const auto host = head.headers.Get("Host");
    // A Host no client sends is a malformed request, not one for another host.
    if (host && !HostName(*host)) {
        routed.answer = Response::Error(400, "Invalid request headers");
        return routed;
    }
    if (host && !NamesThisInstrument(*host)) {
        const auto line = refusals_->Note("Refused a request for another host", *host + " from " + head.remoteAddress);
        if (line) {
            LOG(WARNING) << *line;
        }
        routed.answer = Response::Error(421, "Misdirected Request");
        return routed;
    }
    const auto method = MethodFromName(head.method);
    const auto match = method ? router_.Find(*method, head.target) : std::nullopt;
    if (!match) {
        routed.answer = Response::Error(404, "Current url has no mapping");
        return routed;
    }
    const Endpoint& row = (*table_)[match->row];
    routed.row = match->row;
    if (row.crossSite == CrossSite::kRefuse && IsCrossSite(head.headers)) {
        if (const auto line = refusals_->Note("Refused a cross-site request", row.name)) {
            LOG(WARNING) << *line;
        }
        routed.answer = Response::Error(403, "Cross-site request refused");
        return routed;
    }
    auto request = std::make_shared<Request>();
    request->method = *method;
    request->target = std::move(head.target);
    const auto question = request->target.find('?');
    request->path = request->target.substr(0, question);
    request->query = match->query;
    request->tail = match->tail;
    request->pathVariables = match->pathVariables;
    request->headers = std::move(head.headers);
    request->remoteAddress = std::move(head.remoteAddress);
    if (const auto token = BearerToken(request->headers)) {
        request->session.token = *token;
    } else if (const auto socketToken = row.webSocket ? WebSocketToken(request->headers) : std::nullopt) {
        request->session.token = *socketToken;
    } else if (row.auth == Auth::kBearer && !row.body.beforeAuth) {
        routed.answer = Unauthorized();
        return routed;
    }
    routed.bodyLimit = row.body.limit;
    if (head.contentLength && *head.contentLength > routed.bodyLimit) {
        routed.answer = Response::Error(413, "Request body too large");
        return routed;
    }
    routed.request = std::move(request);
    return routed;
}

bool Pipeline::TakesUpload(const Routed& routed) const
{
    return (*table_)[routed.row].body.kind == BodyKind::kUpload;
}

std::optional<std::pair<std::string, int>> Pipeline::CreateUploadFile() const
{
    // A fresh file only this request names: no fixed name another request or
    // a planted link could take.
    std::string path = uploadDirectory_ + "upload-XXXXXX";
    const int fd = uploadDirectory_.empty() ? -1 : mkostemp(path.data(), O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        LOG(ERROR) << "Cannot create an upload file in " << uploadDirectory_ << ": " << std::strerror(errno);
        return std::nullopt;
    }
    return std::make_pair(std::move(path), fd);
}

OutgoingResponsePtr Pipeline::TakeBody(const Endpoint& row, Request& request, std::string body,
                                       std::string storedFile) const
{
    if (!storedFile.empty()) {
        request.bodyFile = std::move(storedFile);
        return nullptr;
    }
    switch (row.body.kind) {
    case BodyKind::kNone: return nullptr;
    case BodyKind::kText: request.body = std::move(body); return nullptr;
    case BodyKind::kJson:
        // Only the JSON value null (blanks after it allowed) is a missing body;
        // any other text, one that merely starts so included, is the reader's.
        if (body.compare(0, 4, "null") == 0 && body.find_first_not_of(" \t\r\n", 4) == std::string::npos) {
            return Response::Error(400, "Missing valid body parameter '" + row.body.name + "'");
        }
        if (row.body.reader) {
            try {
                request.bodyObject = row.body.reader(body);
            } catch (...) {
                return AnswerFor(std::current_exception());
            }
        }
        request.body = std::move(body);
        return nullptr;
    case BodyKind::kUpload: break;
    }
    const auto file = CreateUploadFile();
    if (!file) {
        return Response::Error(500, "Cannot store the upload");
    }
    const auto& [path, fd] = *file;
    std::size_t written = 0;
    while (written < body.size()) {
        const auto count = ::write(fd, body.data() + written, body.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    const bool ok = written == body.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(path.c_str());
        return Response::Error(500, "Cannot store the upload");
    }
    request.bodyFile = path;
    return nullptr;
}

OutgoingResponsePtr Pipeline::CheckParams(const Endpoint& row, Request& request) const
{
    for (const auto& param : row.params) {
        if (param.documentedOnly) {
            continue;
        }
        std::optional<std::string> value;
        switch (param.kind) {
        case ParamKind::kPath: {
            const auto found = request.pathVariables.find(param.name);
            if (found != request.pathVariables.end()) {
                value = found->second;
            }
            break;
        }
        case ParamKind::kQuery: value = request.QueryValue(param.name); break;
        case ParamKind::kHeader: value = request.headers.Get(param.name); break;
        }
        if (!value) {
            if (param.defaultValue) {
                request.params[param.name] = *param.defaultValue;
                continue;
            }
            if (!param.required) {
                continue;
            }
            return Response::Error(400,
                                   std::string("Missing ") + KindName(param.kind) + " parameter '" + param.name + "'");
        }
        if (!Converts(param.type, *value)) {
            return Response::Error(400, std::string("Invalid ") + KindName(param.kind) + " parameter '" + param.name +
                                            "'. Expected type is '" + TypeName(param.type) + "'");
        }
        request.params[param.name] = *value;
    }
    return nullptr;
}

void Pipeline::Handle(Routed routed, std::string body, Done done, std::string storedFile) const
{
    const Endpoint& row = (*table_)[routed.row];
    auto request = std::move(routed.request);
    if (row.body.kind != BodyKind::kUpload && !storedFile.empty()) {
        ::unlink(storedFile.c_str());
        storedFile.clear();
    }
    if (auto refusal = TakeBody(row, *request, std::move(body), std::move(storedFile))) {
        done(std::move(refusal));
        return;
    }
    // The body file goes with the request, whichever way it ends.
    Done finish = [done = std::move(done), file = request->bodyFile](OutgoingResponsePtr response) {
        if (!file.empty()) {
            ::unlink(file.c_str());
        }
        done(std::move(response));
    };
    if (row.auth == Auth::kBearer && request->session.token.empty()) {
        finish(Unauthorized());
        return;
    }
    if (auto refusal = CheckParams(row, *request)) {
        finish(std::move(refusal));
        return;
    }
    if (row.networkWork) {
        OutgoingResponsePtr response;
        try {
            response = row.networkWork(*request);
        } catch (...) {
            response = AnswerFor(std::current_exception());
        }
        finish(response ? std::move(response) : Response::Empty(500));
        return;
    }
    if (!row.work || !webSync_) {
        finish(Response::Error(500, "No work for " + row.name));
        return;
    }
    if (row.handOff.admit) {
        if (auto answer = row.handOff.admit(*request)) {
            finish(std::move(answer));
            return;
        }
    }
    const std::string name = row.handOff.name.empty() ? row.name : row.handOff.name;
    // Shares of the hand-off and of the open calls' places count by network,
    // then by address within it.
    CallSource source{HostGroup(request->remoteAddress), request->remoteAddress};
    WebSync::Place place = WebSync::Place::kOrdinary;
    if (loggedIn_->Holds(request->session.token)) {
        place = row.handOff.neverRefused ? WebSync::Place::kAlways : WebSync::Place::kKept;
    } else if (row.handOff.loginStep) {
        place = WebSync::Place::kLoginStep;
    }
    // Whether the session is logged in, noted after the work and after each
    // of its steps: the first call after a login keeps its place.
    AfterStep noteLogin = [request, loggedIn = loggedIn_](core::AppComponents* components) {
        const auto users = components->GetUserManager();
        if (users) {
            loggedIn->Watch(*users);
        }
        loggedIn->Note(request->session.token, request->session.id.value_or(0),
                       users && request->session.id && users->IsLoggedIn(*request->session.id));
    };
    auto work = [table = table_, index = routed.row, request, noteLogin](core::AppComponents* components) {
        std::shared_ptr<const kesto::TaskContext> author;
        auto response = RunChecked((*table)[index], components, *request, author);
        noteLogin(components);
        AttributeSteps(response, request->session.id, std::move(author), noteLogin);
        return response;
    };
    const bool open = row.auth == Auth::kOpen && !row.handOff.loginStep;
    auto answer = std::make_shared<Done>(std::move(finish));
    auto submit = [webSync = webSync_, work = std::move(work), name, activity = row.handOff.countsAsActivity,
                   suspends = row.handOff.suspendsInactivity, timeout = row.handOff.timeout, answer, source, place,
                   places = open ? openPlaces_ : nullptr]() mutable {
        webSync->Submit(std::move(work), name, activity, suspends, timeout,
                        [answer, places, source](OutgoingResponsePtr response, std::exception_ptr error) {
                            if (error) {
                                response = AnswerFor(error);
                            }
                            if (places) {
                                places->Leave(source);
                            }
                            (*answer)(response ? std::move(response) : Response::Empty(500));
                        },
                        {source.network, source.address, place});
    };
    if (!open) {
        submit();
        return;
    }
    auto refuse = [answer, refusals = refusals_, what = row.name + " from " + request->remoteAddress] {
        if (const auto line = refusals->Note("Refused an open call: the main loop's places and their waiting line are full",
                                             what)) {
            LOG(WARNING) << *line;
        }
        // The request was read whole: the connection stays for the next one.
        auto refusal = Response::Error(503, "Service Unavailable");
        refusal->closeConnection = false;
        (*answer)(std::move(refusal));
    };
    openPlaces_->Enter(source, std::move(submit), std::move(refuse));
}

}  // namespace korvan::web
