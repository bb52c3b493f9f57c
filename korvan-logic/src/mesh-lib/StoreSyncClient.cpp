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

// Stopping a context makes its run() return at once, even when the stop comes before run() is
// entered, and Get then finds its parser unfinished. The flag stays set, so Register turns later
// fetches away. As both hold the same mutex, a fetch is either in running_ here or sees the flag.
void StoreSyncHttpRequestExecutor::Cancel()
{
    const std::lock_guard lock(runningMutex_);
    cancelled_ = true;
    for (auto& [io, running] : running_) {
        io->stop();
    }
}

// Ends the fetches running to one address and leaves the others alone; false means none was
// registered. An answer already complete when the cut comes is still returned by Get.
bool StoreSyncHttpRequestExecutor::Cut(const std::string& address)
{
    const std::lock_guard lock(runningMutex_);
    bool found = false;
    for (auto& [io, running] : running_) {
        if (running.address == address) {
            running.cut = true;
            io->stop();
            found = true;
        }
    }
    return found;
}

// Sums over the fetches registered to the address, so it falls back to zero once they have
// unregistered. StoreSynchronizer's Ran turns this count into the link time it allows a fetch.
std::size_t StoreSyncHttpRequestExecutor::Received(const std::string& address) const
{
    const std::lock_guard lock(runningMutex_);
    std::size_t received = 0;
    for (const auto& [io, running] : running_) {
        if (running.address == address) {
            received += running.received;
        }
    }
    return received;
}

bool StoreSyncHttpRequestExecutor::Register(asio::io_context* io, const std::string& address)
{
    const std::lock_guard lock(runningMutex_);
    if (cancelled_) {
        return false;
    }
    running_[io] = Running{address, false, 0};
    return true;
}

void StoreSyncHttpRequestExecutor::Progressed(asio::io_context* io, std::size_t received)
{
    const std::lock_guard lock(runningMutex_);
    if (const auto found = running_.find(io); found != running_.end()) {
        // The count is the fetch's total so far, not the latest step, so it replaces the old one.
        found->second.received = received;
    }
}

// Reads the cut mark and removes the entry under one lock, so no Cut can fall between the two.
// Afterwards neither Cancel nor Cut can reach the context, which lives on Get's stack.
bool StoreSyncHttpRequestExecutor::Unregister(asio::io_context* io)
{
    const std::lock_guard lock(runningMutex_);
    const auto found = running_.find(io);
    const bool cut = found != running_.end() && found->second.cut;
    if (found != running_.end()) {
        running_.erase(found);
    }
    return cut;
}

FetchAnswer StoreSyncHttpRequestExecutor::Get(const std::string& address, int port, const std::string& target,
                                              const std::map<std::string, std::string>& headers)
{
    // Checked here because the port is narrowed to an unsigned short for the endpoint below.
    if (port <= 0 || port > 65535) {
        throw std::runtime_error("invalid peer port " + std::to_string(port));
    }
    boost::system::error_code error;
    // Takes a numeric IPv4 address only; a host name is an error, so no name lookup can hold the
    // thread.
    const asio::ip::address peer = asio::ip::make_address_v4(address, error);
    if (error) {
        throw std::runtime_error("invalid peer address " + address);
    }
    // The handlers run inside io.run() on the calling thread, so the locals they share need no
    // lock. Other threads touch only the registered entry and stop().
    asio::io_context io;
    beast::tcp_stream stream(io);
    const auto started = std::chrono::steady_clock::now();
    std::size_t received = 0;
    std::optional<std::string> failure;
    bool timedOut = false;  // the answer was awaited past its limits
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, address + ":" + std::to_string(port));
    request.set(http::field::connection, "close");
    for (const auto& [name, value] : headers) {
        // set replaces a field of the same name, so a caller's header wins over the host and
        // connection set above.
        request.set(name, value);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(limits_.maxBody);
    parser.header_limit(16 * 1024);

    const auto fail = [&failure](const char* step, const boost::system::error_code& code) {
        if (!failure) {
            failure = std::string(step) + ": " + (code == beast::error::timeout ? "timed out" : code.message());
        }
    };
    // Past the total time the answer must have averaged the least rate.
    const auto tooSlow = [this, &started, &received] {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        // Whole seconds, rounded down: at 20.9 seconds and a least rate of 1000, fewer than 20000
        // bytes is too slow. The time counts from before the connect.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
        return elapsed > limits_.total && received < limits_.minBytesPerSecond * static_cast<std::size_t>(seconds);
    };
    // Each step may wait for the next bytes up to the progress limit: the
    // deadline follows the answer as long as it keeps coming.
    std::function<void()> readMore;
    // Captures itself by reference, so it has to outlive io.run(). Each call starts one read and
    // returns; the next is started from that read's handler.
    readMore = [&] {
        stream.expires_after(limits_.progress);
        http::async_read_some(stream, buffer, parser, [&](const boost::system::error_code& read, std::size_t count) {
            // Counted before the error is looked at, so bytes that came with a failing read still
            // reach Progressed and FetchTimedOut.
            received += count;
            Progressed(&io, received);
            if (read) {
                // Set only while reading the answer: a timeout in connect or send ends as a plain
                // runtime_error. It must come before fail, which fills failure.
                timedOut = !failure && read == beast::error::timeout;
                return fail("answer", read);
            }
            // Tested before the rate, so an answer that is complete is taken however slowly it
            // came.
            if (parser.is_done()) {
                return;
            }
            if (tooSlow()) {
                failure = "answer: slower than " + std::to_string(limits_.minBytesPerSecond) + " bytes a second (" +
                          std::to_string(received) + " bytes)";
                timedOut = true;
                return;
            }
            readMore();
        });
    };
    stream.expires_after(limits_.connect);
    stream.async_connect(asio::ip::tcp::endpoint(peer, static_cast<unsigned short>(port)),
                         [&](const boost::system::error_code& connected) {
                             if (connected) {
                                 return fail("connect", connected);
                             }
                             stream.expires_after(limits_.progress);
                             http::async_write(stream, request, [&](const boost::system::error_code& written, std::size_t) {
                                 if (written) {
                                     return fail("send", written);
                                 }
                                 readMore();
                             });
                         });
    // The connect is already started, but no handler runs before io.run(), so the entry exists
    // before the first Progressed.
    if (!Register(&io, address)) {
        throw std::runtime_error("cancelled: the mesh stops");
    }
    // Returns when no step is left to wait for, or as soon as Cancel or Cut stops the context.
    io.run();
    const bool cut = Unregister(&io);
    beast::error_code ignored;
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    if (failure && timedOut) {
        throw FetchTimedOut(*failure, received);
    }
    if (failure) {
        throw std::runtime_error(*failure);
    }
    // With no failure noted, an unfinished parser means the context was stopped; the cut mark
    // tells which of the two callers did it.
    if (!parser.is_done()) {
        // The context was stopped under the fetch.
        throw std::runtime_error(cut ? "cut: it ran long while another peer waited"
                                     : "cancelled: the mesh stops");
    }
    FetchAnswer answer;
    const auto& response = parser.get();
    // Any status is handed back as it came; only transport failures throw.
    answer.status = response.result_int();
    answer.body = response.body();
    for (const auto& field : response) {
        std::string name(field.name_string());
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Names are lowercased so callers can look them up in one spelling; of a repeated field
        // the last value stays.
        answer.headers[name] = std::string(field.value());
    }
    return answer;
}

}  // namespace kesto::mesh
