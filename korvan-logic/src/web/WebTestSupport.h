#pragma once

// A plain HTTP/1.1 client over a loopback socket and a fixture that runs the
// real server with the real GLib loop, for the web tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <utility>

#include <glib.h>

namespace korvan::web::testing {

struct HttpAnswer {
    int status = 0;
    std::string statusLine;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool closed = false;  // the server closed the connection after the answer

    std::string Header(const std::string& lowerName) const
    {
        const auto found = headers.find(lowerName);
        return found == headers.end() ? std::string() : found->second;
    }
    bool Has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

// The server's address the clients connect to (network byte order): loopback,
// unless a test puts the server at the far end of a link.
inline in_addr_t& ServerAddress()
{
    static in_addr_t address = htonl(INADDR_LOOPBACK);
    return address;
}

// source: a loopback address of the 127.0.0.0/8 block to connect from, as
// another peer would; empty for the kernel's choice.
inline int Connect(std::uint16_t port, const char* source = nullptr)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = ServerAddress();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    timeval timeout{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

inline bool SendAll(int fd, const std::string& bytes)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(count);
    }
    return true;
}

// Reads one answer (Content-Length framed) from an open connection: the head
// first, then the body straight into a string of its announced length.
inline HttpAnswer ReadAnswer(int fd)
{
    HttpAnswer answer;
    std::string data;
    char buffer[8192];
    std::size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
        const auto count = ::recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0) {
            answer.closed = true;
            return answer;
        }
        const std::size_t searchFrom = data.size() < 3 ? 0 : data.size() - 3;
        data.append(buffer, static_cast<std::size_t>(count));
        headEnd = data.find("\r\n\r\n", searchFrom);
    }
    const std::string head = data.substr(0, headEnd);
    std::size_t lineEnd = head.find("\r\n");
    answer.statusLine = head.substr(0, lineEnd);
    answer.status = std::stoi(answer.statusLine.substr(9, 3));
    while (lineEnd != std::string::npos && lineEnd < head.size()) {
        const auto next = head.find("\r\n", lineEnd + 2);
        const auto line =
            head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        const auto colon = line.find(':');
        std::string name = line.substr(0, colon);
        for (auto& c : name) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        answer.headers.emplace(name, line.substr(colon + 2));
        lineEnd = next;
    }
    const std::size_t length =
        std::stoul(answer.Header("content-length").empty() ? "0" : answer.Header("content-length"));
    const std::size_t bodyStart = headEnd + 4;
    const std::size_t have = std::min(length, data.size() - bodyStart);
    answer.body.resize(length);
    data.copy(answer.body.data(), have, bodyStart);
    std::size_t filled = have;
    while (filled < length) {
        const auto count = ::recv(fd, answer.body.data() + filled, length - filled, 0);
        if (count <= 0) {
            // Closed before the whole body came: no body at all.
            answer.body.clear();
            answer.closed = true;
            return answer;
        }
        filled += static_cast<std::size_t>(count);
    }
    return answer;
}

// True when the peer has closed the connection (reads end of stream).
inline bool PeerClosed(int fd)
{
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

// One request on a new connection, answered and closed.
inline HttpAnswer Exchange(std::uint16_t port, const std::string& request, const char* source = nullptr)
{
    const int fd = Connect(port, source);
    if (fd < 0) {
        return {};
    }
    SendAll(fd, request);
    auto answer = ReadAnswer(fd);
    ::close(fd);
    return answer;
}

inline std::string Get(const std::string& target, const std::string& extraHeaders = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraHeaders + "\r\n";
}

inline std::string Post(const std::string& target, const std::string& body, const std::string& extraHeaders = "")
{
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extraHeaders + "\r\n" + body;
}

// Runs the default GLib context (the main loop of the works) until the
// future is ready; a test that hangs fails at the limit instead. The limit is
// for a failure only: a machine whose every core is taken has made a
// second's exchanges take minutes.
template <typename T>
T AwaitWithLoop(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(300))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > end) {
            throw std::runtime_error("no answer in time");
        }
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    return future.get();
}

#ifdef KORVAN_BUILT_IN_SOURCE_DIR
// The project's command-line client (scripts/web_client.py) with these
// arguments on port, the shell line's environment settings first (such as
// "KORVAN_PASSWORD_WEB=web-pass"): its exit status and everything it printed.
// The loop runs meanwhile, so the server answers it.
inline std::pair<int, std::string> RunWebClient(std::uint16_t port, const std::string& environment,
                                                const std::string& arguments)
{
    const char* source = std::getenv("KORVAN_SOURCE_DIR");
    const std::string script =
        std::string(source != nullptr ? source : KORVAN_BUILT_IN_SOURCE_DIR) + "/scripts/web_client.py";
    const std::string command = environment + " /usr/bin/python3 '" + script + "' -p " + std::to_string(port) + " " +
                                arguments + " 2>&1";
    auto run = std::async(std::launch::async, [command] {
        std::string output;
        FILE* pipe = popen(command.c_str(), "r");
        if (pipe == nullptr) {
            return std::make_pair(-1, output);
        }
        char buffer[256];
        while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
            output += buffer;
        }
        const int status = pclose(pipe);
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, output);
    });
    return AwaitWithLoop(run, std::chrono::seconds(300));
}
#endif

}  // namespace korvan::web::testing
