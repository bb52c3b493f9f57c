// The only translation unit of the REST server that sees the HTTP library.
#include "korvan-logic/web/WebServer.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "kesto-utils/Log.h"
#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/IFileLocator.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "korvan-logic/web/WebSync.h"
#include "web/HostNames.h"
#include "web/HostShares.h"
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
// What a connection's read buffer may hold beyond the head limit: bodies pass
// through it into their parser, so only a chunk line or a chunked body's
// trailer has to fit whole. A trailer that does not fit ends the connection.
constexpr std::size_t kReadSlackBytes = 16 * 1024;
// A request body must keep coming at this rate on average once it has had
// the grace period; below it the connection is closed. Far below any link the
// instrument serves, and a 32 MiB upload may still take half an hour.
constexpr std::uint64_t kMinBodyBytesPerSecond = 16 * 1024;
// An answer may take as long as the client keeps taking it: each piece may
// wait up to the idle time, and once the answer has had the idle time it
// must have averaged this rate, so that a store crosses a slow link shared by
// several fetches, and a client that takes a byte now and then holds its
// connection and its share of the budget not for long.
constexpr std::uint64_t kMinAnswerBytesPerSecond = 512;
// What request bodies and answers in flight may hold together. An answer up to
// kLargeAnswerBytes always goes: the few bytes of a state change are never
// turned into a refusal after the change was made.
constexpr std::size_t kInFlightBudgetBytes = 64 * 1024 * 1024;
constexpr std::size_t kLargeAnswerBytes = 1024 * 1024;
// An answer counts for at most this much of the budget, however large: one
// whole trail that its client does not read leaves the rest to everybody
// else, and a second such answer waits for it.
constexpr std::size_t kMostChargedPerAnswer = kInFlightBudgetBytes / 2;
// What upload bodies in flight may hold on disk together (each counted at
// its announced size, or its route's limit), and the share of it for routes
// anyone may call: clients that stall halfway cannot fill the medium.
constexpr std::uint64_t kUploadDiskBudgetBytes = 256ULL * 1024 * 1024;
constexpr std::uint64_t kOpenUploadDiskBudgetBytes = 64ULL * 1024 * 1024;
// One host's part of the open routes' share: room for the largest signed file.
constexpr std::uint64_t kOpenUploadHostShareBytes = kOpenUploadDiskBudgetBytes / 2;
// An upload to an open route must come whole within the grace period plus
// its announced size at this rate (2 Mbit/s, which any LAN and a weak Wi-Fi
// link give): a client that trickles just above the lowest rate cannot hold
// the open routes' share for half an hour.
constexpr std::uint64_t kOpenUploadBytesPerSecond = 256 * 1024;
constexpr const char* kLateUpload = "Web server closes an open upload that did not come in the time its size allows";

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
    head.version = message.version();
    return head;
}

// The share of the process's descriptors that connections never take: the
// instrument's own work (its database, screens, serial line, archives, mesh)
// opens files at any time and must find them free.
constexpr rlim_t kMinReservedDescriptors = 64;

// True when the descriptor a connection was given lies in the reserve. The
// kernel hands out the lowest free number, so every lower one is taken.
bool InDescriptorReserve(int fd)
{
    rlimit limit{};
    if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return false;
    }
    const rlim_t reserve = std::max(kMinReservedDescriptors, limit.rlim_cur / 4);
    return static_cast<rlim_t>(fd) + reserve >= limit.rlim_cur;
}

// Waiting connections told to close when the process has no descriptor left
// for the next connect.
constexpr int kEvictedWhenOutOfFiles = 16;

// Connections waiting for a request head (a new one, or a kept one between
// requests) or for more of a body, with the time each began to wait (for a
// body: when its last bytes came). When every slot is taken, the one that has
// waited longest gives way to a new connection: a host that opens connections
// only to hold them, from however many addresses, with or without announcing
// a body, cannot keep other clients out, and a client that sends its request
// at once is never the one that waited longest.
class WaitingConnections {
public:
    using Evict = std::function<void()>;

    // holdsBudget: the connection holds room of the in-flight budget (a body
    // being read) that its end gives back.
    void Waiting(const void* connection, Evict evict, bool holdsBudget = false)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_[connection] = {std::chrono::steady_clock::now(), std::move(evict), holdsBudget};
    }

    // The connection's body brought bytes: it waits afresh from now.
    void Progress(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (const auto found = waiting_.find(connection); found != waiting_.end()) {
            found->second.since = std::chrono::steady_clock::now();
        }
    }

    void Busy(const void* connection)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        waiting_.erase(connection);
    }

    // True when a waiting connection was told to close; budgetOnly: only one
    // that holds room of the in-flight budget.
    bool EvictLongestWaiting(bool budgetOnly = false)
    {
        Evict evict;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            auto longest = waiting_.end();
            for (auto entry = waiting_.begin(); entry != waiting_.end(); ++entry) {
                if ((!budgetOnly || entry->second.holdsBudget) &&
                    (longest == waiting_.end() || entry->second.since < longest->second.since)) {
                    longest = entry;
                }
            }
            if (longest == waiting_.end()) {
                return false;
            }
            evict = std::move(longest->second.evict);
            waiting_.erase(longest);
        }
        evict();
        return true;
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point since;
        Evict evict;
        bool holdsBudget = false;
    };
    std::mutex mutex_;
    std::unordered_map<const void*, Entry> waiting_;
};

// A network thread: whatever a connection's handler throws (the parser's
// containers do, on input they cannot hold) ends that connection, whose
// handler is gone with the unwinding, and the thread serves the others on.
void RunNetworkThread(asio::io_context& io)
{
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

// Lets answers that arrive from the main loop or the watchdog reach a
// connection only while the server's network side exists.
// Connections waiting for a work's answer are kept here (nothing else holds
// them meanwhile) and released with the server.
struct Liveness {
    std::mutex mutex;
    bool alive = true;
    std::unordered_map<const void*, std::shared_ptr<void>> awaiting;
    // Answers taken from awaiting while alive and still being handed to their
    // connections outside the lock (a send from the loop, a post to a
    // network thread): the server's network side is not torn down under
    // them. Only counted up under the lock while alive.
    std::atomic<int> handing{0};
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
    std::shared_ptr<HostShares> peers = std::make_shared<HostShares>();
    // Room of open routes' uploads each host holds.
    std::shared_ptr<HostShares> openUploadHosts = std::make_shared<HostShares>();
    // Refused connections and requests: once per reason and minute.
    std::shared_ptr<kesto::RefusalLog> refusals = std::make_shared<kesto::RefusalLog>();
    std::shared_ptr<WaitingConnections> waiting = std::make_shared<WaitingConnections>();
    std::atomic<std::size_t> inFlight{0};
    // Upload bytes in flight on disk: all, and those of open routes.
    std::atomic<std::uint64_t> uploadDisk{0};
    std::atomic<std::uint64_t> openUploadDisk{0};
    std::uint16_t port = 0;
    bool started = false;

    void Accept();
    void Admit(tcp::socket socket);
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
// The most of an answer the thread that has it hands the socket itself: an
// audit page leaves whole without waiting for a network thread to wake (on
// the instrument that wake-up costs more than copying the page), and the copy
// that thread pays stays bounded for a whole trail; the rest of a larger
// answer follows from a network thread.
constexpr std::size_t kSendNowBytes = 256 * 1024;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    // peer: the address the acceptor counted this connection for.
    Connection(tcp::socket socket, WebServer::Impl& server, std::string peer) :
        stream_(std::move(socket)),
        pipeline_(server.pipeline),
        liveness_(server.liveness),
        counter_(server.connections),
        limits_(server.limits),
        peers_(server.peers),
        openUploadHosts_(server.openUploadHosts),
        refusals_(server.refusals),
        waiting_(server.waiting),
        inFlight_(server.inFlight),
        uploadDisk_(server.uploadDisk),
        openUploadDisk_(server.openUploadDisk),
        remoteAddress_(std::move(peer))
    {
        ++counter_;
        buffer_.max_size(limits_.headerBytes + kReadSlackBytes);
    }
    ~Connection()
    {
        if (!uploadPath_.empty()) {
            ::unlink(uploadPath_.c_str());
        }
        ReleaseCharge();
        ReleaseDisk();
        waiting_->Busy(this);
        peers_->Remove(remoteAddress_, 1);
        --counter_;
    }

    void Start() { ReadHead(); }

private:
    // An answer on its way out (defined below).
    struct Outgoing;

    void ReadHead()
    {
        head_.emplace();
        head_->header_limit(static_cast<std::uint32_t>(limits_.headerBytes));
        head_->eager(false);
        // The route decides the body limit, once the head is read.
        head_->body_limit(boost::none);
        stream_.expires_after(limits_.idleTime);
        waiting_->Waiting(this, GiveWay());
        ParseHead();
    }

    // What closes this connection when it is the one to give way.
    WaitingConnections::Evict GiveWay()
    {
        return [weak = weak_from_this(), executor = stream_.get_executor()] {
            asio::post(executor, [weak] {
                if (const auto self = weak.lock()) {
                    LOG(DEBUG) << "Web server closes a waiting connection of " << self->remoteAddress_
                               << " for a new one";
                    self->Close();
                }
            });
        };
    }

    void Refused(const std::string& reason)
    {
        if (const auto line = refusals_->Note(reason, remoteAddress_)) {
            LOG(WARNING) << *line;
        }
    }

    // The head is parsed from the read buffer here rather than by the
    // library's read, so that its raw lines can be looked at before they are
    // consumed: the parser joins a folded line to the field before it, which
    // would let a field hide in another one.
    void ParseHead()
    {
        if (buffer_.size() > 0) {
            beast::error_code error;
            const auto used = head_->put(buffer_.data(), error);
            if (error != http::error::need_more) {
                const bool folded = !error && HasFoldedLine(buffer_.data(), used);
                buffer_.consume(used);
                if (folded) {
                    return Send(Response::Error(400, "Invalid request headers"));
                }
                return OnHead(error, used);
            }
            buffer_.consume(used);
        }
        const auto room = std::min<std::size_t>(16384, buffer_.max_size() - buffer_.size());
        if (room == 0) {
            return OnHead(http::error::header_limit, 0);
        }
        stream_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](beast::error_code error,
                                                                                    std::size_t count) {
            self->buffer_.commit(count);
            if (error == asio::error::eof) {
                error = self->head_->got_some() || self->buffer_.size() > 0 ? http::error::partial_message
                                                                             : http::error::end_of_stream;
            }
            if (error) {
                return self->OnHead(error, 0);
            }
            self->ParseHead();
        });
    }

    // A line of the head that starts with a space or a tab continues the
    // line before it (the obsolete folding of HTTP/1.0): refused.
    static bool HasFoldedLine(const asio::const_buffer& bytes, std::size_t headSize)
    {
        const std::string_view head(static_cast<const char*>(bytes.data()), std::min(headSize, bytes.size()));
        for (auto at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
             at = head.find('\n', at + 1)) {
            if (head[at + 1] == ' ' || head[at + 1] == '\t') {
                return true;
            }
        }
        return false;
    }

    void OnHead(beast::error_code error, std::size_t)
    {
        waiting_->Busy(this);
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
        // The room a stalled body holds is given to a request that comes.
        if (OverBudget() && !waiting_->EvictLongestWaiting(true)) {
            Refused("Web server refuses a request: requests and answers in flight hold the memory budget");
            return Send(Response::Error(503, "Service Unavailable"));
        }
        routed_ = std::move(routed);
        const bool proceedFirst = beast::iequals(head_->get()[http::field::expect], "100-continue");
        if (pipeline_->TakesUpload(*routed_)) {
            const std::uint64_t room = std::min<std::uint64_t>(head_->content_length().value_or(routed_->bodyLimit),
                                                               routed_->bodyLimit);
            openUpload_ = pipeline_->Table()[routed_->row].auth == Auth::kOpen;
            if (!ChargeDisk(room, openUpload_)) {
                Refused("Web server refuses an upload: uploads in flight hold their share of the disk");
                routed_.reset();
                return Send(Response::Error(503, "Service Unavailable"));
            }
            if (!StartUpload()) {
                return Send(Response::Error(500, "Cannot store the upload"));
            }
        } else {
            body_.emplace(std::move(*head_));
            body_->body_limit(routed_->bodyLimit);
            const std::uint64_t announced = body_->content_length().value_or(routed_->bodyLimit);
            Charge(body_->is_done() ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(announced, routed_->bodyLimit)));
        }
        head_.reset();
        const bool bodyToCome = !(upload_ ? upload_->is_done() : body_->is_done());
        if (bodyToCome) {
            // From here it waits for its body, and may give way like one waiting for its head.
            waiting_->Waiting(this, GiveWay(), !upload_);
        }
        if (proceedFirst && bodyToCome) {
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

    // A body may take as long as it keeps coming: each read must bring
    // something within the idle time, and once the body has had its grace
    // period it must have averaged kMinBodyBytesPerSecond, so that a
    // client that trickles a byte now and then holds neither its connection
    // nor its budget for long. No deadline covers the whole body, but for an
    // upload to an open route, which anybody may start: it must come whole
    // within the grace period plus its size at kOpenUploadBytesPerSecond. While
    // it waits for more, the connection may give way to a new one.
    void ReadBody()
    {
        bodyStarted_ = std::chrono::steady_clock::now();
        bodyBytes_ = 0;
        bodyDeadline_.reset();
        if (upload_ && openUpload_) {
            bodyDeadline_ = bodyStarted_ + limits_.bodyGrace +
                            std::chrono::seconds(diskCharged_ / kOpenUploadBytesPerSecond);
        }
        ReadBodySome();
    }

    void ReadBodySome()
    {
        if (upload_ ? upload_->is_done() : body_->is_done()) {
            return upload_ ? OnUpload({}, 0) : OnBody({}, 0);
        }
        const auto idleEnd = std::chrono::steady_clock::now() + limits_.idleTime;
        stream_.expires_at(bodyDeadline_ ? std::min(idleEnd, *bodyDeadline_) : idleEnd);
        auto handler = beast::bind_front_handler(&Connection::OnBodySome, shared_from_this());
        if (upload_) {
            return http::async_read_some(stream_, buffer_, *upload_, std::move(handler));
        }
        http::async_read_some(stream_, buffer_, *body_, std::move(handler));
    }

    void OnBodySome(beast::error_code error, std::size_t count)
    {
        bodyBytes_ += count;
        const bool done = upload_ ? upload_->is_done() : body_->is_done();
        const auto now = std::chrono::steady_clock::now();
        const bool late = bodyDeadline_ && now >= *bodyDeadline_;
        if (error || done) {
            if (error == beast::error::timeout && late) {
                Refused(kLateUpload);
            }
            return upload_ ? OnUpload(error, 0) : OnBody(error, 0);
        }
        if (count > 0) {
            waiting_->Progress(this);
        }
        const auto elapsed = now - bodyStarted_;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        if (elapsed > limits_.bodyGrace && bodyBytes_ < kMinBodyBytesPerSecond * static_cast<std::uint64_t>(seconds)) {
            Refused("Web server closes a connection whose body comes too slowly");
            return upload_ ? OnUpload(beast::error::timeout, 0) : OnBody(beast::error::timeout, 0);
        }
        if (late) {
            Refused(kLateUpload);
            return OnUpload(beast::error::timeout, 0);
        }
        ReadBodySome();
    }

    // An upload goes to its own file as it arrives, not into memory: a client
    // that stalls halfway holds a file, and a connection that ends before the
    // whole body came removes it.
    bool StartUpload()
    {
        auto file = pipeline_->CreateUploadFile();
        if (!file) {
            return false;
        }
        uploadPath_ = std::move(file->first);
        upload_.emplace(std::move(*head_));
        upload_->body_limit(routed_->bodyLimit);
        beast::file_posix target;
        target.native_handle(file->second);
        beast::error_code error;
        upload_->get().body().reset(std::move(target), error);
        return !error;
    }

    void OnUpload(beast::error_code error, std::size_t)
    {
        waiting_->Busy(this);
        auto& file = upload_->get().body().file();
        const bool stored = !error && ::fsync(file.native_handle()) == 0;
        beast::error_code ignored;
        file.close(ignored);
        upload_.reset();
        if (error || !stored) {
            ::unlink(std::exchange(uploadPath_, std::string()).c_str());
        }
        if (error == http::error::body_limit) {
            return Send(Response::Error(413, "Request body too large"));
        }
        if (error) {
            return Close();
        }
        if (!stored) {
            return Send(Response::Error(500, "Cannot store the upload"));
        }
        Dispatch(std::string(), std::exchange(uploadPath_, std::string()));
    }

    void OnBody(beast::error_code error, std::size_t)
    {
        waiting_->Busy(this);
        if (error == http::error::body_limit) {
            return Send(Response::Error(413, "Request body too large"));
        }
        if (error) {
            return Close();
        }
        auto message = body_->release();
        std::string body = std::move(message.body());
        message.body().clear();
        // Kept for a WebSocket handshake, which needs the request's head.
        request_ = std::move(message);
        body_.reset();
        Dispatch(std::move(body), std::string());
    }

    void Dispatch(std::string body, std::string storedFile)
    {
        // The work may take its time: no idle limit while it runs.
        stream_.expires_never();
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
                              // A single answer starts at once from the loop; while other answers
                              // are due, the loop hands the sending to the network threads and
                              // goes on.
                              const bool now = response && !response->webSocket && liveness->awaiting.empty();
                              // The send and the hand-over happen outside the lock, which every
                              // new request on the network threads takes: they do not wait for
                              // this answer's system call.
                              ++liveness->handing;
                              lock.unlock();
                              struct Handed {
                                  Liveness& liveness;
                                  ~Handed() { --liveness.handing; }
                              } handed{*liveness};
                              if (now) {
                                  return self->SendNow(std::move(response));
                              }
                              asio::post(self->stream_.get_executor(),
                                         [self, response = std::move(response)]() mutable {
                                             self->Send(std::move(response));
                                         });
                          },
                          std::move(storedFile));
    }

    void Send(OutgoingResponsePtr response)
    {
        if (!response) {
            response = Response::Empty(500);
        }
        response = Budgeted(std::move(response));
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
        WriteRest(std::make_shared<Outgoing>(ToWire(*response, !close)), close);
    }

    // Sends the answer from the thread that has it, mostly the main loop: what
    // the socket takes at once, without waiting, up to kSendNowBytes, goes
    // right there, and the rest and all that follows on this connection on its
    // strand. That saves the
    // answer a wait for a network thread. Runs while the answer is counted as
    // being handed over (the server waits for it before it tears down its
    // network side) and the connection has no operation pending: nothing else
    // uses the socket.
    // Head and body leave in one call: a head sent alone would put the body
    // behind a network thread's wake-up, and on a kept connection behind the
    // client's delayed acknowledgement.
    void SendNow(OutgoingResponsePtr response)
    {
        response = Budgeted(std::move(response));
        const bool close = response->closeConnection || !keepAlive_;
        auto out = std::make_shared<Outgoing>(ToWire(*response, !close));
        beast::error_code error;
        std::size_t sent = 0;
        out->serializer.next(error, [this, &sent](beast::error_code& failure, const auto& buffers) {
            // A status line, a piece per header field, the blank line and the body.
            std::array<iovec, kSendNowParts> parts{};
            std::size_t count = 0;
            std::size_t room = kSendNowBytes;
            for (const auto buffer : beast::buffers_range_ref(buffers)) {
                if (count == parts.size() || room == 0) {
                    break;
                }
                const std::size_t size = std::min(buffer.size(), room);
                parts[count++] = {const_cast<void*>(buffer.data()), size};
                room -= size;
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
        out->sent = sent;
        asio::post(stream_.get_executor(), [self = shared_from_this(), out, close, failed = error.failed()] {
            if (failed) {
                return self->Close();
            }
            self->WriteRest(out, close);
        });
    }

    // Sends what is left of an answer. The answer may take as long as it
    // keeps leaving: a watch looks at what the program hands the socket and
    // at what leaves the socket's send queue (a large queue on a slow link
    // takes more than the idle time to make room), and ends the connection
    // after the idle time without either; see kMinAnswerBytesPerSecond.
    void WriteRest(std::shared_ptr<Outgoing> out, bool close)
    {
        if (out->serializer.is_done()) {
            out->finished = true;
            return Answered(close);
        }
        stream_.expires_never();
        if (!out->watched) {
            out->watched = true;
            WatchSend(out, std::numeric_limits<int>::max(), out->sent, std::chrono::steady_clock::now());
        }
        http::async_write_some(stream_, out->serializer, [self = shared_from_this(), out, close](
                                                              beast::error_code error, std::size_t count) {
            if (error) {
                out->finished = true;
                return self->Close();
            }
            out->sent += count;
            self->WriteRest(out, close);
        });
    }

    void WatchSend(std::shared_ptr<Outgoing> out, int lastQueued, std::uint64_t lastSent,
                   std::chrono::steady_clock::time_point lastProgress)
    {
        if (out->finished) {
            return;
        }
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0) {
            queued = 0;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - out->started).count();
        const std::uint64_t left = out->sent - std::min<std::uint64_t>(out->sent, static_cast<std::uint64_t>(queued));
        if (queued < lastQueued || out->sent > lastSent) {
            lastProgress = now;
        }
        if (now - lastProgress > limits_.idleTime ||
            (now - out->started > limits_.idleTime && left < kMinAnswerBytesPerSecond * static_cast<std::uint64_t>(seconds))) {
            LOG(WARNING) << "Web server closes a connection of " << remoteAddress_ << ": its answer left "
                         << left << " bytes in " << seconds << " s";
            out->finished = true;
            return Close();
        }
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(250));
        timer->async_wait([self = shared_from_this(), timer, out, queued, lastProgress](beast::error_code error) {
            if (!error) {
                self->WatchSend(out, queued, out->sent, lastProgress);
            }
        });
    }

    // Requests and answers in flight hold memory together: a body being read
    // counts at its route's limit, an answer at its size until it is sent.
    // Beyond the budget a new request is refused for a moment, and so is a
    // large answer while others are in flight, rather than the process
    // running out of memory for clients that do not read.
    bool OverBudget() const { return inFlight_.load() > kInFlightBudgetBytes; }

    void Charge(std::size_t bytes)
    {
        inFlight_ += bytes;
        charged_ += bytes;
    }

    void ReleaseCharge() { inFlight_ -= std::exchange(charged_, 0); }

    OutgoingResponsePtr Budgeted(OutgoingResponsePtr response)
    {
        ReleaseCharge();
        const auto size = response->body.size();
        const auto others = inFlight_.load();
        if (!response->webSocket && size > kLargeAnswerBytes && others > 0 && others + size > kInFlightBudgetBytes) {
            Refused("Web server refuses a large answer: other answers in flight hold the memory budget");
            response = Response::Error(503, "Service Unavailable");
        }
        Charge(std::min(response->body.size(), kMostChargedPerAnswer));
        return response;
    }

    // Takes the upload's room on disk from both budgets, or neither.
    bool ChargeDisk(std::uint64_t bytes, bool open)
    {
        if (uploadDisk_.fetch_add(bytes) + bytes > kUploadDiskBudgetBytes) {
            uploadDisk_ -= bytes;
            return false;
        }
        if (open && !openUploadHosts_->TryAdd(remoteAddress_, bytes, kOpenUploadHostShareBytes)) {
            uploadDisk_ -= bytes;
            return false;
        }
        if (open && openUploadDisk_.fetch_add(bytes) + bytes > kOpenUploadDiskBudgetBytes) {
            openUploadDisk_ -= bytes;
            openUploadHosts_->Remove(remoteAddress_, bytes);
            uploadDisk_ -= bytes;
            return false;
        }
        diskCharged_ = bytes;
        diskChargedOpen_ = open;
        return true;
    }

    void ReleaseDisk()
    {
        const auto bytes = std::exchange(diskCharged_, 0);
        uploadDisk_ -= bytes;
        if (diskChargedOpen_ && bytes > 0) {
            openUploadDisk_ -= bytes;
            openUploadHosts_->Remove(remoteAddress_, bytes);
        }
    }

    void Answered(bool close)
    {
        ReleaseCharge();
        ReleaseDisk();
        if (close) {
            return Linger();
        }
        ReadHead();
    }

    struct Outgoing {
        explicit Outgoing(http::response<http::string_body> message) : wire(std::move(message)), serializer(wire) {}
        http::response<http::string_body> wire;
        http::response_serializer<http::string_body> serializer;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::uint64_t sent = 0;
        bool watched = false;
        bool finished = false;
    };

    // After a last answer: stop sending, then read and drop what the client is
    // still sending for a moment, so that closing does not reset the
    // connection before the client has read the answer.
    void Linger()
    {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        DrainSome(0);
        AwaitSent(std::numeric_limits<int>::max(), std::chrono::steady_clock::now());
    }

    // The last bytes of an answer may still wait in the socket's send queue
    // (a slow link): the moment of lingering starts once they have left, and
    // they may take as long as they keep leaving within the idle time.
    void AwaitSent(int lastQueued, std::chrono::steady_clock::time_point lastProgress)
    {
        int queued = 0;
        if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued <= 0) {
            stream_.expires_after(std::chrono::seconds(2));
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (queued < lastQueued) {
            lastProgress = now;
        } else if (now - lastProgress > limits_.idleTime) {
            return Close();
        }
        stream_.expires_never();
        auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), std::chrono::milliseconds(100));
        timer->async_wait([self = shared_from_this(), timer, queued, lastProgress](beast::error_code error) {
            if (!error && self->stream_.socket().is_open()) {
                self->AwaitSent(queued, lastProgress);
            }
        });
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
        ReleaseCharge();
        ReleaseDisk();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.socket().close(ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> body_;
    std::optional<http::request_parser<http::file_body>> upload_;
    std::string uploadPath_;  // while the upload is read
    std::chrono::steady_clock::time_point bodyStarted_;
    // An open route's upload must have come whole by then.
    std::optional<std::chrono::steady_clock::time_point> bodyDeadline_;
    bool openUpload_ = false;
    std::uint64_t bodyBytes_ = 0;
    std::optional<http::request<http::string_body>> request_;
    std::optional<Pipeline::Routed> routed_;
    std::shared_ptr<Pipeline> pipeline_;
    std::shared_ptr<Liveness> liveness_;
    std::atomic<std::size_t>& counter_;
    WebServer::Limits limits_;
    std::shared_ptr<HostShares> peers_;
    std::shared_ptr<HostShares> openUploadHosts_;
    std::shared_ptr<kesto::RefusalLog> refusals_;
    std::shared_ptr<WaitingConnections> waiting_;
    std::atomic<std::size_t>& inFlight_;
    std::atomic<std::uint64_t>& uploadDisk_;
    std::atomic<std::uint64_t>& openUploadDisk_;
    std::uint64_t diskCharged_ = 0;
    bool diskChargedOpen_ = false;
    std::size_t charged_ = 0;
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
            // Out of descriptors and the like: try again shortly instead of
            // spinning. Connections that only wait give theirs back meanwhile,
            // so that a crowd of them does not keep the next client waiting
            // in the system's queue.
            const bool outOfFiles = error == asio::error::no_descriptors || error.value() == ENFILE;
            for (int i = 0; outOfFiles && i < kEvictedWhenOutOfFiles && waiting->EvictLongestWaiting(); ++i) {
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
    const bool reserve = InDescriptorReserve(socket.native_handle());
    if (!peers->TryAdd(peer, 1, limits.maxConnectionsPerPeer)) {
        refusal = "the peer holds its share of the connections";
    } else if ((full || reserve) && !waiting->EvictLongestWaiting()) {
        peers->Remove(peer, 1);
        refusal = full ? "the server's connections are all open" : "the process is near its limit of open files";
    }
    if (refusal) {
        // A peer that keeps trying is told once a minute, not once a try.
        if (const auto line = refusals->Note(std::string("Web server refuses a connection: ") + refusal, peer)) {
            LOG(WARNING) << *line;
        }
        socket.close(ignored);
        return;
    }
    // Answers go out as they are written: each is one request's whole reply,
    // and holding a short tail back for an acknowledgement only delays the
    // client.
    socket.set_option(tcp::no_delay(true), ignored);
    std::make_shared<Connection>(std::move(socket), *this, std::move(peer))->Start();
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
    SetConfiguredOwnNames(impl_->section != nullptr ? impl_->section->GetExtraHostNames() : std::vector<std::string>{});
    impl_->pipeline = std::make_shared<Pipeline>(impl_->table, impl_->webSync, uploads);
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
        head.header_limit(4096);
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
