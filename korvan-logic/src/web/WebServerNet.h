#pragma once

// The network side of the REST server, shared by its own translation units
// only (the server, its connections and its WebSocket sessions): the HTTP
// library's headers stay here and out of every other file.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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

#include "kesto-utils/RefusalLog.h"
#include "korvan-logic/web/WebServer.h"
#include "web/DoorPlaces.h"
#include "web/HostShares.h"
#include "web/Pipeline.h"

namespace korvan::web {

class WebSocketChannel;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

inline constexpr const char* kServerName = "oatpp/1.2.0";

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
    // Refused connections still being told so.
    std::shared_ptr<std::atomic<int>> refusedAtTheDoor = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<DoorPlaces> door = std::make_shared<DoorPlaces>();
    // The looks at callers that found no place, oldest first.
    struct DoorLook {
        virtual ~DoorLook() = default;
        // Ends the look, from any thread.
        virtual void GiveWay() = 0;
    };
    struct DoorLooks {
        std::mutex mutex;
        std::deque<std::weak_ptr<DoorLook>> oldestFirst;
    };
    std::shared_ptr<DoorLooks> looks = std::make_shared<DoorLooks>();
    std::atomic<std::size_t> inFlight{0};
    // Upload bytes in flight on disk: all, and those of open routes.
    std::atomic<std::uint64_t> uploadDisk{0};
    std::atomic<std::uint64_t> openUploadDisk{0};
    std::uint16_t port = 0;
    bool started = false;

    void Accept();
    void Admit(tcp::socket socket);
    // The look at a caller that found no place that began first ends: false
    // when none goes on.
    bool OldestLookGivesWay();
    // A caller that found no place presented a logged-in session: room is made
    // for it. head: what was read of its request; login: the session it presented.
    void AdmitSession(tcp::socket socket, std::string peer, const std::string& head, std::string login);
    // A caller refused for holding its share of a full door has sent its
    // request: true when it has a place now (the peer's count taken), one of
    // its equals making less progress giving way if need be. socket: its
    // descriptor.
    bool TakeAnEqualsPlace(int socket, const std::string& peer);
    void Serve(tcp::socket socket, std::string peer, const std::string& head, std::string login = {});
};

// An answer as it goes on the wire: its head and its body, of which the
// first `sent` bytes have left. A body made as it is sent (Response::source)
// is held a part at a time: `body` is the part at hand, which starts at
// `partAt` within the whole body of `bodySize` bytes.
struct WireAnswer {
    std::string head;
    std::string body;
    std::shared_ptr<AnswerSource> source;
    std::size_t bodySize = 0;
    std::size_t partAt = 0;
    std::size_t sent = 0;

    std::size_t Size() const { return head.size() + bodySize; }
    bool Done() const { return sent == Size(); }
    // The part at hand has left and more of the body is to come.
    bool NeedsPart() const { return source && !Done() && sent >= head.size() + partAt + body.size(); }
    // Takes the body's next part in place of the one that has left: false
    // when the source failed or would overrun the length announced.
    bool NextPart()
    {
        partAt += body.size();
        body.clear();
        if (!source->Next(body) || body.empty() || partAt + body.size() > bodySize) {
            return false;
        }
        if (partAt + body.size() == bodySize) {
            source.reset();  // all of it is at hand: what it holds goes
        }
        return true;
    }
    // What is still to send of what is at hand, as two buffers (either may be
    // empty).
    std::array<asio::const_buffer, 2> Rest() const
    {
        const std::size_t inHead = std::min(sent, head.size());
        const std::size_t inBody = std::min(sent - inHead - std::min(sent - inHead, partAt), body.size());
        return {asio::buffer(head.data() + inHead, head.size() - inHead),
                asio::buffer(body.data() + inBody, body.size() - inBody)};
    }
    std::string Text() const { return head + body; }
};

// The answer's wire form, and a parsed head's plain form for the pipeline.
WireAnswer ToWire(Response& response, bool keepAlive);
Pipeline::Head ToHead(const http::request_parser<http::empty_body>& parser, std::string remoteAddress);

// Hands the socket what it takes at once, without waiting, of the answer's
// rest, at most `most` bytes; returns how many it took (counted as sent).
// error: the socket failed.
std::size_t SendWithoutWaiting(int socket, WireAnswer& answer, std::size_t most, beast::error_code& error);

// Serves an admitted connection until it ends; peer: the address the acceptor
// counted it for; initial: what the door already read of its first request;
// login: the logged-in session that request presented, if any.
void StartConnection(tcp::socket socket, WebServer::Impl& server, std::string peer, const std::string& initial = {},
                     std::string login = {});

// Takes over a connection whose request asked for a WebSocket and answers the
// handshake.
void StartWebSocketSession(beast::tcp_stream stream, std::shared_ptr<WebSocketChannel> channel, std::string peer,
                           http::request<http::string_body> request);

}  // namespace korvan::web
