// The wire forms of a request's head and of an answer, and the sending of an
// answer's bytes that the socket takes at once.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>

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

bool IsFieldBlank(char c) { return c == ' ' || c == '\t'; }

// A field's value as the HTTP library stores it: without blanks around it.
std::string_view TrimmedValue(std::string_view value)
{
    while (!value.empty() && IsFieldBlank(value.front())) {
        value.remove_prefix(1);
    }
    while (!value.empty() && IsFieldBlank(value.back())) {
        value.remove_suffix(1);
    }
    return value;
}

bool SameFieldName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A control character other than a tab has no place in a field: a line end
// inside a value (a file name, a cookie) would start a field, or a whole
// answer, of somebody else's choosing. It is left out.
void AppendClean(std::string& head, std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte != 0x7f) || c == '\t') {
            head.push_back(c);
        }
    }
}

void AppendField(std::string& head, std::string_view name, std::string_view value)
{
    AppendClean(head, name);
    head.append(": ");
    AppendClean(head, TrimmedValue(value));
    head.append("\r\n");
}

}  // namespace

// The head is written straight into one string, as the HTTP library's
// serializer writes it: the status line, Server and Connection, the content
// type, the answer's own fields in their order and the body's length last. The
// body moves in: a page of the audit trail is not copied once more on its way
// out. A body made as it is sent comes later, a part at a time (NextPart).
WireAnswer ToWire(Response& response, bool keepAlive)
{
    WireAnswer wire;
    std::size_t room = 96;
    for (const auto& [name, value] : response.headers) {
        room += name.size() + value.size() + 4;
    }
    wire.head.reserve(room + (response.contentType ? response.contentType->size() + 16 : 0));
    wire.head.append("HTTP/1.1 ");
    wire.head.append(std::to_string(response.status));
    wire.head.push_back(' ');
    wire.head.append(WireReasonPhrase(response.status));
    wire.head.append("\r\n");
    // Errors of the HTTP layer go out bare and end the connection.
    if (!response.closeConnection) {
        AppendField(wire.head, "Server", kServerName);
        AppendField(wire.head, "Connection", keepAlive ? "keep-alive" : "close");
    }
    if (response.contentType) {
        AppendField(wire.head, "Content-Type", *response.contentType);
    }
    for (const auto& [name, value] : response.headers) {
        // The length is the body's own, whatever a field said.
        if (!SameFieldName(name, "Content-Length")) {
            AppendField(wire.head, name, value);
        }
    }
    wire.source = std::move(response.source);
    wire.bodySize = wire.source ? static_cast<std::size_t>(wire.source->Size()) : response.body.size();
    AppendField(wire.head, "Content-Length", std::to_string(wire.bodySize));
    wire.head.append("\r\n");
    if (!wire.source) {
        wire.body = std::move(response.body);
    }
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

std::size_t SendWithoutWaiting(int socket, WireAnswer& answer, std::size_t most, beast::error_code& error)
{
    const auto rest = answer.Rest();
    std::array<iovec, 2> parts{};
    std::size_t count = 0;
    std::size_t room = most;
    for (const auto& buffer : rest) {
        if (buffer.size() == 0 || room == 0) {
            continue;
        }
        const std::size_t size = std::min(buffer.size(), room);
        parts[count++] = {const_cast<void*>(buffer.data()), size};
        room -= size;
    }
    if (count == 0) {
        return 0;
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const auto written = ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (written > 0) {
        answer.sent += static_cast<std::size_t>(written);
        return static_cast<std::size_t>(written);
    }
    if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error = beast::error_code(errno, boost::system::system_category());
    }
    return 0;
}

}  // namespace korvan::web
