// A light open GET through the whole REST pipeline (parser, router, hand-off
// to the GLib main loop and back) against a bare Beast server answering the
// same text on its own thread, with the same load generator: keep-alive
// connections, each sending its next request when the answer is in.
// Counters: requests per second and the p50/p99 latency in microseconds.
// Args: server (0 bare, 1 pipeline, 2 pipeline with 500 idle connections open), connections.
// BM_WebClockVersusBare: the instrument's own light route (GET
// /api/device-manager/clock) through the pipeline against the bare server
// answering the same bytes, both in each iteration; pipeline_per_bare is the
// ratio of their request rates; longest_turn_ms the longest main-loop turn under
// that load against idle_turn_ms, the same loop at rest, and longest_turn_cpu_ms
// the loop thread's processor time within that longest turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <glib.h>

#include <json/json.h>

#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "TurnMeter.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRequestsPerConnection = 2000;

// The bare server: one thread, async sessions answering "OK".
class BareServer {
public:
    explicit BareServer(std::string body = "OK", std::string contentType = "") :
        acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        body_(std::move(body)),
        contentType_(std::move(contentType))
    {
        Accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~BareServer()
    {
        io_.stop();
        thread_.join();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket socket, const BareServer& server) : stream(std::move(socket)), owner(server) {}
        void Read()
        {
            request = {};
            http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (!error) {
                    self->Write();
                }
            });
        }
        void Write()
        {
            response = {};
            response.result(http::status::ok);
            response.version(11);
            response.set(http::field::server, "bare");
            if (!owner.contentType_.empty()) {
                response.set(http::field::content_type, owner.contentType_);
            }
            response.body() = owner.body_;
            response.prepare_payload();
            http::async_write(stream, response, [self = shared_from_this()](beast::error_code error, std::size_t) {
                if (!error) {
                    self->Read();
                }
            });
        }
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::response<http::string_body> response;
        const BareServer& owner;
    };

    void Accept()
    {
        acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (!error) {
                std::make_shared<Session>(std::move(socket), *this)->Read();
                Accept();
            }
        });
    }

    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string body_;
    std::string contentType_;
    std::thread thread_;
};

int Connect(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends requests one after another on one connection; records each latency.
void Load(std::uint16_t port, int count, std::vector<double>& latencies, const std::string& path)
{
    const int fd = Connect(port);
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    char buffer[4096];
    for (int i = 0; i < count && fd >= 0; ++i) {
        const auto start = Clock::now();
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            break;
        }
        std::string answer;
        while (true) {
            const auto got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                ::close(fd);
                return;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
            const auto end = answer.find("\r\n\r\n");
            if (end != std::string::npos) {
                auto length = answer.find("Content-Length: ");
                if (length == std::string::npos) {
                    length = answer.find("content-length: ");
                }
                const auto size = length != std::string::npos && length < end
                                      ? std::strtoul(answer.c_str() + length + 16, nullptr, 10)
                                      : 0UL;
                if (answer.size() >= end + 4 + size) {
                    break;
                }
            }
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

struct Pipeline {
    Pipeline()
    {
        korvan::core::AppComponents::Members members;
        components = std::make_shared<korvan::core::AppComponents>(members);
        sync = std::make_shared<korvan::web::WebSync>(components);
        config["WebServer"]["RestApiPort"] = 0;
        section = std::make_unique<korvan::settings::configuration::WebServer>(config, "", "WebServer");
        server = std::make_unique<korvan::web::WebServer>(section.get(), sync);
        korvan::web::Endpoint light;
        light.method = korvan::web::Method::kGet;
        light.path = "/bench/light";
        light.name = "Light";
        light.auth = korvan::web::Auth::kOpen;
        light.work = [](korvan::core::AppComponents*, const korvan::web::Request&) {
            return korvan::web::Response::Text(200, "OK");
        };
        server->AddEndpoints({light});
        server->Start(nullptr);
        loop = g_main_loop_new(nullptr, FALSE);
        loopThread = std::thread([this] { g_main_loop_run(loop); });
    }
    ~Pipeline()
    {
        g_main_loop_quit(loop);
        loopThread.join();
        g_main_loop_unref(loop);
        server->Stop();
        sync->Close();
    }
    Json::Value config;
    std::unique_ptr<korvan::settings::configuration::WebServer> section;
    std::shared_ptr<korvan::core::AppComponents> components;
    std::shared_ptr<korvan::web::WebSync> sync;
    std::unique_ptr<korvan::web::WebServer> server;
    GMainLoop* loop = nullptr;
    std::thread loopThread;
};

void BM_WebLightGet(benchmark::State& state)
{
    const auto kind = state.range(0);
    const auto connections = static_cast<int>(state.range(1));
    std::unique_ptr<BareServer> bare;
    std::unique_ptr<Pipeline> pipeline;
    std::uint16_t port = 0;
    if (kind == 0) {
        bare = std::make_unique<BareServer>();
        port = bare->Port();
    } else {
        pipeline = std::make_unique<Pipeline>();
        port = pipeline->server->GetPort();
    }
    std::vector<int> idle;
    if (kind == 2) {
        for (int i = 0; i < 500; ++i) {
            idle.push_back(Connect(port));
        }
    }
    std::vector<double> all;
    double seconds = 0;
    long requests = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
        std::vector<std::thread> clients;
        const auto start = Clock::now();
        for (int c = 0; c < connections; ++c) {
            clients.emplace_back(Load, port, kRequestsPerConnection, std::ref(latencies[static_cast<std::size_t>(c)]),
                                 std::string("/bench/light"));
        }
        for (auto& client : clients) {
            client.join();
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();
        for (const auto& list : latencies) {
            requests += static_cast<long>(list.size());
            all.insert(all.end(), list.begin(), list.end());
        }
    }
    for (const int fd : idle) {
        ::close(fd);
    }
    std::sort(all.begin(), all.end());
    const auto at = [&all](double q) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(q * (all.size() - 1))]; };
    state.counters["req_per_s"] = seconds > 0 ? requests / seconds : 0;
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

BENCHMARK(BM_WebLightGet)
    ->ArgNames({"server", "conns"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 16})
    ->Args({1, 16})
    ->Args({2, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Runs connections clients of requests each against port; requests per second.
double Rate(std::uint16_t port, int connections, const std::string& path)
{
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
    std::vector<std::thread> clients;
    const auto start = Clock::now();
    for (int c = 0; c < connections; ++c) {
        clients.emplace_back(Load, port, kRequestsPerConnection, std::ref(latencies[static_cast<std::size_t>(c)]), path);
    }
    for (auto& client : clients) {
        client.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::size_t requests = 0;
    for (const auto& list : latencies) {
        requests += list.size();
    }
    return seconds > 0 ? static_cast<double>(requests) / seconds : 0;
}

void BM_WebClockVersusBare(benchmark::State& state)
{
    const auto connections = static_cast<int>(state.range(0));
    const std::string path = "/api/device-manager/clock";
    Pipeline pipeline;
    const auto port = pipeline.server->GetPort();
    // The bare server answers the bytes the route answers (the time differs
    // from second to second, not in length).
    const int probe = Connect(port);
    std::string body;
    {
        const std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ::send(probe, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        const auto got = ::recv(probe, buffer, sizeof buffer, 0);
        const std::string answer(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
        const auto end = answer.find("\r\n\r\n");
        body = end != std::string::npos ? answer.substr(end + 4) : std::string();
        ::close(probe);
    }
    if (body.find("unixTime") == std::string::npos) {
        state.SkipWithError("the clock route did not answer");
        return;
    }
    BareServer bare(body, "application/json");
    korvan::bench::TurnMeter meter;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleTurn = meter.LongestMs();
    double bareRate = 0;
    double pipelineRate = 0;
    double longestTurn = 0;
    double longestTurnCpu = 0;
    for (auto _ : state) {
        bareRate += Rate(bare.Port(), connections, path);
        meter.Reset();
        pipelineRate += Rate(port, connections, path);
        if (meter.LongestMs() > longestTurn) {
            longestTurn = meter.LongestMs();
            longestTurnCpu = meter.LongestCpuMs();
        }
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["bare_req_per_s"] = bareRate / n;
    state.counters["pipeline_req_per_s"] = pipelineRate / n;
    state.counters["pipeline_per_bare"] = bareRate > 0 ? pipelineRate / bareRate : 0;
    state.counters["longest_turn_ms"] = longestTurn;
    state.counters["longest_turn_cpu_ms"] = longestTurnCpu;
    state.counters["idle_turn_ms"] = idleTurn;
}
BENCHMARK(BM_WebClockVersusBare)->ArgName("conns")->Arg(1)->Arg(64)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
