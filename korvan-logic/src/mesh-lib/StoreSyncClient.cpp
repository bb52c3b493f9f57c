// The mesh's only HTTP client: one GET to a peer, bounded in time and size.
#include "korvan-logic/mesh-lib/StoreSyncClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <stdexcept>

namespace kesto::mesh {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::size_t StoreSyncHttpRequestExecutor::BodyLimit() const
{
    return std::max(limits_.maxBody, 2 * ownStoreBytes_);
}

FetchAnswer StoreSyncHttpRequestExecutor::Get(const std::string& address, int port, const std::string& target,
                                              const std::map<std::string, std::string>& headers)
{
    if (port <= 0 || port > 65535) {
        throw std::runtime_error("invalid peer port " + std::to_string(port));
    }
    boost::system::error_code error;
    const asio::ip::address peer = asio::ip::make_address_v4(address, error);
    if (error) {
        throw std::runtime_error("invalid peer address " + address);
    }
    asio::io_context io;
    beast::tcp_stream stream(io);
    const auto deadline = std::chrono::steady_clock::now() + limits_.total;
    std::optional<std::string> failure;
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, address + ":" + std::to_string(port));
    request.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) {
        request.set(name, value);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(BodyLimit());
    parser.header_limit(16 * 1024);

    const auto fail = [&failure](const char* step, const boost::system::error_code& code) {
        if (!failure) {
            failure = std::string(step) + ": " + (code == beast::error::timeout ? "timed out" : code.message());
        }
    };
    const auto remaining = [&deadline] {
        return std::max(std::chrono::steady_clock::duration::zero(), deadline - std::chrono::steady_clock::now());
    };
    // Each step may wait for the next bytes up to the progress limit, all of
    // them together no longer than the total.
    const auto nextStep = [this, &remaining] {
        return std::min<std::chrono::steady_clock::duration>(limits_.progress, remaining());
    };
    std::function<void()> readMore;
    readMore = [&] {
        stream.expires_after(nextStep());
        http::async_read_some(stream, buffer, parser, [&](const boost::system::error_code& read, std::size_t) {
            if (read) {
                return fail("answer", read);
            }
            if (!parser.is_done()) {
                readMore();
            }
        });
    };
    stream.expires_after(std::min<std::chrono::steady_clock::duration>(limits_.connect, remaining()));
    stream.async_connect(asio::ip::tcp::endpoint(peer, static_cast<unsigned short>(port)),
                         [&](const boost::system::error_code& connected) {
                             if (connected) {
                                 return fail("connect", connected);
                             }
                             stream.expires_after(nextStep());
                             http::async_write(stream, request, [&](const boost::system::error_code& written, std::size_t) {
                                 if (written) {
                                     return fail("send", written);
                                 }
                                 readMore();
                             });
                         });
    io.run();
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (failure) {
        throw std::runtime_error(*failure);
    }
    FetchAnswer answer;
    const auto& response = parser.get();
    answer.status = response.result_int();
    answer.body = response.body();
    for (const auto& field : response) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        answer.headers[name] = std::string(field.value());
    }
    return answer;
}

}  // namespace kesto::mesh
