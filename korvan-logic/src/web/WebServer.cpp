// The only translation unit of the REST server that sees the HTTP library.
#include "korvan-logic/web/WebServer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kesto-utils/Log.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "korvan-logic/web/WebSync.h"
#include "web/Pipeline.h"

namespace korvan::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr const char* kServerName = "oatpp/1.2.0";
constexpr std::uint16_t kDefaultPort = 9000;
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;

const char* WireReasonPhrase(int status)
{
    if (const char* phrase = ReasonPhrase(status)) {
        return phrase;
    }
    return http::obsolete_reason(static_cast<http::status>(status)).data();
}

// The answer's body moves into the wire message: a page of the audit trail is
// not copied once more on its way out.
http::response<http::string_body> ToWire(Response& response, bool keepAlive)
{
    http::response<http::string_body> wire;
    wire.version(11);
    wire.result(static_cast<unsigned>(response.status));
    wire.reason(WireReasonPhrase(response.status));
    // Errors of the HTTP layer go out bare and end the connection.
    if (!response.closeConnection) {
        wire.set(http::field::server, kServerName);
        wire.set(http::field::connection, keepAlive ? "keep-alive" : "close");
    }
    if (response.contentType) {
        wire.set(http::field::content_type, *response.contentType);
    }
    for (const auto& [name, value] : response.headers) {
        wire.insert(name, value);
    }
    wire.body() = std::move(response.body);
    wire.prepare_payload();
    return wire;
}

Pipeline::Head ToHead(const http::request_parser<http::empty_body>& parser, std::string remoteAddress)
{
    const auto& message = parser.get();
    Pipeline::Head head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    for (const auto& field : message) {
        head.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    if (const auto length = parser.content_length()) {
        head.contentLength = *length;
    }
    head.chunked = parser.chunked();
    head.remoteAddress = std::move(remoteAddress);
    return head;
}

// Lets answers that arrive from the main loop or the watchdog reach a
// connection only while the server's network side exists.
// Connections waiting for a work's answer are kept here (nothing else holds
// them meanwhile) and released with the server.
struct Liveness {
    std::mutex mutex;
    bool alive = true;
    std::unordered_map<const void*, std::shared_ptr<void>> awaiting;
};

}  // namespace

struct WebServer::Impl {
    const settings::configuration::WebServer* section = nullptr;
    std::shared_ptr<WebSync> webSync;
    std::shared_ptr<kesto::mesh::Store> meshStore;
    std::shared_ptr<kesto::mesh::DiscoveryReceiver> discoveryReceiver;
    std::shared_ptr<kesto::mesh::MeshAuth> meshAuth;
    EndpointList extraRows;
    Limits limits;

    std::shared_ptr<const EndpointList> table = std::make_shared<const EndpointList>();
    // What RouteContext::table reads while the server runs (rows hold it weakly).
    std::shared_ptr<std::shared_ptr<const EndpointList>> tableHolder;
    std::shared_ptr<Pipeline> pipeline;
    std::shared_ptr<Liveness> liveness;
    std::unique_ptr<asio::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<asio::steady_timer> acceptRetry;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> connections{0};
    std::uint16_t port = 0;
    bool started = false;

    void Accept();
};

namespace {

// One accepted WebSocket: one read at a time, one outgoing queue with one
// write at a time, all on the connection's strand (control frames such as the
// answer to a ping are interleaved by the library between whole frames). Every
// failure ends the socket and is told to the channel once; nothing is thrown.
class WebSocketSession : public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(beast::tcp_stream stream, std::shared_ptr<WebSocketChannel> channel, std::string peer) :
        socket_(std::move(stream)), channel_(std::move(channel)), peer_(std::move(peer))
    {
    }
    ~WebSocketSession() { Finish("server stopped"); }
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    void Accept(http::request<http::string_body> request)
    {
        beast::get_lowest_layer(socket_).expires_never();
        socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        const std::string subprotocol = channel_->Subprotocol();
        const bool offered = !subprotocol.empty() && Offers(request, subprotocol);
        socket_.set_option(websocket::stream_base::decorator([subprotocol, offered](websocket::response_type& answer) {
            answer.set(http::field::server, kServerName);
            if (offered) {
                answer.set(http::field::sec_websocket_protocol, subprotocol);
            }
        }));
        socket_.read_message_max(channel_->MaxMessageBytes());
        // The library answers pings itself, between whole frames of the writer.
        socket_.control_callback([](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::ping) {
                LOG(DEBUG) << "Received Ping";
            } else if (kind == websocket::frame_type::pong) {
                LOG(DEBUG) << "Received Pong";
            }
        });
        socket_.async_accept(request, beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
    }

private:
    static bool Offers(const http::request<http::string_body>& request, const std::string& subprotocol)
    {
        const auto offered = request[http::field::sec_websocket_protocol];
        std::size_t start = 0;
        while (start <= offered.size()) {
            auto end = offered.find(',', start);
            if (end == beast::string_view::npos) {
                end = offered.size();
            }
            auto item = offered.substr(start, end - start);
            while (!item.empty() && item.front() == ' ') {
                item.remove_prefix(1);
            }
            while (!item.empty() && item.back() == ' ') {
                item.remove_suffix(1);
            }
            if (item == subprotocol) {
                return true;
            }
            start = end + 1;
        }
        return false;
    }

    void OnAccept(beast::error_code error)
    {
        if (error) {
            LOG(WARNING) << "WebSocket handshake with " << peer_ << " failed: " << error.message();
            return Finish(error.message());
        }
        LOG(INFO) << "WebSocket opened by " << peer_;
        const std::weak_ptr<WebSocketSession> weak = shared_from_this();
        auto executor = socket_.get_executor();
        channel_->OnOpened(
            [weak, executor](std::string text) {
                asio::post(executor, [weak, text = std::move(text)]() mutable {
                    if (const auto self = weak.lock()) {
                        self->Queue(std::move(text));
                    }
                });
            },
            [weak, executor] {
                asio::post(executor, [weak] {
                    if (const auto self = weak.lock()) {
                        self->CloseNormally();
                    }
                });
            });
        Read();
    }

    void Read()
    {
        socket_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        if (error) {
            if (error == websocket::error::message_too_big) {
                LOG(ERROR) << "WebSocket message of " << peer_ << " over " << channel_->MaxMessageBytes()
                           << " bytes: closed";
            }
            return Finish(error.message());
        }
        channel_->OnMessage(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        Read();
    }

    void Queue(std::string text)
    {
        if (finished_ || closing_) {
            return;
        }
        outgoing_.push_back(std::move(text));
        if (!writing_) {
            WriteNext();
        }
    }

    void WriteNext()
    {
        writing_ = true;
        socket_.text(true);
        socket_.async_write(asio::buffer(outgoing_.front()),
                            beast::bind_front_handler(&WebSocketSession::OnWrite, shared_from_this()));
    }

    void OnWrite(beast::error_code error, std::size_t)
    {
        writing_ = false;
        if (error) {
            LOG(ERROR) << "Sending to the WebSocket of " << peer_ << " failed: " << error.message();
            outgoing_.clear();
            beast::error_code ignored;
            beast::get_lowest_layer(socket_).socket().close(ignored);
            return Finish(error.message());
        }
        outgoing_.pop_front();
        if (!outgoing_.empty()) {
            WriteNext();
        } else if (closing_) {
            CloseNormally();
        }
    }

    void CloseNormally()
    {
        if (finished_) {
            return;
        }
        closing_ = true;
        if (writing_ || closeSent_) {
            return;
        }
        closeSent_ = true;
        socket_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
    }

    void Finish(const std::string& reason)
    {
        if (finished_) {
            return;
        }
        finished_ = true;
        channel_->OnClosed(reason);
    }

    websocket::stream<beast::tcp_stream> socket_;
    beast::flat_buffer buffer_;
    std::shared_ptr<WebSocketChannel> channel_;
    std::string peer_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool closing_ = false;
    bool closeSent_ = false;
    bool finished_ = false;
};

// Pieces of an answer SendNow hands the socket at once; what does not fit
// follows from a network thread. No answer of this server has nearly as many.
constexpr std::size_t kSendNowParts = 64;
// The largest answer body sent from the thread that has it; larger ones cost
// that thread the copy into the socket.
constexpr std::size_t kSendNowBytes = 16 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(tcp::socket socket, WebServer::Impl& server) :
        stream_(std::move(socket)),
        pipeline_(server.pipeline),
        liveness_(server.liveness),
        counter_(server.connections),
        limits_(server.limits)
    {
        ++counter_;
        beast::error_code ignored;
        const auto endpoint = stream_.socket().remote_endpoint(ignored);
        remoteAddress_ = ignored ? std::string() : endpoint.address().to_string();
    }
    ~Connection() { --counter_; }

    void Start() { ReadHead(); }

private:
    void ReadHead()
    {
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        head_->eager(false);
        // The route decides the body limit, once the head is read.
        head_->body_limit(boost::none);
        stream_.expires_after(limits_.idleTime);
        http::async_read_header(stream_, buffer_, *head_,
                                beast::bind_front_handler(&Connection::OnHead, shared_from_this()));
    }

    void OnHead(beast::error_code error, std::size_t)
    {
        if (error == http::error::header_limit) {
            // An oversized head is dropped without an answer.
            return Close();
        }
        if (error) {
            if (error != http::error::end_of_stream && error != beast::error::timeout &&
                error != asio::error::operation_aborted && error != asio::error::connection_reset &&
                error != asio::error::eof) {
                return Send(Response::Error(400, "Invalid request headers"));
            }
            return Close();
        }
        keepAlive_ = head_->get().keep_alive();
        auto routed = pipeline_->Route(ToHead(*head_, remoteAddress_));
        if (routed.answer) {
            return Send(std::move(routed.answer));
        }
        routed_ = std::move(routed);
        const auto expect = head_->get()[http::field::expect];
        body_.emplace(std::move(*head_));
        head_.reset();
        body_->body_limit(routed_->bodyLimit);
        if (beast::iequals(expect, "100-continue") && !body_->is_done()) {
            auto self = shared_from_this();
            auto proceed = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
            http::async_write(stream_, *proceed, [self, proceed](beast::error_code writeError, std::size_t) {
                if (writeError) {
                    return self->Close();
                }
                self->ReadBody();
            });
            return;
        }
        ReadBody();
    }

    void ReadBody()
    {
        http::async_read(stream_, buffer_, *body_, beast::bind_front_handler(&Connection::OnBody, shared_from_this()));
    }

    void OnBody(beast::error_code error, std::size_t)
    {
        if (error == http::error::body_limit) {
            return Send(Response::Error(413, "Request body too large"));
        }
        if (error) {
            return Close();
        }
        // The work may take its time: no idle limit while it runs.
        stream_.expires_never();
        auto message = body_->release();
        std::string body = std::move(message.body());
        message.body().clear();
        // Kept for a WebSocket handshake, which needs the request's head.
        request_ = std::move(message);
        body_.reset();
        auto routed = std::move(*routed_);
        routed_.reset();
        {
            const std::lock_guard<std::mutex> lock(liveness_->mutex);
            liveness_->awaiting[this] = shared_from_this();
        }
        pipeline_->Handle(std::move(routed), std::move(body),
                          [key = static_cast<const void*>(this), liveness = liveness_](OutgoingResponsePtr response) {
                              std::unique_lock<std::mutex> lock(liveness->mutex);
                              const auto found = liveness->awaiting.find(key);
                              if (!liveness->alive || found == liveness->awaiting.end()) {
                                  lock.unlock();
                                  if (response && response->webSocket) {
                                      response->webSocket->OnClosed("connection gone");
                                  }
                                  return;
                              }
                              const auto self = std::static_pointer_cast<Connection>(found->second);
                              liveness->awaiting.erase(found);
                              // A single light answer leaves at once from the loop; while other
                              // answers are due, or for a large one, the loop hands the sending
                              // to the network threads and goes on.
                              if (response && !response->webSocket && liveness->awaiting.empty() &&
                                  response->body.size() <= kSendNowBytes) {
                                  return self->SendNow(std::move(response));
                              }
                              asio::post(self->stream_.get_executor(),
                                         [self, response = std::move(response)]() mutable {
                                             self->Send(std::move(response));
                                         });
                          });
    }

    void Send(OutgoingResponsePtr response)
    {
        if (!response) {
            response = Response::Empty(500);
        }
        if (response->status == 101 && response->webSocket && request_) {
            auto session = std::make_shared<WebSocketSession>(std::move(stream_), std::move(response->webSocket),
                                                              remoteAddress_);
            session->Accept(std::move(*request_));
            return;
        }
        if (response->webSocket) {
            // Not upgraded after all: the channel learns that no socket comes.
            response->webSocket->OnClosed("not upgraded");
            response->webSocket.reset();
        }
        const bool close = response->closeConnection || !keepAlive_;
        auto wire = std::make_shared<http::response<http::string_body>>(ToWire(*response, !close));
        stream_.expires_after(limits_.idleTime);
        auto self = shared_from_this();
        http::async_write(stream_, *wire, [self, wire, close](beast::error_code error, std::size_t) {
            if (error) {
                return self->Close();
            }
            self->Answered(close);
        });
    }

    // Sends the answer from the thread that has it, mostly the main loop: what
    // the socket takes at once, without waiting, goes right there, and the rest
    // and all that follows on this connection on its strand. That saves the
    // answer a wait for a network thread. Runs under the liveness lock while
    // the connection has no operation pending: nothing else uses the socket.
    // Head and body leave in one call: a head sent alone would put the body
    // behind a network thread's wake-up, and on a kept connection behind the
    // client's delayed acknowledgement.
    void SendNow(OutgoingResponsePtr response)
    {
        const bool close = response->closeConnection || !keepAlive_;
        auto out = std::make_shared<Outgoing>(ToWire(*response, !close));
        beast::error_code error;
        std::size_t sent = 0;
        out->serializer.next(error, [this, &sent](beast::error_code& failure, const auto& buffers) {
            // A status line, a piece per header field, the blank line and the body.
            std::array<iovec, kSendNowParts> parts{};
            std::size_t count = 0;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                if (count == parts.size()) {
                    break;
                }
                parts[count++] = {const_cast<void*>(buffer.data()), buffer.size()};
            }
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = count;
            const auto written = ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (written > 0) {
                sent = static_cast<std::size_t>(written);
            } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                failure = beast::error_code(errno, boost::system::system_category());
            }
        });
        if (sent > 0) {
            out->serializer.consume(sent);
        }
        asio::post(stream_.get_executor(), [self = shared_from_this(), out, close, failed = error.failed()] {
            if (failed) {
                return self->Close();
            }
            self->stream_.expires_after(self->limits_.idleTime);
            if (out->serializer.is_done()) {
                return self->Answered(close);
            }
            http::async_write(self->stream_, out->serializer, [self, out, close](beast::error_code writeError, std::size_t) {
                if (writeError) {
                    return self->Close();
                }
                self->Answered(close);
            });
        });
    }

    void Answered(bool close)
    {
        if (close) {
            return Linger();
        }
        ReadHead();
    }

    struct Outgoing {
        explicit Outgoing(http::response<http::string_body> message) : wire(std::move(message)), serializer(wire) {}
        http::response<http::string_body> wire;
        http::response_serializer<http::string_body> serializer;
    };

    // After a last answer: stop sending, then read and drop what the client is
    // still sending for a moment, so that closing does not reset the
    // connection before the client has read the answer.
    void Linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        DrainSome(0);
    }

    void DrainSome(std::size_t drained)
    {
        if (drained > kMaxDrainBytes) {
            return Close();
        }
        auto scratch = std::make_shared<std::array<char, 16384>>();
        stream_.async_read_some(asio::buffer(*scratch),
                                [self = shared_from_this(), scratch, drained](beast::error_code error, std::size_t n) {
                                    if (error) {
                                        return self->Close();
                                    }
                                    self->DrainSome(drained + n);
                                });
    }

    void Close()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request<http::string_body>> request_;
    std::optional<Pipeline::Routed> routed_;
    std::shared_ptr<Pipeline> pipeline_;
    std::shared_ptr<Liveness> liveness_;
    std::atomic<std::size_t>& counter_;
    WebServer::Limits limits_;
    std::string remoteAddress_;
    bool keepAlive_ = true;
};

}  // namespace

void WebServer::Impl::Accept()
{
    acceptor->async_accept(asio::make_strand(*io), [this](beast::error_code error, tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor->is_open()) {
            return;
        }
        if (error) {
            // Out of descriptors and the like: try again shortly instead of spinning.
            LOG(WARNING) << "Web server accept failed: " << error.message();
            acceptRetry->expires_after(std::chrono::milliseconds(100));
            acceptRetry->async_wait([this](beast::error_code waitError) {
                if (!waitError) {
                    Accept();
                }
            });
            return;
        }
        if (connections.load() >= limits.maxConnections) {
            LOG(WARNING) << "Web server refuses a connection: " << limits.maxConnections << " are open";
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            // Answers go out as they are written: each is one request's whole
            // reply, and holding a short tail back for an acknowledgement only
            // delays the client.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<Connection>(std::move(socket), *this)->Start();
        }
        Accept();
    });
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
        acceptor->listen(asio::socket_base::max_listen_connections, error);
    }
    if (error) {
        throw std::runtime_error("Couldn't bind to port " + std::to_string(port) + ": " + error.message());
    }
    impl_->port = acceptor->local_endpoint().port();
    impl_->pipeline = std::make_shared<Pipeline>(impl_->table, impl_->webSync, uploads);
    impl_->liveness = std::make_shared<Liveness>();
    impl_->io = std::move(io);
    impl_->acceptor = std::move(acceptor);
    impl_->acceptRetry = std::make_unique<asio::steady_timer>(*impl_->io);
    impl_->Accept();
    for (unsigned i = 0; i < std::max(1u, impl_->limits.threads); ++i) {
        impl_->threads.emplace_back([io = impl_->io.get()] { io->run(); });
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

std::size_t AnswerRawRequests(const EndpointList& table, std::string_view bytes)
{
    const Pipeline pipeline(std::make_shared<const EndpointList>(table), nullptr, "");
    std::size_t answered = 0;
    beast::flat_buffer buffer;
    buffer.commit(asio::buffer_copy(buffer.prepare(bytes.size()), asio::buffer(bytes.data(), bytes.size())));
    while (buffer.size() > 0) {
        http::request_parser<http::empty_body> head;
        head.header_limit(4096);
        head.eager(false);
        head.body_limit(boost::none);
        beast::error_code error;
        buffer.consume(head.put(buffer.data(), error));
        if (error || !head.is_header_done()) {
            return answered;
        }
        auto routed = pipeline.Route(ToHead(head, "127.0.0.1"));
        ++answered;
        if (routed.answer) {
            return answered;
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
                return answered;
            }
        }
        OutgoingResponsePtr response;
        pipeline.Handle(std::move(routed), std::move(body.get().body()),
                        [&response](OutgoingResponsePtr answer) { response = std::move(answer); });
        if (!response || response->closeConnection) {
            return answered;
        }
        (void)ToWire(*response, true);
    }
    return answered;
}

}  // namespace korvan::web
