// A WebSocket the REST server took over from one of its connections.
#include <deque>
#include <string>
#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/web/WebSocketChannel.h"
#include "web/WebServerNet.h"

namespace korvan::web {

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
    // Pending operations each hold a shared_ptr to the session, so this runs once no handler is
    // left. Finish does nothing when the end was told already; otherwise the channel gets its
    // OnClosed here.
    ~WebSocketSession() { Finish("server stopped"); }
    WebSocketSession(const WebSocketSession&) = delete;
    WebSocketSession& operator=(const WebSocketSession&) = delete;

    void Accept(http::request<http::string_body> request)
    {
        // The WebSocket layer brings its own timeouts, set next; a deadline left on the TCP stream
        // would cut the connection under it.
        beast::get_lowest_layer(socket_).expires_never();
        socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        const std::string subprotocol = channel_->Subprotocol();
        // The handshake goes on without a match too; the answer then just names no subprotocol,
        // since a client must fail a connection that names one it did not offer.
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
        // The bound shared_ptr is what keeps the session alive from here on; each later read,
        // write or close carries its own.
        socket_.async_accept(request, beast::bind_front_handler(&WebSocketSession::OnAccept, shared_from_this()));
    }

private:
    // Splits the header at commas, trims spaces and compares exactly, case included. With "chat,
    // v2" and "v2", the first item is "chat"; start becomes 5, and " v2" trimmed matches.
    static bool Offers(const http::request<http::string_body>& request, const std::string& subprotocol)
    {
        const auto offered = request[http::field::sec_websocket_protocol];
        std::size_t start = 0;
        // A missing header gives an empty view: one turn with an empty item, which cannot match
        // because the caller rules out an empty subprotocol. After the last item start is size +
        // 1, which ends the loop.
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
            // The channel hears OnClosed here without an OnOpened before it.
            return Finish(error.message());
        }
        LOG(INFO) << "WebSocket opened by " << peer_;
        // Weak, because a channel that keeps these callbacks would otherwise hold the session,
        // which holds the channel, and neither would be released.
        const std::weak_ptr<WebSocketSession> weak = shared_from_this();
        auto executor = socket_.get_executor();
        channel_->OnOpened(
            [weak, executor](std::string text) {
                // Posting brings the text onto the connection's executor, so the queue and flags
                // need no lock. A text that arrives after the session is gone is dropped.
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
        // Started after OnOpened, so no message reaches the channel before it.
        Read();
    }

    void Read()
    {
        socket_.async_read(buffer_, beast::bind_front_handler(&WebSocketSession::OnRead, shared_from_this()));
    }

    void OnRead(beast::error_code error, std::size_t)
    {
        // The peer's ordinary close arrives as an error as well, so this is also the normal end of
        // a session.
        if (error) {
            if (error == websocket::error::message_too_big) {
                LOG(ERROR) << "WebSocket message of " << peer_ << " over " << channel_->MaxMessageBytes()
                           << " bytes: closed";
            }
            return Finish(error.message());
        }
        channel_->OnMessage(beast::buffers_to_string(buffer_.data()));
        // The read appends to the buffer: without this the next message would be delivered with
        // this one in front of it.
        buffer_.consume(buffer_.size());
        Read();
    }

    void Queue(std::string text)
    {
        // Once a close is asked for, new texts are dropped, while those already queued still go
        // out.
        if (finished_ || closing_) {
            return;
        }
        outgoing_.push_back(std::move(text));
        if (!writing_) {
            WriteNext();
        }
    }

    // Needs a non-empty queue and no write under way. The buffer only refers to the front string,
    // which therefore stays queued until OnWrite; adding at the back of a deque does not move it.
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
            // Closing the socket makes the pending read fail too, which releases the session it
            // holds.
            beast::get_lowest_layer(socket_).socket().close(ignored);
            return Finish(error.message());
        }
        outgoing_.pop_front();
        if (!outgoing_.empty()) {
            WriteNext();
        } else if (closing_) {
            // Takes up a close that was put off during a write: with two texts queued before the
            // close, both are sent first.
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
        // The handler only keeps the session alive; the end is told through the pending read,
        // which fails once the socket closes.
        socket_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {});
    }

    void Finish(const std::string& reason)
    {
        if (finished_) {
            return;
        }
        // Set before the call, so that a Finish reached from within OnClosed does nothing.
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

}  // namespace

void StartWebSocketSession(beast::tcp_stream stream, std::shared_ptr<WebSocketChannel> channel, std::string peer,
                           http::request<http::string_body> request)
{
    auto session = std::make_shared<WebSocketSession>(std::move(stream), std::move(channel), std::move(peer));
    session->Accept(std::move(request));
}

}  // namespace korvan::web
