#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace korvan::web {

// Browsers cannot set headers on a WebSocket: the session token travels as an
// entry of "Sec-WebSocket-Protocol" beside this name, which the server echoes.
inline constexpr const char* kAnemometerSubprotocol = "anemometer";

// What the server's network side tells about one WebSocket it accepted after
// a work answered 101 with this channel, and how the main loop reaches that
// socket. The server calls On* on its network threads, one socket's calls
// never at the same time; the writer and closer it hands over may be called
// from any thread, also after the socket is gone (they then do nothing).
class WebSocketChannel {
public:
    // Queues one text frame behind those queued before; one writer per socket.
    using Writer = std::function<void(std::string)>;
    using Closer = std::function<void()>;

    virtual ~WebSocketChannel() = default;

    // The handshake went out: frames can flow.
    virtual void OnOpened(Writer writer, Closer closer) = 0;
    // One complete message (its fragments joined), at most MaxMessageBytes long.
    virtual void OnMessage(std::string text) = 0;
    // The socket is gone (closed by either side, failed, refused, or the server stopped); called once.
    virtual void OnClosed(const std::string& reason) = 0;

    // Longer messages close the socket with "message too big".
    virtual std::size_t MaxMessageBytes() const { return 64 * 1024; }
    // Echoed in the handshake answer when not empty.
    virtual std::string Subprotocol() const { return {}; }
};

}  // namespace korvan::web
