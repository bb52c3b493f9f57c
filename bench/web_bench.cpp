// A light open GET through the whole REST pipeline (parser, router, hand-off
// to the GLib main loop and back) against a bare Beast server answering the
// same text on its own thread, both driven by wrk (a load generator in a
// process of its own that outruns either server): keep-alive connections,
// each sending its next request when the answer is in. The servers run under
// the program's own start-up settings (the benchmark program's main applies
// them as the application's does).
// Counters: answers per second, the 2xx answers among them (served_req_per_s;
// the program answers open calls beyond its share of the main loop with 503,
// refused_share, and closes the connection of each: dropped_connections, per
// client run), the p50/p99 latency in microseconds, and the cores the
// server and the client kept busy.
// Args: server (0 bare, 1 pipeline, 2 pipeline with 500 idle connections open),
// connections, client threads.
// BM_WebLoggedInVersusAnonymous: the same light route (the clock) called with
// the Bearer of a logged-in web session and without one, at a site of 10 and
// of 1,000 users, each in a client run of its own, alternating; the logged-in
// call has its user's current record checked on every request.
// logged_in_per_anonymous is the median of the runs' ratios of 2xx answers a
// second.
// BM_WebClockVersusBare: the instrument's own light route (GET
// /api/device-manager/clock) through the pipeline against the bare server
// answering the same bytes, each in a client run of its own, alternating;
// pipeline_per_bare is the median of the runs' ratios of 2xx answers a second; longest_turn_ms the
// longest main-loop turn under that load against idle_turn_ms, the same loop at
// rest, and longest_turn_cpu_ms the loop thread's processor time within that
// longest turn.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <chrono>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <utility>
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
#include "SiteUserList.h"
#include "TurnMeter.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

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

// From source, a loopback address: one address may hold only its share of the
// server's connections.
int Connect(std::uint16_t port, in_addr_t source = INADDR_LOOPBACK)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (source != INADDR_LOOPBACK) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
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

// What a wrk run against a server gave: requests a second, latency quantiles,
// and the processor time the server's process and the client used a second
// of the run (cores busy): a single-threaded server near 1 with a client well
// below its threads is the server's limit, not the client's.
struct ClientRun {
    // Every answer a second, and the 2xx answers among them (the program
    // refuses open calls beyond its share with 503).
    double rate = 0;
    double servedRate = 0;
    double refusedShare = 0;
    double p50Us = 0;
    double p99Us = 0;
    double serverCpus = 0;
    double clientCpus = 0;
    // Connections the server ended under the client (it closes the
    // connection of a refused call), read and write errors and time-outs.
    long socketErrors = 0;
    std::string problem;
};

double CpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& value) { return static_cast<double>(value.tv_sec) + value.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Drives path on port with wrk: keep-alive connections spread over threads,
// each sending its next request when the answer is in, for seconds, each
// request with header ("Name: value") when one is given. A server that must
// serve all (the bare one) fails the run on any refusal or dropped
// connection.
ClientRun RunClient(std::uint16_t port, const std::string& path, int connections, int threads, int seconds,
                    bool mustServeAll, const std::string& header = {})
{
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    const std::string script = KORVAN_BENCH_SOURCE "/bench/wrk-summary.lua";
    std::vector<std::string> arguments = {"wrk", "-t", std::to_string(threads), "-c", std::to_string(connections),
                                          "-d", std::to_string(seconds) + "s", "--timeout", "10s", "-s", script};
    if (!header.empty()) {
        arguments.insert(arguments.end(), {"-H", header});
    }
    arguments.push_back(url);
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    ClientRun run;
    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    const double serverBefore = CpuSeconds(RUSAGE_SELF);
    const double clientBefore = CpuSeconds(RUSAGE_CHILDREN);
    const auto start = Clock::now();
    const bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr,
                                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                                      nullptr, nullptr, &out, nullptr, &status, &error);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!spawned) {
        run.problem = std::string("wrk did not start (apt-get install wrk): ") + (error != nullptr ? error->message : "");
        g_clear_error(&error);
        return run;
    }
    run.serverCpus = (CpuSeconds(RUSAGE_SELF) - serverBefore) / wall;
    run.clientCpus = (CpuSeconds(RUSAGE_CHILDREN) - clientBefore) / wall;
    const std::string text = out != nullptr ? out : "";
    g_free(out);
    long requests = 0;
    long durationUs = 0;
    long p50 = 0;
    long p99 = 0;
    long statusErrors = 0;
    long connectErrors = 0;
    long readErrors = 0;
    long writeErrors = 0;
    long timeouts = 0;
    const auto line = text.find("wrk-summary ");
    if (!g_spawn_check_wait_status(status, nullptr) || line == std::string::npos ||
        std::sscanf(text.c_str() + line,
                    "wrk-summary requests=%ld duration_us=%ld p50_us=%ld p99_us=%ld status_errors=%ld "
                    "connect_errors=%ld read_errors=%ld write_errors=%ld timeouts=%ld",
                    &requests, &durationUs, &p50, &p99, &statusErrors, &connectErrors, &readErrors, &writeErrors,
                    &timeouts) != 9) {
        run.problem = "wrk gave no figures: " + text;
        return run;
    }
    if (requests == 0 || durationUs <= 0) {
        run.problem = "wrk sent no request";
        return run;
    }
    run.socketErrors = connectErrors + readErrors + writeErrors + timeouts;
    if (mustServeAll && (statusErrors != 0 || run.socketErrors != 0)) {
        run.problem = "the server refused " + std::to_string(statusErrors) + " requests and dropped " +
                      std::to_string(run.socketErrors) + " connections";
        return run;
    }
    run.rate = static_cast<double>(requests) / (static_cast<double>(durationUs) / 1e6);
    run.servedRate = static_cast<double>(requests - statusErrors) / (static_cast<double>(durationUs) / 1e6);
    run.refusedShare = static_cast<double>(statusErrors) / static_cast<double>(requests);
    run.p50Us = static_cast<double>(p50);
    run.p99Us = static_cast<double>(p99);
    return run;
}

// Runs a and b, the first of the pair alternating with round, so that neither
// always follows the other on a machine whose load drifts.
std::pair<ClientRun, ClientRun> RunAlternating(std::size_t round, const std::function<ClientRun()>& a,
                                               const std::function<ClientRun()>& b)
{
    std::pair<ClientRun, ClientRun> runs;
    if (round % 2 == 0) {
        runs.first = a();
        runs.second = b();
    } else {
        runs.second = b();
        runs.first = a();
    }
    return runs;
}

// Paired client runs of two kinds (a baseline first): each kind's 2xx answers
// a second, refused share and server cores, and the ratio of the second's
// answers to the first's, pair by pair.
struct PairedRuns {
    void Add(const ClientRun& first, const ClientRun& second)
    {
        firstRates.push_back(first.servedRate);
        secondRates.push_back(second.servedRate);
        ratios.push_back(second.servedRate / first.servedRate);
        firstRefused += first.refusedShare;
        secondRefused += second.refusedShare;
        firstCpus += first.serverCpus;
        secondCpus += second.serverCpus;
    }
    std::size_t Count() const { return ratios.size(); }
    // "<first>_req_per_s", "<second>_per_<first>" (the median ratio, with its
    // min_ and max_), "<kind>_refused_share", "<kind>_cpus",
    // "<kind>_cpu_us_per_answer".
    void Report(benchmark::State& state, const std::string& first, const std::string& second) const
    {
        const auto n = static_cast<double>(ratios.size());
        const auto mean = [n](const std::vector<double>& values) {
            return std::accumulate(values.begin(), values.end(), 0.0) / n;
        };
        const std::string ratio = second + "_per_" + first;
        state.counters[first + "_req_per_s"] = mean(firstRates);
        state.counters[second + "_req_per_s"] = mean(secondRates);
        state.counters[ratio] = Median(ratios);
        state.counters["min_" + ratio] = *std::min_element(ratios.begin(), ratios.end());
        state.counters["max_" + ratio] = *std::max_element(ratios.begin(), ratios.end());
        state.counters[first + "_refused_share"] = firstRefused / n;
        state.counters[second + "_refused_share"] = secondRefused / n;
        state.counters[first + "_cpus"] = firstCpus / n;
        state.counters[second + "_cpus"] = secondCpus / n;
        // The server's processor time an answer, less swayed by a busy
        // machine's scheduling than answers a second are.
        state.counters[first + "_cpu_us_per_answer"] = 1e6 * firstCpus / n / mean(firstRates);
        state.counters[second + "_cpu_us_per_answer"] = 1e6 * secondCpus / n / mean(secondRates);
    }

    std::vector<double> firstRates;
    std::vector<double> secondRates;
    std::vector<double> ratios;
    double firstRefused = 0;
    double secondRefused = 0;
    double firstCpus = 0;
    double secondCpus = 0;
};

struct Pipeline {
    // users: the user manager of the components (none: the program without one).
    explicit Pipeline(std::shared_ptr<korvan::user::UserManager> users = nullptr)
    {
        korvan::core::AppComponents::Members members;
        members.userManager = std::move(users);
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

constexpr int kClientSeconds = 2;

void BM_WebLightGet(benchmark::State& state)
{
    const auto kind = state.range(0);
    const auto connections = static_cast<int>(state.range(1));
    const auto threads = static_cast<int>(state.range(2));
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
        // 50 from each of ten other loopback addresses, each within its share.
        for (int i = 0; i < 500; ++i) {
            const int fd = Connect(port, INADDR_LOOPBACK + 256 + static_cast<in_addr_t>(i / 50));
            if (fd >= 0) {
                idle.push_back(fd);
            }
        }
        for (int wait = 0; wait < 100 && pipeline->server->GetConnectionCount() < 500; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pipeline->server->GetConnectionCount() < 500) {
            state.SkipWithError("the server did not keep 500 idle connections");
        }
    }
    std::vector<double> rates;
    std::vector<double> served;
    double refused = 0;
    double dropped = 0;
    std::vector<double> p50;
    std::vector<double> p99;
    double serverCpus = 0;
    double clientCpus = 0;
    for (auto _ : state) {
        const auto run = RunClient(port, "/bench/light", connections, threads, kClientSeconds, kind == 0);
        if (!run.problem.empty()) {
            state.SkipWithError(run.problem.c_str());
            break;
        }
        rates.push_back(run.rate);
        served.push_back(run.servedRate);
        refused += run.refusedShare;
        dropped += static_cast<double>(run.socketErrors);
        p50.push_back(run.p50Us);
        p99.push_back(run.p99Us);
        serverCpus += run.serverCpus;
        clientCpus += run.clientCpus;
    }
    for (const int fd : idle) {
        ::close(fd);
    }
    if (rates.empty()) {
        return;
    }
    const auto n = static_cast<double>(rates.size());
    state.counters["req_per_s"] = std::accumulate(rates.begin(), rates.end(), 0.0) / n;
    state.counters["served_req_per_s"] = std::accumulate(served.begin(), served.end(), 0.0) / n;
    state.counters["refused_share"] = refused / n;
    state.counters["dropped_connections"] = dropped / n;
    state.counters["p50_us"] = Median(p50);
    state.counters["p99_us"] = Median(p99);
    state.counters["server_cpus"] = serverCpus / n;
    state.counters["client_cpus"] = clientCpus / n;
}

// The bare rows at 62 connections with 1, 2 and 4 client threads show the
// client's ceiling: once more threads no longer raise the bare server's rate,
// the client is not what limits it. 62 connections are the most one address
// may hold on the program's server.
BENCHMARK(BM_WebLightGet)
    ->ArgNames({"server", "conns", "client_threads"})
    ->Args({0, 1, 1})
    ->Args({1, 1, 1})
    ->Args({0, 16, 4})
    ->Args({1, 16, 4})
    ->Args({0, 62, 1})
    ->Args({0, 62, 2})
    ->Args({0, 62, 4})
    ->Args({1, 62, 4})
    ->Args({2, 1, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_WebClockVersusBare(benchmark::State& state)
{
    const auto connections = static_cast<int>(state.range(0));
    const auto threads = static_cast<int>(state.range(1));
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
    PairedRuns runs;
    double longestTurn = 0;
    double longestTurnCpu = 0;
    double clientCpus = 0;
    double pipelineAnswered = 0;
    double dropped = 0;
    // Each server in a run of its own.
    for (auto _ : state) {
        const auto runBare = [&] { return RunClient(bare.Port(), path, connections, threads, kClientSeconds, true); };
        const auto runPipeline = [&] {
            meter.Reset();
            auto run = RunClient(port, path, connections, threads, kClientSeconds, false);
            if (meter.LongestMs() > longestTurn) {
                longestTurn = meter.LongestMs();
                longestTurnCpu = meter.LongestCpuMs();
            }
            return run;
        };
        const auto [bareRun, pipelineRun] = RunAlternating(runs.Count(), runBare, runPipeline);
        if (!bareRun.problem.empty() || !pipelineRun.problem.empty()) {
            state.SkipWithError((bareRun.problem.empty() ? pipelineRun.problem : bareRun.problem).c_str());
            return;
        }
        runs.Add(bareRun, pipelineRun);
        pipelineAnswered += pipelineRun.rate;
        dropped += static_cast<double>(pipelineRun.socketErrors);
        clientCpus += std::max(bareRun.clientCpus, pipelineRun.clientCpus);
    }
    runs.Report(state, "bare", "pipeline");
    const auto n = static_cast<double>(runs.Count());
    state.counters["pipeline_answers_per_s"] = pipelineAnswered / n;
    state.counters["pipeline_dropped_connections"] = dropped / n;
    state.counters["client_cpus"] = clientCpus / n;
    state.counters["longest_turn_ms"] = longestTurn;
    state.counters["longest_turn_cpu_ms"] = longestTurnCpu;
    state.counters["idle_turn_ms"] = idleTurn;
}
BENCHMARK(BM_WebClockVersusBare)
    ->ArgNames({"conns", "client_threads"})
    ->Args({1, 1})
    ->Args({62, 4})
    ->Iterations(6)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A site of n users with one of them, a user administrator, logged in on the
// web, and the pipeline over its user manager.
struct LoggedInSite {
    explicit LoggedInSite(int n)
    {
        // A password that expires, as a site's passwords do: its date is
        // part of the record's check.
        korvan::bench::WriteSiteUserList(
            dir, korvan::bench::MakeSiteUser("user0", kesto::UserType::kUserAdmin, kPassword, 12), n);
        users = korvan::bench::OpenSiteUserList(dir, mainloop);
        korvan::user::SessionId session = 0;
        const std::string name = "user" + std::to_string(n / 2);
        if (users->OpenLoginSession(&session, name) != kesto::kNoError || !users->GetNonce(session)) {
            problem = "no web session for " + name;
            return;
        }
        if (const auto code = users->LogIn(session, kPassword); code != kesto::kNoError) {
            problem = "login refused: " + std::to_string(code);
            return;
        }
        bearer = "Authorization: Bearer " + users->GetSessionToken(session).value_or("");
        pipeline = std::make_unique<Pipeline>(users);
    }
    static constexpr const char* kPassword = "Bench-Password-2026!";
    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<korvan::user::UserManager> users;
    std::string bearer;
    std::string problem;
    std::unique_ptr<Pipeline> pipeline;
};

void BM_WebLoggedInVersusAnonymous(benchmark::State& state)
{
    const auto users = static_cast<int>(state.range(0));
    const auto connections = static_cast<int>(state.range(1));
    const auto threads = static_cast<int>(state.range(2));
    const std::string path = "/api/device-manager/clock";
    LoggedInSite site(users);
    if (!site.problem.empty()) {
        state.SkipWithError(site.problem.c_str());
        return;
    }
    const auto port = site.pipeline->server->GetPort();
    PairedRuns runs;
    for (auto _ : state) {
        const auto [anonymous, loggedIn] = RunAlternating(
            runs.Count(), [&] { return RunClient(port, path, connections, threads, kClientSeconds, false); },
            [&] { return RunClient(port, path, connections, threads, kClientSeconds, false, site.bearer); });
        if (!anonymous.problem.empty() || !loggedIn.problem.empty()) {
            state.SkipWithError((anonymous.problem.empty() ? loggedIn.problem : anonymous.problem).c_str());
            return;
        }
        runs.Add(anonymous, loggedIn);
    }
    runs.Report(state, "anonymous", "logged_in");
}
BENCHMARK(BM_WebLoggedInVersusAnonymous)
    ->ArgNames({"users", "conns", "client_threads"})
    ->Args({10, 1, 1})
    ->Args({1000, 1, 1})
    ->Args({10, 16, 4})
    ->Args({1000, 16, 4})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
