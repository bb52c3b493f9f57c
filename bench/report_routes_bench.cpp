// The report routes over the REST server on a trail of 100,000 entries, each
// beside its baseline in the same run:
//   BM_ReportFilterPageVersusSelect  a filter page of 500 (newest first, at the
//       offset given) through REST against the same SELECT, with the same
//       bound values, stepped through on a raw SQLite connection, and against
//       the plain SELECT of the page with LIMIT and OFFSET (offset_select),
//       which a page further down may not be read with; the REST
//       figure once with a new connection per request (rest_ms) and once on
//       one connection kept open for all (rest_kept_ms); each of the four
//       timed in a loop of its own, the loops taking turns (SELECT, REST,
//       plain SELECT, REST kept, again), so that no baseline runs right after
//       the program's large answers; means, and medians
//       beside them (this machine's wake-ups now and then take milliseconds);
//       the fastest of each beside them (min_*);
//       previous_threshold 1 runs it once more under the allocator's earlier
//       128 KiB mmap threshold, for comparison;
//   BM_ReportLatePageAfterOtherCommit  the first late page of 500 (offset
//       99,500) after another connection committed a row, as another writer
//       of the trail file would: the store's page marks and SQLite's cache of
//       the file are then of no use. Through REST (rest_ms) against the
//       statements the store ran for it, replayed with their bound values on a
//       plain read-only connection, likewise right after a commit (select_ms);
//       the same page again with nothing committed in between beside them
//       (rest_marked_ms); means, medians and the fastest of each;
//   BM_ReportWholeTrailLoopTurn  the whole trail through REST ("limit":0): the
//       longest main loop turn while it is read and sent against the longest
//       turn of the same loop at rest, and the time to the last byte;
//   BM_ReportExportRestVersusExporter  the REST export (request to the last
//       byte of the archive) against the exporter alone, and the longest main
//       loop turn while the REST export runs against the longest turn of the
//       same loop at rest, with the loop thread's processor time within it.
#include <malloc.h>
#include <sqlite3.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <glib.h>
#include <json/json.h>

#include "kesto-utils/Allocator.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/Startup.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportExporter.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "ReportTrail.h"
#include "TurnMeter.h"
#include "web/WebTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using korvan::web::testing::Exchange;
using korvan::web::testing::Post;

// Timed runs in each loop of the page benchmark.
constexpr int kRunsPerLoop = 5;

double Ms(Clock::duration span)
{
    return std::chrono::duration<double, std::milli>(span).count();
}

double Mean(const std::vector<double>& values)
{
    double sum = 0;
    for (const double value : values) {
        sum += value;
    }
    return sum / static_cast<double>(values.size());
}

double Median(std::vector<double> values)
{
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

using korvan::bench::TurnMeter;

// The instrument's web side on a trail of 100,000 entries: a system
// administrator's browser session, the real server and hand-off, the main
// loop on its own thread.
struct Instrument {
    Instrument()
    {
        el::Configurations quiet;
        quiet.setGlobally(el::ConfigurationType::Enabled, "false");
        el::Loggers::reconfigureAllLoggers(quiet);
        if (sodium_init() < 0) {
            std::abort();  // nothing is signed or hashed without it
        }
        std::string pattern = (fs::temp_directory_path() / "korvan-report-routes-XXXXXX").string();
        root = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
        fs::create_directories(root + "/config");
        database = root + "/korvan-report.sqlite";
        korvan::bench::FillTrail(database);
        store = std::make_shared<korvan::report::ReportStore>(database);
        locator = std::make_shared<korvan::FileLocator>(korvan::FileLocator::Paths{root + "/config", root, ""});
        locator->AddResourcePath(KORVAN_BENCH_RESOURCES);
        auto files = std::make_shared<korvan::FileRepository>(locator, nullptr, nullptr);
        settings = std::make_shared<korvan::Settings>(
            mainloop, files->GetJsonFile("instrument-settings.json", false),
            files->GetJsonFile("instrument-settings-validation.json", false),
            files->GetJsonFile("instrument-secret-settings.json", false),
            files->GetJsonFile("instrument-secret-settings-validation.json", false), audit, nullptr);
        kesto::Binary secret(64);
        kesto::Binary raw(32);
        crypto_sign_keypair(raw.data(), secret.data());
        keys = std::make_shared<korvan::settings::DeviceKeys>(secret, raw);

        users->AddUser("admin", "Bench-Password-2026!", kesto::UserType::kSysAdmin, "Ada", "Admin");
        korvan::user::SessionId session = 0;
        users->OpenLoginSession(&session, "admin");
        users->LogIn(session, "Bench-Password-2026!");
        token = "Authorization: Bearer " + users->GetSessionToken(session).value_or("") + "\r\n";
        store->SetUserSources(login, users);

        korvan::core::AppComponents::Members members;
        members.mainloop = mainloop;
        members.userManager = users;
        members.loginService = login;
        members.audittrailWriter = store;
        members.reportStore = store;
        members.samplingArchive = store;
        members.settings = settings;
        members.deviceKeys = keys;
        components = std::make_shared<korvan::core::AppComponents>(members);
        controller = std::make_shared<korvan::core::AppController>(components, nullptr, nullptr);
        components->SetAppController(controller);
        controller->ChangeToDomainMenuScreen();
        sync = std::make_shared<korvan::web::WebSync>(components);
        config["WebServer"]["RestApiPort"] = 0;
        section = std::make_unique<korvan::settings::configuration::WebServer>(config, "", "WebServer");
        server = std::make_unique<korvan::web::WebServer>(section.get(), sync);
        server->Start(locator);
        loop = g_main_loop_new(nullptr, FALSE);
        loopThread = std::thread([this] { g_main_loop_run(loop); });
    }
    ~Instrument()
    {
        server->Stop();
        sync->Close();
        g_main_loop_quit(loop);
        loopThread.join();
        g_main_loop_unref(loop);
        components->SetAppController(nullptr);
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    korvan::web::testing::HttpAnswer Call(const std::string& path, const std::string& body) const
    {
        return Exchange(server->GetPort(), Post(path, body, token));
    }

    std::string root;
    std::string database;
    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    std::shared_ptr<korvan::report::RecordingAudittrailWriter> audit =
        std::make_shared<korvan::report::RecordingAudittrailWriter>();
    std::shared_ptr<korvan::report::ReportStore> store;
    std::shared_ptr<korvan::FileLocator> locator;
    std::shared_ptr<korvan::Settings> settings;
    std::shared_ptr<korvan::settings::DeviceKeys> keys;
    std::shared_ptr<korvan::user::UserManager> users = std::make_shared<korvan::user::UserManager>(mainloop);
    std::shared_ptr<korvan::user::LoginService> login = std::make_shared<korvan::user::LoginService>();
    std::string token;
    std::shared_ptr<korvan::core::AppComponents> components;
    std::shared_ptr<korvan::core::AppController> controller;
    std::shared_ptr<korvan::web::WebSync> sync;
    Json::Value config;
    std::unique_ptr<korvan::settings::configuration::WebServer> section;
    std::unique_ptr<korvan::web::WebServer> server;
    GMainLoop* loop = nullptr;
    std::thread loopThread;
};

// The SELECT statements the store runs while a request is answered, with their
// bound values, as SQLite traces them.
int TraceSelect(unsigned type, void* context, void* statement, void*)
{
    if (type == SQLITE_TRACE_STMT) {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr && std::string(text).find("ORDER BY") != std::string::npos) {
            *static_cast<std::string*>(context) = text;
        }
        sqlite3_free(text);
    }
    return 0;
}

// Every SELECT the store runs while a request is answered, in order, with its
// bound values.
int TraceSelects(unsigned type, void* context, void* statement, void*)
{
    if (type == SQLITE_TRACE_STMT) {
        char* text = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
        if (text != nullptr && std::string(text).rfind("SELECT", 0) == 0) {
            static_cast<std::vector<std::string>*>(context)->push_back(text);
        }
        sqlite3_free(text);
    }
    return 0;
}

// Prepares text on its own connection and reads every column of every row.
std::size_t RunSelect(sqlite3* db, const std::string& text)
{
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        return 0;
    }
    std::size_t rows = 0;
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        ++rows;
        for (int column = 0; column < sqlite3_column_count(statement); ++column) {
            const unsigned char* value = sqlite3_column_text(statement, column);
            bytes += value != nullptr ? static_cast<std::size_t>(sqlite3_column_bytes(statement, column)) : 0;
        }
    }
    sqlite3_finalize(statement);
    benchmark::DoNotOptimize(bytes);
    return rows;
}

void BM_ReportFilterPageVersusSelect(benchmark::State& state)
{
    // For comparison only: the C library allocator's earlier fixed 128 KiB mmap
    // threshold, under which each page was a fresh mapping. The program's own
    // settings are put back at the end. A build on jemalloc has no such threshold.
    if (state.range(1) != 0 && kesto::RunsOnJemalloc()) {
        state.SkipWithError("the program runs on jemalloc, which has no mmap threshold to compare");
        return;
    }
#if defined(__GLIBC__)
    if (state.range(1) != 0) {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    }
#endif
    struct Restore {
        ~Restore() { korvan::ApplyProcessSettings(); }
    } restore;
    const Instrument instrument;
    const std::string body = R"({"limit": 500, "offset": )" + std::to_string(state.range(0)) + "}";
    std::string select;
    sqlite3* storeHandle = instrument.store->GetClient()->GetHandle();
    sqlite3_trace_v2(storeHandle, SQLITE_TRACE_STMT, TraceSelect, &select);
    const auto first = instrument.Call("/api/report/filter", body);
    sqlite3_trace_v2(storeHandle, 0, nullptr, nullptr);
    Json::Value page;
    Json::Reader().parse(first.body, page);
    if (first.status != 200 || page["entries"].size() != 500 || select.empty()) {
        state.SkipWithError("the filter route did not answer a page of 500");
        return;
    }
    // The page as one plain SELECT with LIMIT and OFFSET, the SQL a page
    // means, whatever the store runs for it: the first page's statement with
    // this page's offset.
    std::string offsetSelect;
    sqlite3_trace_v2(storeHandle, SQLITE_TRACE_STMT, TraceSelect, &offsetSelect);
    instrument.Call("/api/report/filter", R"({"limit": 500, "offset": 0})");
    sqlite3_trace_v2(storeHandle, 0, nullptr, nullptr);
    const auto offsetAt = offsetSelect.rfind(" OFFSET ");
    if (offsetAt == std::string::npos) {
        state.SkipWithError("the first page's SELECT has no OFFSET");
        return;
    }
    offsetSelect = offsetSelect.substr(0, offsetAt) + " OFFSET " + std::to_string(state.range(0));
    sqlite3* raw = nullptr;
    sqlite3_open_v2(instrument.database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The same request again on one connection kept open, as a browser sends it.
    const std::string request = Post("/api/report/filter", body, instrument.token);
    const int kept = korvan::web::testing::Connect(instrument.server->GetPort());
    std::vector<double> rest;
    std::vector<double> restKept;
    std::vector<double> plain;
    std::vector<double> plainOffset;
    // Each figure in a loop of its own, the loops taking turns: a SELECT timed
    // right after a large answer pays for the caches and heap that answer left
    // behind. Each loop's first run is not timed, for the same reason.
    const auto timed = [](std::vector<double>& into, const auto& run) {
        for (int i = 0; i <= kRunsPerLoop; ++i) {
            const auto start = Clock::now();
            if (!run()) {
                return false;
            }
            if (i > 0) {
                into.push_back(Ms(Clock::now() - start));
            }
        }
        return true;
    };
    std::string answerBody;
    for (auto _ : state) {
        if (!timed(plain, [&] { return RunSelect(raw, select) == 500; })) {
            state.SkipWithError("the SELECT did not give 500 rows");
            break;
        }
        if (!timed(rest, [&] {
                auto answer = instrument.Call("/api/report/filter", body);
                answerBody = std::move(answer.body);
                return answer.status == 200;
            })) {
            state.SkipWithError("the filter route failed");
            break;
        }
        // Far down the trail the plain SELECT reads every row above the page.
        if (!timed(plainOffset, [&] { return RunSelect(raw, offsetSelect) == 500; })) {
            state.SkipWithError("the plain SELECT did not give 500 rows");
            break;
        }
        if (!timed(restKept, [&] {
                const bool sent = korvan::web::testing::SendAll(kept, request);
                const auto answer = korvan::web::testing::ReadAnswer(kept);
                return sent && answer.status == 200 && answer.body == answerBody;
            })) {
            state.SkipWithError("the kept connection did not answer the same page");
            break;
        }
    }
    sqlite3_close(raw);
    ::close(kept);
    if (plain.empty() || rest.empty() || plainOffset.empty() || restKept.empty()) {
        return;
    }
    const double selectMs = Mean(plain);
    state.counters["rest_ms"] = Mean(rest);
    state.counters["select_ms"] = selectMs;
    state.counters["rest_per_select"] = Mean(rest) / selectMs;
    state.counters["rest_kept_ms"] = Mean(restKept);
    state.counters["rest_kept_per_select"] = Mean(restKept) / selectMs;
    state.counters["median_rest_per_select"] = Median(rest) / Median(plain);
    state.counters["median_rest_kept_per_select"] = Median(restKept) / Median(plain);
    state.counters["offset_select_ms"] = Mean(plainOffset);
    state.counters["rest_per_offset_select"] = Mean(rest) / Mean(plainOffset);
    state.counters["median_rest_per_offset_select"] = Median(rest) / Median(plainOffset);
    // The fastest of each: what is left when this machine's thread wake-ups
    // happen to be quick.
    state.counters["min_rest_ms"] = *std::min_element(rest.begin(), rest.end());
    state.counters["min_rest_kept_ms"] = *std::min_element(restKept.begin(), restKept.end());
    state.counters["min_select_ms"] = *std::min_element(plain.begin(), plain.end());
    state.counters["answer_kB"] = static_cast<double>(first.body.size()) / 1024.0;
}
BENCHMARK(BM_ReportFilterPageVersusSelect)
    ->ArgNames({"offset", "previous_threshold"})
    ->Args({0, 0})
    ->Args({99500, 0})
    ->Args({0, 1})
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ReportLatePageAfterOtherCommit(benchmark::State& state)
{
    const Instrument instrument;
    const std::string body = R"({"limit": 500, "offset": 99500})";
    sqlite3* writer = nullptr;
    sqlite3_open_v2(instrument.database.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(writer, 10000);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(writer,
                       "INSERT INTO audittrail VALUES (NULL, ?, 5, 2, 'Olga', 'Admin', 'olga', 'Other writer', 32)",
                       -1, &insert, nullptr);
    std::int64_t written = 0;
    // One row committed by the other connection, as its own transaction.
    const auto commitOne = [&] {
        sqlite3_bind_int64(insert, 1, 1800000000 + ++written);
        const bool done = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        return done;
    };
    const auto page = [&] {
        const auto answer = instrument.Call("/api/report/filter", body);
        Json::Value parsed;
        return answer.status == 200 && Json::Reader().parse(answer.body, parsed) &&
               parsed["entries"].size() == 500;
    };
    // The page once with its marks taken, then the statements of a first late
    // page after a commit, as the store runs them.
    std::vector<std::string> statements;
    sqlite3* storeHandle = instrument.store->GetClient()->GetHandle();
    const bool ready = page() && commitOne() && [&] {
        sqlite3_trace_v2(storeHandle, SQLITE_TRACE_STMT, TraceSelects, &statements);
        const bool answered = page();
        sqlite3_trace_v2(storeHandle, 0, nullptr, nullptr);
        return answered;
    }();
    if (!ready || statements.empty()) {
        sqlite3_finalize(insert);
        sqlite3_close(writer);
        state.SkipWithError("the late page was not answered after another connection's commit");
        return;
    }
    sqlite3* raw = nullptr;
    sqlite3_open_v2(instrument.database.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const auto replay = [&] {
        std::size_t rows = 0;
        for (const auto& text : statements) {
            rows += RunSelect(raw, text);
        }
        return rows >= 500;
    };
    replay();
    std::vector<double> rest;
    std::vector<double> plain;
    std::vector<double> marked;
    const auto timed = [](std::vector<double>& into, const auto& run) {
        const auto start = Clock::now();
        const bool ran = run();
        into.push_back(Ms(Clock::now() - start));
        return ran;
    };
    bool failed = false;
    int round = 0;
    for (auto _ : state) {
        // Taking turns which of the two comes first after its commit.
        ++round;
        for (int turn = 0; turn < 2 && !failed; ++turn) {
            const bool restTurn = (turn == 0) == (round % 2 == 0);
            failed = !commitOne() || !(restTurn ? timed(rest, page) : timed(plain, replay));
        }
        failed = failed || !timed(marked, page);
        if (failed) {
            state.SkipWithError("a late page or its statements failed");
            break;
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(writer);
    sqlite3_close(raw);
    if (failed || rest.empty() || plain.empty()) {
        return;
    }
    state.counters["rest_ms"] = Mean(rest);
    state.counters["select_ms"] = Mean(plain);
    state.counters["rest_per_select"] = Mean(rest) / Mean(plain);
    state.counters["median_rest_per_select"] = Median(rest) / Median(plain);
    state.counters["min_rest_ms"] = *std::min_element(rest.begin(), rest.end());
    state.counters["min_select_ms"] = *std::min_element(plain.begin(), plain.end());
    state.counters["rest_marked_ms"] = Mean(marked);
    state.counters["statements"] = static_cast<double>(statements.size());
}
BENCHMARK(BM_ReportLatePageAfterOtherCommit)->Iterations(12)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportWholeTrailLoopTurn(benchmark::State& state)
{
    const Instrument instrument;
    TurnMeter meter;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double idleTurn = meter.LongestMs();
    double longestTurn = 0;
    double total = 0;
    double answerMiB = 0;
    for (auto _ : state) {
        meter.Reset();
        const auto start = Clock::now();
        const auto answer = instrument.Call("/api/report/filter", R"({"limit":0})");
        total += Ms(Clock::now() - start);
        longestTurn = std::max(longestTurn, meter.LongestMs());
        if (answer.status != 200 || answer.body.size() < 1000) {
            state.SkipWithError("the whole trail was not answered");
            break;
        }
        answerMiB = static_cast<double>(answer.body.size()) / (1024.0 * 1024.0);
    }
    state.counters["rest_ms"] = total / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
    state.counters["longest_turn_ms"] = longestTurn;
    state.counters["idle_turn_ms"] = idleTurn;
    state.counters["answer_MiB"] = answerMiB;
}
BENCHMARK(BM_ReportWholeTrailLoopTurn)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReportExportRestVersusExporter(benchmark::State& state)
{
    const Instrument instrument;
    TurnMeter meter;
    double rest = 0;
    double alone = 0;
    double longestTurn = 0;
    double longestTurnCpu = 0;
    double idleTurn = 0;
    double archiveMiB = 0;
    long runs = 0;
    for (auto _ : state) {
        // The loop at rest for as long as an export takes, as the floor.
        meter.Reset();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        idleTurn = std::max(idleTurn, meter.LongestMs());

        meter.Reset();
        auto start = Clock::now();
        const auto answer = instrument.Call("/api/report/export", "{}");
        rest += Ms(Clock::now() - start);
        if (meter.LongestMs() > longestTurn) {
            longestTurn = meter.LongestMs();
            longestTurnCpu = meter.LongestCpuMs();
        }
        if (answer.status != 200 || answer.body.size() < 1000) {
            state.SkipWithError("the export route failed");
            break;
        }
        archiveMiB = static_cast<double>(answer.body.size()) / (1024.0 * 1024.0);

        const std::string archive = instrument.root + "/alone-" + std::to_string(runs) + ".zip";
        korvan::report::ReportExporter exporter(instrument.keys.get(), instrument.store.get(),
                                                instrument.store.get(), instrument.settings.get(),
                                                instrument.locator, true);
        start = Clock::now();
        const kesto::ErrorCode code = exporter.WriteArchive(archive);
        alone += Ms(Clock::now() - start);
        fs::remove(archive);
        if (code != kesto::kNoError) {
            state.SkipWithError("the exporter failed");
            break;
        }
        ++runs;
    }
    if (runs > 0) {
        const auto n = static_cast<double>(runs);
        state.counters["rest_ms"] = rest / n;
        state.counters["exporter_ms"] = alone / n;
        state.counters["rest_per_exporter"] = rest / alone;
        state.counters["longest_turn_ms"] = longestTurn;
        state.counters["longest_turn_cpu_ms"] = longestTurnCpu;
        state.counters["idle_longest_turn_ms"] = idleTurn;
        state.counters["archive_MiB"] = archiveMiB;
    }
}
BENCHMARK(BM_ReportExportRestVersusExporter)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
