// The wire forms of a request's head and of an answer, and the sending of an
// answer's bytes that the socket takes at once.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "web/WebServerNet.h"

namespace korvan::web {

namespace {

const char* WireReasonPhrase(int status)
{
    if (const char* phrase = ReasonPhrase(status)) {
        return phrase;
    }
    return http::obsolete_reason(static_cast<http::status>(status)).data();
}

// The pieces one send takes: a status line, a piece per header field, the
// blank line and the body; what an answer has beyond them follows from a
// network thread. No answer of this server has nearly as many.
constexpr std::size_t kSendNowParts = 64;

}  // namespace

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

std::size_t SendWithoutWaiting(int socket, http::response_serializer<http::string_body>& serializer,
                               std::size_t most, beast::error_code& error)
{
    std::size_t sent = 0;
    serializer.next(error, [socket, most, &sent](beast::error_code& failure, const auto& buffers) {
        std::array<iovec, kSendNowParts> parts{};
        std::size_t count = 0;
        std::size_t room = most;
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
        const auto written = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written > 0) {
            sent = static_cast<std::size_t>(written);
        } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            failure = beast::error_code(errno, boost::system::system_category());
        }
    });
    if (sent > 0) {
        serializer.consume(sent);
    }
    return sent;
}

}  // namespace korvan::web
