// The REST server: its listener, the admission of connections, its network
// threads, and its start and stop.
#include "korvan-logic/web/WebServer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "korvan-logic/web/WebSync.h"
#include "web/HostNames.h"
#include "web/WebServerNet.h"

namespace korvan::web {

namespace {

constexpr std::uint16_t kDefaultPort = 9000;

// The share of the process's descriptors that connections never take: the
// instrument's own work (its database, screens, serial line, archives, mesh)
// opens files at any time and must find them free.
constexpr rlim_t kMinReservedDescriptors = 64;

// The descriptors outside the reserve; none when there is no limit.
std::optional<rlim_t> DescriptorsOutsideReserve()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return std::nullopt;
    }
    const rlim_t reserve = std::max(kMinReservedDescriptors, limit.rlim_cur / 4);
    return limit.rlim_cur > reserve ? limit.rlim_cur - reserve : 0;
}

// True when the descriptor a connection was given lies in the reserve (the
// kernel hands out the lowest free number, so every lower one is taken), or
// the connections with those told 503 already hold every descriptor outside
// it: a connection that gives way frees a low number, which the next one
// takes, so the number alone would let the open ones grow into the reserve.
bool InDescriptorReserve(int fd, std::size_t held)
{
    const auto outside = DescriptorsOutsideReserve();
    return fd >= 0 && outside && (static_cast<rlim_t>(fd) >= *outside || held >= *outside);
}

// Connections making the least progress told to close when the process has no descriptor left
// for the next connect.
constexpr int kEvictedWhenOutOfFiles = 16;

// A client sends its request as it connects: a connection that has sent
// nothing for this long is a caller that holds its connection only to hold it.
constexpr std::chrono::seconds kDoorLook{2};

// A connection is taken from the system's queue once its client has sent
// something, or once it has sent nothing for kDoorLook (TCP_DEFER_ACCEPT): a
// client with a session sends its request as it connects, so the door reads
// who it is before it spends anything on it, however late its request comes
// after its connection and however many callers that send nothing connect
// meanwhile; those wait in the system's handshakes, holding no descriptor and
// no look, and are never taken ahead of a request that has come. The queue
// holds as many handshakes as the system allows (at most this many):
// handshakes beyond it are answered without state, and those are taken as
// soon as they complete. Connections waiting there are taken this many in a
// turn.
constexpr int kListenBacklog = 4096;
constexpr int kAcceptedPerTurn = 64;

// A network thread: whatever a connection's handler throws (the parser's
// containers do, on input they cannot hold) ends that connection, whose
// handler is gone with the unwinding, and the thread serves the others on.
void RunNetworkThread(asio::io_context& io)
{
    const auto service = kesto::OffLoopWorks::Program().Begin(kesto::OffLoopKind::kNetwork);
    for (;;) {
        try {
            io.run();
            return;
        } catch (const std::exception& error) {
            LOG(ERROR) << "A web connection failed and was closed: " << error.what();
        } catch (...) {
            LOG(ERROR) << "A web connection failed and was closed";
        }
    }
}

// A connection that finds no place at the door is looked at before it is
// refused: a caller presenting a logged-in session is let in (a caller
// without one gives way to it), any other is told so with a 503 rather than
// reset, and closed once its client has read the answer (it ends the
// connection first) or after a moment. At most this many are looked at or
// told so at once; beyond them a refused connection is closed at once.
// Near the limit of open files only newcomers at their share and callers
// whose request has not all come are looked at, fewer at once: each look
// holds a descriptor of the instrument's reserve.
constexpr int kRefusedAtTheDoor = 64;
constexpr int kLookedAtNearTheLimit = 16;
constexpr std::size_t kDoorDrainBytes = 64 * 1024;

// The session a request head presents, if it is whole in bytes, and whether
// its route is one never refused (the logout).
struct Presented {
    std::string token;
    bool neverRefused = false;
};
std::optional<Presented> PresentedToken(const Pipeline& pipeline, std::string_view bytes, std::size_t headerBytes)
{
    http::request_parser<http::empty_body> head;
    head.header_limit(static_cast<std::uint32_t>(headerBytes));
    head.eager(false);
    head.body_limit(boost::none);
    beast::error_code error;
    head.put(asio::buffer(bytes.data(), bytes.size()), error);
    if (error || !head.is_header_done()) {
        return std::nullopt;
    }
    // As the route reads it: a WebSocket's handshake names its login in its
    // offered protocols.
    const auto read = ToHead(head, {});
    auto token = pipeline.PresentedToken(read.method, read.target, read.headers);
    if (!token) {
        return std::nullopt;
    }
    return Presented{std::move(*token), pipeline.NeverRefused(read.method, read.target)};
}

// The login a refused caller's head presents when it lasts and may still be let
// in past callers without one: a login beyond its share is let in no further
// than anybody else, but for its logout, which is never refused.
std::optional<std::string> LoginLetIn(WebServer::Impl& server, std::string_view head)
{
    if (!server.pipeline) {
        return std::nullopt;
    }
    auto presented = PresentedToken(*server.pipeline, head, server.limits.headerBytes);
    if (presented && server.pipeline->IsLoggedIn(presented->token) &&
        (presented->neverRefused || server.door->LoginHasRoom(presented->token))) {
        return std::move(presented->token);
    }
    return std::nullopt;
}

// What a caller has sent so far, left in the socket: a client with a session
// sends its request as it connects, usually before it is taken from the
// system's queue. Nothing when it has sent nothing.
std::string PeekedHead(tcp::socket& socket, std::size_t headerBytes)
{
    std::string head(std::min<std::size_t>(headerBytes + 1, 16384), '\0');
    const auto got = ::recv(socket.native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return head;
}

class DoorCheck : public WebServer::Impl::DoorLook, public std::enable_shared_from_this<DoorCheck> {
public:
    // atItsShare: it was refused for holding its share of a full door (see
    // DoorPlaces::HoldsItsShare), or for having sent nothing there: once its
    // request has come it takes a place as it would have at once.
    DoorCheck(tcp::socket socket, WebServer::Impl& server, std::string peer, bool atItsShare) :
        stream_(std::move(socket)),
        server_(server),
        count_(server.refusedAtTheDoor),
        peer_(std::move(peer)),
        atItsShare_(atItsShare)
    {
        ++*count_;
    }
    ~DoorCheck() { --*count_; }
    DoorCheck(const DoorCheck&) = delete;
    DoorCheck& operator=(const DoorCheck&) = delete;

    void GiveWay() override
    {
        asio::post(stream_.get_executor(), [weak = weak_from_this()] {
            if (const auto self = weak.lock()) {
                self->look_.cancel();
                self->Close();
            }
        });
    }

    // The look has a timer of its own: the stream's time limit would close
    // the socket that the refusal is still to be written to.
    void Start()
    {
        {
            auto& looks = *server_.looks;
            const std::lock_guard<std::mutex> lock(looks.mutex);
            if (looks.oldestFirst.size() > 4 * kRefusedAtTheDoor) {
                std::erase_if(looks.oldestFirst, [](const auto& look) { return look.expired(); });
            }
            looks.oldestFirst.push_back(weak_from_this());
        }
        look_.expires_after(kDoorLook);
        look_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) {
                beast::error_code ignored;
                self->stream_.socket().cancel(ignored);
            }
        });
        ReadHead();
    }

private:
    void ReadHead()
    {
        const auto room = server_.limits.headerBytes + 1 - std::min(head_.size(), server_.limits.headerBytes);
        stream_.async_read_some(asio::buffer(scratch_.data(), std::min(room, scratch_.size())),
                                [self = shared_from_this()](beast::error_code error, std::size_t count) {
                                    if (error) {
                                        return self->Refuse();
                                    }
                                    self->head_.append(self->scratch_.data(), count);
                                    if (self->head_.find("\r\n\r\n") == std::string::npos &&
                                        self->head_.size() <= self->server_.limits.headerBytes) {
                                        return self->ReadHead();
                                    }
                                    self->Decide();
                                });
    }

    void Decide()
    {
        look_.cancel();
        if (auto token = LoginLetIn(server_, head_)) {
            return server_.AdmitSession(stream_.release_socket(), std::move(peer_), head_, std::move(*token));
        }
        // A newcomer at its share that has sent its request takes the place
        // of an equal making less progress; one that has sent nothing takes
        // nobody's.
        if (atItsShare_ && server_.TakeAnEqualsPlace(stream_.socket().native_handle(), peer_)) {
            return server_.Serve(stream_.release_socket(), std::move(peer_), head_);
        }
        Refuse();
    }

    void Refuse()
    {
        look_.cancel();
        static const std::string kAnswer = ToWire(*Response::Error(503, "Service Unavailable"), false).Text();
        stream_.expires_after(std::chrono::seconds(2));
        asio::async_write(stream_, asio::buffer(kAnswer), [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) {
                return self->Close();
            }
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
            self->Drain(0);
        });
    }

    void Drain(std::size_t drained)
    {
        if (drained > kDoorDrainBytes) {
            return Close();
        }
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), drained](beast::error_code error,
                                                                                             std::size_t count) {
            if (error) {
                return self->Close();
            }
            self->Drain(drained + count);
        });
    }

    void Close()
    {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    asio::steady_timer look_{stream_.get_executor()};
    WebServer::Impl& server_;
    std::array<char, 4096> scratch_{};
    std::string head_;
    std::shared_ptr<std::atomic<int>> count_;
    std::string peer_;
    bool atItsShare_;
};

}  // namespace

void WebServer::Impl::Accept()
{
    acceptor->async_accept(asio::make_strand(*io), [this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors and the like: try again shortly instead of
            // spinning. Connections that only wait give theirs back meanwhile,
            // so that a crowd of them does not keep the next client waiting
            // in the system's queue.
            const bool outOfFiles = error == asio::error::no_descriptors || error.value() == ENFILE;
            for (int i = 0; outOfFiles && i < kEvictedWhenOutOfFiles && door->MakeRoom({}); ++i) {
            }
            // The code alone: the failure repeats as often as clients connect.
            if (const auto line = refusals->Note("Web server accept failed", "error " + std::to_string(error.value()))) {
                LOG(WARNING) << *line;
            }
            acceptRetry->expires_after(std::chrono::milliseconds(outOfFiles ? 10 : 100));
            acceptRetry->async_wait([this](beast::error_code waitError) {
                if (!waitError) {
                    Accept();
                }
            });
            return;
        }
        Admit(std::move(socket));
        for (int i = 1; i < kAcceptedPerTurn; ++i) {
            tcp::socket next(asio::make_strand(*io));
            beast::error_code again;
            acceptor->accept(next, again);
            if (again) {
                // Nothing more waits, or a failure the next wait reports.
                break;
            }
            Admit(std::move(next));
        }
        Accept();
    });
}

void WebServer::Impl::Admit(tcp::socket socket)
{
    beast::error_code ignored;
    const auto endpoint = socket.remote_endpoint(ignored);
    std::string peer = ignored ? std::string() : endpoint.address().to_string();
    const char* refusal = nullptr;
    const bool full = connections.load() >= limits.maxConnections;
    const bool reserve =
        InDescriptorReserve(socket.native_handle(), connections.load() + static_cast<std::size_t>(refusedAtTheDoor->load()));
    // What the caller has sent, looked at only when it may not simply come in.
    std::optional<std::string> head;
    // A newcomer at its share, and one that has sent nothing (it waited out
    // the door's look in the system's queue, or the system's handshakes
    // overflowed), take no place before their request has come
    // (DoorPlaces::HoldsItsShare; the look below): a crowd that sends nothing
    // would otherwise push out places as fast as it is taken, and with them
    // the room a colleague's request needs.
    bool atItsShare = false;
    if (!peers->TryAdd(peer, 1, limits.maxConnectionsPerPeer)) {
        refusal = "the peer holds its share of the connections";
    } else if (full || reserve) {
        const CallSource source{HostGroup(peer), peer};
        head = PeekedHead(socket, limits.headerBytes);
        const bool sentNothing = head->empty();
        atItsShare = sentNothing || door->HoldsItsShare(source);
        if (atItsShare || !door->MakeRoom(source)) {
            peers->Remove(peer, 1);
            refusal = sentNothing && full ? "the server's connections are all open and the caller has sent nothing"
                      : sentNothing ? "the process is near its limit of open files and the caller has sent nothing"
                      : atItsShare  ? "the peer's network and address hold their share of the connections"
                      : full        ? "the server's connections are all open"
                                    : "the process is near its limit of open files";
        }
    }
    if (refusal) {
        // A logged-in caller whose request has come is let in before any
        // look: a crowd of newcomers at their share, each given a look, would
        // otherwise push its look out or find every look taken. Its request
        // has come unless its connection sent nothing for the door's look
        // (see kListenBacklog) or the system's handshakes overflowed. So is a
        // newcomer at its share whose request has come: it takes an equal's
        // place now, as its look would once it had read the request.
        if (!head) {
            head = PeekedHead(socket, limits.headerBytes);
        }
        if (auto token = LoginLetIn(*this, *head)) {
            return AdmitSession(std::move(socket), std::move(peer), {}, std::move(*token));
        }
        if (atItsShare && head->find("\r\n\r\n") != std::string::npos &&
            TakeAnEqualsPlace(socket.native_handle(), peer)) {
            return Serve(std::move(socket), std::move(peer), {});
        }
        // A peer that keeps trying is told once a minute, not once a try.
        if (const auto line = refusals->Note(std::string("Web server refuses a connection: ") + refusal, peer)) {
            LOG(WARNING) << *line;
        }
        // Near the limit of open files the descriptor is given back at once
        // when the whole request has come and nothing above let it in; one
        // whose request has not all come is looked at (a client may send a
        // logged-in request in parts, and is known once its head is whole).
        // When every look is taken the oldest gives way: callers that send
        // nothing hold a look for its whole time, and a client with a session
        // sends its head as it connects, so it is looked at before a crowd of
        // newcomers could push it out.
        const bool requestCame = head->find("\r\n\r\n") != std::string::npos;
        const int looks = refusedAtTheDoor->load();
        const int most = reserve ? kLookedAtNearTheLimit : kRefusedAtTheDoor;
        if ((reserve && !atItsShare && requestCame) ||
            (looks >= most && (looks >= 2 * most || !OldestLookGivesWay()))) {
            socket.close(ignored);
            return;
        }
        std::make_shared<DoorCheck>(std::move(socket), *this, std::move(peer), atItsShare)->Start();
        return;
    }
    Serve(std::move(socket), std::move(peer), {});
}

bool WebServer::Impl::OldestLookGivesWay()
{
    std::shared_ptr<DoorLook> oldest;
    {
        const std::lock_guard<std::mutex> lock(looks->mutex);
        while (!oldest && !looks->oldestFirst.empty()) {
            oldest = looks->oldestFirst.front().lock();
            looks->oldestFirst.pop_front();
        }
    }
    if (!oldest) {
        return false;
    }
    oldest->GiveWay();
    return true;
}

bool WebServer::Impl::TakeAnEqualsPlace(int socket, const std::string& peer)
{
    if (!peers->TryAdd(peer, 1, limits.maxConnectionsPerPeer)) {
        return false;
    }
    const auto held = connections.load();
    if ((held < limits.maxConnections &&
         !InDescriptorReserve(socket, held + static_cast<std::size_t>(refusedAtTheDoor->load()))) ||
        door->MakeRoom({HostGroup(peer), peer})) {
        return true;
    }
    peers->Remove(peer, 1);
    return false;
}

void WebServer::Impl::AdmitSession(tcp::socket socket, std::string peer, const std::string& head, std::string login)
{
    // Whatever the shares: a caller without a session gives way.
    door->MakeRoomForSession();
    peers->TryAdd(peer, 1, std::numeric_limits<std::uint64_t>::max());
    Serve(std::move(socket), std::move(peer), head, std::move(login));
}

void WebServer::Impl::Serve(tcp::socket socket, std::string peer, const std::string& head, std::string login)
{
    // Answers go out as they are written: each is one request's whole reply,
    // and holding a short tail back for an acknowledgement only delays the
    // client.
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    StartConnection(std::move(socket), *this, std::move(peer), head, std::move(login));
}

WebServer::WebServer(const settings::configuration::WebServer* section, std::shared_ptr<WebSync> webSync) :
    impl_(std::make_unique<Impl>())
{
    impl_->section = section;
    impl_->webSync = std::move(webSync);
    LOG(TRACE) << "Construct...";
}

WebServer::~WebServer()
{
    Stop();
}

void WebServer::SetMeshComponents(std::shared_ptr<kesto::mesh::Store> store,
                                  std::shared_ptr<kesto::mesh::DiscoveryReceiver> discoveryReceiver,
                                  std::shared_ptr<kesto::mesh::MeshAuth> auth)
{
    impl_->meshStore = std::move(store);
    impl_->discoveryReceiver = std::move(discoveryReceiver);
    impl_->meshAuth = std::move(auth);
}

void WebServer::AddEndpoints(EndpointList rows)
{
    for (auto& row : rows) {
        impl_->extraRows.push_back(std::move(row));
    }
}

unsigned DefaultNetworkThreads()
{
    return 2;
}

void WebServer::SetLimits(const Limits& limits)
{
    impl_->limits = limits;
}

void WebServer::Start(std::shared_ptr<IFileLocator> locator)
{
    if (impl_->started) {
        return;
    }
    const std::uint16_t port = impl_->section != nullptr ? impl_->section->GetRestApiPort() : kDefaultPort;

    // The table: rows added by tests first, then every group in routing order.
    auto holder = std::make_shared<std::shared_ptr<const EndpointList>>();
    RouteContext context;
    context.locator = locator;
    context.meshStore = impl_->meshStore;
    context.discoveryReceiver = impl_->discoveryReceiver;
    context.meshAuth = impl_->meshAuth;
    context.table = [weak = std::weak_ptr(holder)]() -> const EndpointList& {
        static const EndpointList kEmpty;
        const auto table = weak.lock();
        return table && *table ? **table : kEmpty;
    };
    auto table = std::make_shared<EndpointList>(impl_->extraRows);
    for (auto& row : AllEndpoints(context)) {
        table->push_back(std::move(row));
    }
    for (const auto& row : *table) {
        if (static_cast<bool>(row.work) == static_cast<bool>(row.networkWork)) {
            LOG(ERROR) << "Route " << row.name << " needs exactly one of a work and a network work";
        }
    }
    *holder = table;
    impl_->tableHolder = holder;
    impl_->table = table;

    std::string uploads;
    if (locator) {
        uploads = locator->GetTemporaryPath("web-uploads").value_or("");
    }
    auto io = std::make_unique<asio::io_context>(static_cast<int>(impl_->limits.threads));
    auto acceptor = std::make_unique<tcp::acceptor>(*io);
    beast::error_code error;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), port);
    acceptor->open(endpoint.protocol(), error);
    if (!error) {
        acceptor->set_option(asio::socket_base::reuse_address(true), error);
    }
    if (!error) {
        acceptor->bind(endpoint, error);
    }
    if (!error) {
        acceptor->listen(kListenBacklog, error);
    }
    if (!error) {
        // The turn's further takes must not wait.
        acceptor->non_blocking(true, error);
    }
    if (error) {
        throw std::runtime_error("Couldn't bind to port " + std::to_string(port) + ": " + error.message());
    }
    const int deferred = static_cast<int>(kDoorLook.count());
    if (::setsockopt(acceptor->native_handle(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferred, sizeof deferred) != 0) {
        LOG(WARNING) << "Web server takes connections before their requests come: error " << errno;
    }
    impl_->port = acceptor->local_endpoint().port();
    SetConfiguredOwnNames(impl_->section != nullptr ? impl_->section->GetExtraHostNames() : std::vector<std::string>{});
    impl_->pipeline = std::make_shared<Pipeline>(impl_->table, impl_->webSync, uploads);
    // One login keeps as many places against callers without one as one
    // address may hold: enough for a browser and the client. The logins
    // together keep half of the memory budget, so that whatever they read
    // leaves the rest to others.
    impl_->door->SetLogins(
        [pipeline = std::weak_ptr(impl_->pipeline)](const std::string& token) {
            const auto held = pipeline.lock();
            return held && held->IsLoggedIn(token);
        },
        impl_->limits.maxConnectionsPerPeer, impl_->limits.answerMemoryBytes / 2);
    impl_->liveness = std::make_shared<Liveness>();
    impl_->io = std::move(io);
    impl_->acceptor = std::move(acceptor);
    impl_->acceptRetry = std::make_unique<asio::steady_timer>(*impl_->io);
    impl_->Accept();
    for (unsigned i = 0; i < std::max(1u, impl_->limits.threads); ++i) {
        impl_->threads.emplace_back([io = impl_->io.get()] { RunNetworkThread(*io); });
    }
    impl_->started = true;
    LOG(INFO) << "Web server created on port " << impl_->port;
}

void WebServer::Stop()
{
    if (!impl_->started) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(impl_->liveness->mutex);
        impl_->liveness->alive = false;
    }
    // Answers already taken are handed over first: no more can start now, and
    // each takes no longer than a send that does not wait.
    while (impl_->liveness->handing.load() != 0) {
        std::this_thread::yield();
    }
    asio::post(*impl_->io, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor->close(ignored);
    });
    impl_->io->stop();
    for (auto& thread : impl_->threads) {
        thread.join();
    }
    impl_->threads.clear();
    // Connections waiting for a work go now; a late answer finds none.
    std::unordered_map<const void*, std::shared_ptr<void>> awaiting;
    {
        const std::lock_guard<std::mutex> lock(impl_->liveness->mutex);
        awaiting.swap(impl_->liveness->awaiting);
    }
    awaiting.clear();
    // Destroying the context destroys the pending operations, and with them
    // every connection and its socket.
    impl_->acceptRetry.reset();
    impl_->acceptor.reset();
    impl_->io.reset();
    impl_->pipeline.reset();
    impl_->started = false;
    LOG(INFO) << "Web server stopped";
}

bool WebServer::IsStarted() const
{
    return impl_->started;
}

std::uint16_t WebServer::GetPort() const
{
    return impl_->port;
}

std::shared_ptr<WebSync> WebServer::GetWebSync() const
{
    return impl_->webSync;
}

const EndpointList& WebServer::GetEndpoints() const
{
    return *impl_->table;
}

std::size_t WebServer::GetConnectionCount() const
{
    return impl_->connections.load();
}

namespace {

void AnswerRawRequestsUnguarded(const Pipeline& pipeline, std::string_view bytes, std::size_t& answered)
{
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes.data(), bytes.size())));
    while (buffer.size() > 0) {
        http::request_parser<http::empty_body> head;
        head.header_limit(static_cast<std::uint32_t>(WebServer::Limits{}.headerBytes));
        head.eager(false);
        head.body_limit(boost::none);
        beast::error_code error;
        buffer.consume(head.put(buffer.data(), error));
        if (error || !head.is_header_done()) {
            return;
        }
        auto routed = pipeline.Route(ToHead(head, "127.0.0.1"));
        ++answered;
        if (routed.answer) {
            return;
        }
        http::request_parser<http::string_body> body(std::move(head));
        body.body_limit(routed.bodyLimit);
        while (!body.is_done()) {
            const auto used = body.put(buffer.data(), error);
            buffer.consume(used);
            if (error == http::error::need_more || (!error && used == 0)) {
                body.put_eof(error);
            }
            if (error) {
                return;
            }
        }
        OutgoingResponsePtr response;
        pipeline.Handle(std::move(routed), std::move(body.get().body()),
                        [&response](OutgoingResponsePtr answer) { response = std::move(answer); });
        if (!response || response->closeConnection) {
            return;
        }
        (void)ToWire(*response, true);
    }
}

}  // namespace

std::size_t AnswerRawRequests(const EndpointList& table, std::string_view bytes)
{
    const Pipeline pipeline(std::make_shared<const EndpointList>(table), nullptr, "");
    std::size_t answered = 0;
    // As on a connection, what the parser throws ends the requests.
    try {
        AnswerRawRequestsUnguarded(pipeline, bytes, answered);
    } catch (const std::exception&) {
    }
    return answered;
}

}  // namespace korvan::web
