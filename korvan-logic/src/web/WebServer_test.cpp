#include "korvan-logic/web/WebServer.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <cstdio>
#include <random>
#include <thread>
#include <tuple>

#include "kesto-utils/CommandRunner.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/StringUtils.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/ILoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/IDevicePowerState.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/web/BaseApi.h"
#include "korvan-logic/web/Dtos.h"
#include "korvan-logic/web/WebSync.h"
#include "web/HostNames.h"
#include "web/WebServerTestFixture.h"
#include "web/WebTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;
using servertest::Answer;
using servertest::WebServerTest;

TEST_F(WebServerTest, AnswersOnTheWireAsClientsExpect)
{
    auto echo = Row(Method::kGet, "/test/echo/{index}", "Echo", Auth::kBearer,
                    [](core::AppComponents*, const Request& request) {
                        return Response::Text(200, std::to_string(request.ParamUInt64("index")));
                    });
    echo.params = {{"index", ParamKind::kPath, ParamType::kUInt64}};
    echo.session = SessionRule::kAny;
    StartServer({echo, Row(Method::kGet, "test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});

    const auto landing = Call(Get("/"));
    EXPECT_EQ(landing.statusLine, "HTTP/1.1 302 Moved Temporarily");
    EXPECT_EQ(landing.Header("location"), "/index.html");
    EXPECT_EQ(landing.Header("server"), "oatpp/1.2.0");
    EXPECT_EQ(landing.Header("content-length"), "0");
    EXPECT_TRUE(landing.body.empty());

    const auto missing = Call(Post("/nope", ""));
    EXPECT_EQ(missing.statusLine, "HTTP/1.1 404 Not Found");
    EXPECT_EQ(missing.Header("content-type"), "application/json");
    EXPECT_EQ(missing.body, R"({"status":"ERROR","code":404,"message":"Current url has no mapping"})");
    EXPECT_FALSE(missing.Has("server")) << "errors of the HTTP layer go out bare";
    // Under /api/ a path no row takes is missing too, not the landing page.
    for (const std::string path : {"/api/archiver/app-log", "//api/nothing?x=1", "/%61pi/x", "/api"}) {
        EXPECT_EQ(Call(Get(path)).body, missing.body) << path;
    }
    EXPECT_EQ(Call(Get("/apiary.html")).status, 200) << "a page whose name merely starts so";

    // A token offered for a WebSocket opens no ordinary route.
    for (const std::string header : {"", "Authorization: Bearer \r\n", "Authorization: Basic abc\r\n",
                                     "Authorization: bearer 0123\r\n",
                                     "Upgrade: websocket\r\nSec-WebSocket-Protocol: 0123\r\n"}) {
        const auto refused = Call(Get("/test/echo/1", header));
        EXPECT_EQ(refused.status, 401) << header;
        EXPECT_EQ(refused.Header("www-authenticate"), "Bearer realm=\"AUTHORIZED\"") << header;
        EXPECT_EQ(refused.body, R"({"status":"ERROR","code":401,"message":"Authorization Required"})");
    }
    const auto token = "Authorization: Bearer x\r\n";
    EXPECT_EQ(Call(Get("/test/echo/42", token)).body, "42");
    EXPECT_EQ(Call(Get("/test/echo/-1", token)).body, "18446744073709551615");
    const auto invalid = Call(Get("/test/echo/4x", token));
    EXPECT_EQ(invalid.status, 400);
    EXPECT_EQ(invalid.body,
              R"({"status":"ERROR","code":400,"message":"Invalid PATH parameter 'index'. Expected type is 'UInt64'"})");
    EXPECT_EQ(Call("get /test/open HTTP/1.1\r\nHost: localhost\r\n\r\n").status, 404) << "methods are case-sensitive";

    // Keep-alive: two requests on one connection; text answers carry no content type.
    auto twice = std::async(std::launch::async, [port = server_->GetPort()] {
        const int fd = Connect(port);
        SendAll(fd, Get("/test/open"));
        auto first = ReadAnswer(fd);
        SendAll(fd, Get("/test/open?x=1"));
        auto second = ReadAnswer(fd);
        ::close(fd);
        return std::make_pair(first, second);
    });
    const auto [first, second] = AwaitWithLoop(twice);
    EXPECT_EQ(first.body, "OK");
    EXPECT_EQ(first.Header("connection"), "keep-alive");
    EXPECT_EQ(first.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(second.body, "OK");
    EXPECT_EQ(worksRun_, 2);
}

TEST_F(WebServerTest, AWorkPastItsTimeAnswers500AndTheNextRequestWaitsForIt)
{
    std::atomic<bool> blockDone{false};
    auto block = Row(Method::kGet, "/test/block", "Block", Auth::kOpen,
                     [&blockDone](core::AppComponents*, const Request&) {
                         std::this_thread::sleep_for(std::chrono::seconds(6));
                         blockDone = true;
                         return Response::Text(200, "late");
                     });
    block.handOff.timeout = std::chrono::milliseconds(0);
    StartServer({block, Row(Method::kGet, "/test/open", "Open", Auth::kOpen,
                            [&blockDone](core::AppComponents*, const Request&) {
                                return Response::Text(200, blockDone ? "after" : "before");
                            })});
    kesto::testing::LogCapture log;

    auto calls = std::async(std::launch::async, [port = server_->GetPort()] {
        const auto start = std::chrono::steady_clock::now();
        auto first = Exchange(port, Get("/test/block"));
        const auto firstTook = std::chrono::steady_clock::now() - start;
        auto second = Exchange(port, Get("/test/open"));
        return std::make_tuple(first, firstTook, second);
    });
    const auto [first, firstTook, second] = AwaitWithLoop(calls);
    EXPECT_EQ(first.status, 500);
    EXPECT_TRUE(first.body.empty());
    EXPECT_FALSE(first.Has("content-type"));
    EXPECT_GE(firstTook, std::chrono::milliseconds(4900)) << "the work had 5 s to end";
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.body, "after") << "the next work starts once the abandoned one has ended";
    EXPECT_TRUE(log.Contains("Execution of function Block() takes longer than expected! - returning error!"));
    EXPECT_TRUE(log.Contains("Waiting for previouse function to finish before starting Open"));
}

TEST_F(WebServerTest, AWorkWithoutATimeLimitRunsPastTheStartDeadline)
{
    // A long export: its work goes off the loop and takes longer than a work
    // is given to start.
    auto slow = Row(Method::kGet, "/test/slow", "Slow", Auth::kOpen, [](core::AppComponents*, const Request&) {
        return Response::OffLoop([]() -> MainLoopStep {
            std::this_thread::sleep_for(WebSync::kStartTimeout + std::chrono::seconds(1));
            return [](core::AppComponents*) { return Response::Text(200, "late"); };
        });
    });
    slow.handOff.timeout = std::nullopt;
    StartServer({slow});
    kesto::testing::LogCapture log;
    auto call =
        std::async(std::launch::async, [port = server_->GetPort()] { return Exchange(port, Get("/test/slow")); });
    const auto answer = AwaitWithLoop(call);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "late");
    EXPECT_FALSE(log.Contains("takes longer than expected"));
}

TEST_F(WebServerTest, OversizedAndCrossSiteRequestsAreRefusedBeforeAnythingRuns)
{
    auto small = Row(Method::kPost, "/test/small", "Small", Auth::kOpen, Answer(worksRun_, "OK"));
    small.body = {"data", BodyKind::kText, "String"};
    StartServer({small});

    const std::string big(2 * 1024 * 1024, 'x');
    EXPECT_EQ(Call(Post("/test/small", big)).status, 413);
    const std::string chunked = "POST /test/small HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                std::string("200000\r\n") + big.substr(0, 0x200000) + "\r\n0\r\n\r\n";
    EXPECT_EQ(Call(chunked).status, 413);
    EXPECT_EQ(Call(Post("/test/small", "{}", "Origin: http://evil.example\r\n")).status, 403);
    EXPECT_EQ(Call(Post("/test/small", "{}", "Origin: null\r\n")).status, 403);
    for (const std::string foreign :
         {"Origin: http://evil.example\r\n", "Origin: null\r\n", "Sec-Fetch-Site: cross-site\r\n",
          "Sec-Fetch-Site: same-site\r\n", "Origin: https://localhost\r\n", "Origin: http://localhost@evil\r\n",
          "Referer: http://evil.example/page.html\r\n", "Referer: https://localhost/index.html\r\n",
          "Origin: http://evil.example\r\nReferer: http://localhost/\r\n"}) {
        EXPECT_EQ(Call(Post("/test/small", "{}", foreign)).status, 403) << foreign;
    }
    // A folded line could carry a field inside the one before it.
    EXPECT_EQ(Call(Post("/test/small", "{}", "X-Note: a\r\n Origin: http://evil.example\r\n")).status, 400);
    EXPECT_EQ(Call(Post("/test/small", "{}", "Sec-Fetch-Site:\r\n\tcross-site\r\n")).status, 400);
    EXPECT_EQ(worksRun_, 0);

    for (const std::string own : {"Origin: http://localhost\r\nSec-Fetch-Site: same-origin\r\n",
                                  "Referer: http://localhost/index.html\r\n", "Sec-Fetch-Site: none\r\n"}) {
        EXPECT_EQ(Call(Post("/test/small", "{}", own)).status, 200) << own;
    }
    EXPECT_EQ(Call(Post("/test/small", std::string(64 * 1024, 'y'))).status, 200);
    EXPECT_EQ(worksRun_, 4);
}

// A page of another site whose name its DNS points at this instrument sends
// that name as Host: refused before anything runs, whatever the route. The
// instrument's names are what the host itself holds (its name, its addresses,
// the full name its own files give) and what the application configuration
// adds; a name on the host's own line that is not the host's is an alias, and
// a Host no client sends is a bad request.
TEST_F(WebServerTest, OnlyRequestsThatNameThisInstrumentAreServed)
{
    char hostName[256] = {};
    ASSERT_EQ(::gethostname(hostName, sizeof hostName - 1), 0);
    const std::string host = kesto::ToLower(hostName);
    ASSERT_FALSE(host.empty());
    const std::string shortName = host.substr(0, host.find('.'));
    kesto::WriteToFile(dir_ / "hosts", "127.0.0.1 localhost\n# 10.0.0.9 " + shortName + ".commented.example " +
                                           shortName + "\n127.0.1.1\t" + shortName + ".Lab.Example. " + shortName +
                                           " evil.example  # an alias\n10.0.0.8 " + shortName +
                                           ".elsewhere.example other\n");
    // The resolver configuration is often a link to one its manager writes.
    kesto::WriteToFile(dir_ / "resolv.real", "nameserver 10.0.0.1\nsearch first.example\ndomain site.example ; x\n");
    std::filesystem::create_symlink(dir_ / "resolv.real", dir_ / "resolv.conf");
    SetOwnNameFilesForTesting(dir_ / "hosts", dir_ / "resolv.conf");
    config_["WebServer"]["ExtraHostNames"].append("Sampler-East.Plant.Example.");
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    const auto port = std::to_string(server_->GetPort());
    for (const std::string& name :
         std::vector<std::string>{"evil.example", "evil.example:" + port, "localhost.evil.example",
                                  "127.0.0.1.evil.example", "[::2]", host + ".evil.example",
                                  shortName + ".elsewhere.example", shortName + ".commented.example",
                                  shortName + ".first.example", "sampler-east.plant.example.evil"}) {
        const auto refused = Call("GET /test/open HTTP/1.1\r\nHost: " + name + "\r\n\r\n");
        EXPECT_EQ(refused.status, 421) << name;
        EXPECT_EQ(refused.body, R"({"status":"ERROR","code":421,"message":"Misdirected Request"})") << name;
    }
    EXPECT_EQ(Call("GET /nowhere HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 421);
    for (const std::string& name : {std::string("localhost:99999"), std::string("localhost:80x"),
                                    std::string("local host"), std::string("[::1"), std::string("[::1]:65536")}) {
        EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: " + name + "\r\n\r\n").status, 400) << name;
    }
    EXPECT_EQ(worksRun_, 0);

    for (const std::string& name :
         {std::string("localhost"), "LocalHost:" + port, "127.0.0.1:" + port, std::string("[::1]:") + port,
          std::string("[::1]:65535"), host, shortName + ".local", shortName + ".LOCAL.:" + port,
          shortName + ".lab.example", shortName + ".lab.example:" + port, shortName + ".site.example",
          std::string("sampler-east.plant.example"), "SAMPLER-EAST.plant.example.:" + port}) {
        EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: " + name + "\r\n\r\n").body, "OK") << name;
    }
    // A file that cannot be read when the names are read again keeps the names it gave.
    std::filesystem::remove(dir_ / "hosts");
    std::filesystem::create_directory(dir_ / "hosts");
    SetConfiguredOwnNames({});
    EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: " + shortName + ".site.example\r\n\r\n").body, "OK");
    EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: sampler-east.plant.example\r\n\r\n").status, 421);
    SetOwnNameFilesForTesting(dir_ / "hosts", dir_ / "resolv.conf");
    EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: " + shortName + ".site.example\r\n\r\n").status, 421)
        << "a source first read unreadable gives nothing";
    SetOwnNameFilesForTesting("/etc/hosts", "/etc/resolv.conf");

    // Which host a request is for must be plain: named once, and never
    // otherwise in the target.
    const int served = worksRun_;
    for (const std::string& request :
         {std::string("GET /test/open HTTP/1.1\r\n\r\n"),
          std::string("GET /test/open HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"),
          std::string("GET /test/open HTTP/1.1\r\nHost: localhost\r\nhost: localhost\r\n\r\n"),
          std::string("GET http://evil.example/test/open HTTP/1.1\r\nHost: localhost\r\n\r\n"),
          std::string("GET https://localhost/test/open HTTP/1.1\r\nHost: localhost\r\n\r\n"),
          std::string("GET http://localhost@evil.example/test/open HTTP/1.1\r\nHost: localhost\r\n\r\n"),
          std::string("GET http://localhost:99999/test/open HTTP/1.1\r\nHost: localhost\r\n\r\n")}) {
        EXPECT_EQ(Call(request).status, 400) << request;
    }
    EXPECT_EQ(worksRun_, served);
    EXPECT_EQ(Call("GET HTTP://LOCALHOST:" + port + "/test/open?x=1 HTTP/1.1\r\nHost: localhost\r\n\r\n").body,
              "OK");
    EXPECT_EQ(Call("GET /test/open HTTP/1.0\r\n\r\n").body, "OK") << "an old client names no host";
}

// A name not known makes the host's files be read again, at most once a second
// however many requests name unknown hosts: no client makes the instrument
// read its files for every request. A name added to them is taken up then.
TEST_F(WebServerTest, UnknownNamesReadTheHostsFilesAgainAtMostOnceASecond)
{
    char hostName[256] = {};
    ASSERT_EQ(::gethostname(hostName, sizeof hostName - 1), 0);
    const std::string host = kesto::ToLower(hostName);
    const std::string shortName = host.substr(0, host.find('.'));
    ASSERT_FALSE(shortName.empty());
    // A directory where the hosts file should be: each read warns of it.
    std::filesystem::create_directory(dir_ / "hosts");
    kesto::WriteToFile(dir_ / "resolv.conf", "nameserver 10.0.0.1\n");
    SetOwnNameFilesForTesting(dir_ / "hosts", dir_ / "resolv.conf");
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    kesto::testing::LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 40; ++i) {
        const auto name = "unknown-" + std::to_string(i) + ".example";
        EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: " + name + "\r\n\r\n").status, 421) << name;
    }
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(log.Count("Cannot read " + (dir_ / "hosts")), seconds + 1);

    std::filesystem::remove(dir_ / "hosts");
    kesto::WriteToFile(dir_ / "hosts", "127.0.1.1 " + shortName + ".later.example " + shortName + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(Call("GET /test/open HTTP/1.1\r\nHost: " + shortName + ".later.example\r\n\r\n").body, "OK");
    SetOwnNameFilesForTesting("/etc/hosts", "/etc/resolv.conf");
}

// The host's own files as the instrument reads them: only the host's full
// names, and its domain; comments, odd blanks and long lines cost nothing.
TEST(HostNamesTest, TheHostsOwnFilesGiveItsFullNameOnly)
{
    EXPECT_EQ(FullNamesInHostsFile("127.0.1.1 k7.a.example k7 k7.b.example alias.example\n"
                                   "::1 ip6-localhost\n10.1.1.1 k7.c.example\n 10.2.2.2\tK7.D.Example.\tk7#x\n",
                                   "k7"),
              (std::vector<std::string>{"k7.a.example", "k7.b.example", "k7.d.example"}));
    EXPECT_EQ(FullNamesInHostsFile("10.1.1.1 k7.a.example other\n", "k7.a.example"),
              (std::vector<std::string>{"k7.a.example"}));
    EXPECT_TRUE(FullNamesInHostsFile("10.0.0.1 k7.a.example k7", "").empty());
    EXPECT_TRUE(FullNamesInHostsFile(std::string(200000, ' ') + "k7 k7.x", "k7").empty());
    EXPECT_EQ(DomainInResolverConfiguration("search a.example b.example\n"), "a.example");
    EXPECT_EQ(DomainInResolverConfiguration("domain a.example\nsearch b.example\n"), "b.example");
    EXPECT_EQ(DomainInResolverConfiguration("nameserver 1.1.1.1\n#domain a.example\n"), std::nullopt);
    EXPECT_EQ(DomainInResolverConfiguration("domain bad/name\n"), std::nullopt);
}

// Whatever one connection sends that the parser cannot hold ends that
// connection alone: the others and the next client are served. Under the
// usual head limit the capped read buffer stops a 65,600-byte trailer; under
// a large one the trailer reaches the parser, whose field container throws on
// a network thread.
TEST_F(WebServerTest, ARequestTheParserCannotHoldEndsOnlyItsConnection)
{
    auto upload = Row(Method::kPost, "/test/upload", "Upload", Auth::kOpen, Answer(worksRun_, "stored"));
    upload.body = {"data", BodyKind::kText, "String"};
    const auto open = Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"));
    const std::string trailer = "POST /test/upload HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "2\r\nok\r\n0\r\nX-Trailer: " + std::string(65600, 't') + "\r\n\r\n";
    for (const std::size_t headerBytes : {WebServer::Limits{}.headerBytes, std::size_t{256 * 1024}}) {
        if (server_) {
            server_->Stop();
        }
        worksRun_ = 0;
        WebServer::Limits limits;
        limits.headerBytes = headerBytes;
        StartServer({upload, open}, limits);
        auto attack = std::async(std::launch::async, [port = server_->GetPort(), &trailer] {
            const int kept = Connect(port);
            auto first = Exchange(port, trailer);
            SendAll(kept, Get("/test/open"));
            auto second = ReadAnswer(kept);
            ::close(kept);
            return std::make_pair(first, second);
        });
        const auto [first, second] = AwaitWithLoop(attack);
        EXPECT_TRUE(first.closed) << headerBytes;
        EXPECT_EQ(second.body, "OK") << headerBytes;
        EXPECT_EQ(Call(Get("/test/open")).body, "OK") << headerBytes;
        EXPECT_EQ(worksRun_, 2) << headerBytes;
    }

    // The same bytes through the parser alone, as the fuzz target feeds them.
    EXPECT_EQ(AnswerRawRequests({upload}, trailer), 1U);
}

TEST_F(WebServerTest, AuditRowsOfAWebWorkNameTheBrowserUser)
{
    const auto token = BrowserSession("alice", kesto::UserType::kSysAdmin);
    EXPECT_EQ(users_->AddUser("olli", "pw-olli", kesto::UserType::kOperator, "Olli", "Instrument"), 0);
    user::SessionId instrument = 0;
    ASSERT_EQ(users_->OpenLoginSessionWithUsername(&instrument, "olli"), 0);
    login_->session = instrument;

    auto audit = Row(Method::kPost, "/test/audit", "Audit", Auth::kBearer,
                     [](core::AppComponents* components, const Request&) {
                         components->GetAudittrailWriter()->Write(report::IAudittrailWriter::kCategoryTechnical,
                                                                  "Web action");
                         return Response::Text(200, "OK");
                     });
    StartServer({audit});
    {
        // A touch at the instrument, taken under its login.
        const kesto::TaskContext::Scope act(store_->ActorContext());
        store_->Write(report::IAudittrailWriter::kCategoryTechnical, "Instrument action");
    }
    ASSERT_EQ(Call(Post("/test/audit", "", "Authorization: Bearer " + token + "\r\n")).status, 200);

    std::vector<report::IReportStore::Entry> entries;
    ASSERT_TRUE(store_->GetEntries(entries, true, 100, 0));
    std::map<std::string, std::string> byMessage;
    for (const auto& entry : entries) {
        byMessage[entry.message] = entry.uniqueName;
    }
    EXPECT_EQ(byMessage["Instrument action"], "olli");
    EXPECT_EQ(byMessage["Web action"], "alice");

    // A session opened by name alone has proved nobody: its rows say so.
    login_->session = 0;
    EXPECT_EQ(users_->AddUser("sam", "pw-sam", kesto::UserType::kSysAdmin, "Sam", "Admin"), 0);
    user::SessionId claimed = 0;
    ASSERT_EQ(users_->OpenLoginSession(&claimed, "sam"), 0);
    const auto claimedToken = users_->GetSessionToken(claimed).value_or("");
    ASSERT_EQ(Call(Post("/test/audit", "", "Authorization: Bearer " + claimedToken + "\r\n")).status, 200);
    entries.clear();
    ASSERT_TRUE(store_->GetEntries(entries, true, 100, 0));
    std::map<std::string, report::IReportStore::Entry> newest;
    for (const auto& entry : entries) {
        if (newest.count(entry.message) == 0 || entry.id > newest[entry.message].id) {
            newest[entry.message] = entry;
        }
    }
    const auto& action = newest["Web action"];
    EXPECT_EQ(action.uniqueName, "");
    EXPECT_EQ(action.userFirstName, "Unauthenticated session");
}

// A work's long part runs on a thread of its own: the main loop turns while it
// runs (the part waits for such a turn), its step back on the main loop answers
// and audits in the browser user's name, and the next request's work waits for
// that answer. A long part that throws answers as a throwing work does.
TEST_F(WebServerTest, AWorksLongPartRunsOffTheLoopWhileTheCallKeepsItsTurn)
{
    const auto token = "Authorization: Bearer " + BrowserSession("alice", kesto::UserType::kSysAdmin) + "\r\n";
    const auto loopThread = std::this_thread::get_id();
    std::atomic<bool> stepDone{false};
    // The second request is sent only once the long work has begun: sent earlier it
    // could reach the server first on a busy machine and prove nothing.
    auto longBegun = std::make_shared<std::promise<void>>();
    auto longWork = Row(Method::kPost, "/test/long", "Long", Auth::kBearer,
                        [&stepDone, loopThread, longBegun](core::AppComponents*, const Request&) {
        longBegun->set_value();
        auto turned = std::make_shared<std::promise<void>>();
        using Shared = std::shared_ptr<std::promise<void>>;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Shared*>(data))->set_value();
                return G_SOURCE_REMOVE;
            },
            new Shared(turned), [](gpointer data) { delete static_cast<Shared*>(data); });
        return Response::OffLoop([turned, loopThread, &stepDone]() -> MainLoopStep {
            const bool sawTurn = turned->get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            const bool offLoop = std::this_thread::get_id() != loopThread;
            return [sawTurn, offLoop, loopThread, &stepDone, turned](core::AppComponents* components) {
                components->GetAudittrailWriter()->Write(report::IAudittrailWriter::kCategoryTechnical,
                                                         "Long work ended");
                stepDone = true;
                return Response::Text(200, std::string(sawTurn ? "loop turned" : "loop held") +
                                               (offLoop ? ", off the loop" : ", on the loop") +
                                               (std::this_thread::get_id() == loopThread ? ", step on the loop"
                                                                                         : ", step elsewhere"));
            };
        });
    });
    longWork.handOff.suspendsInactivity = true;
    longWork.handOff.timeout = std::nullopt;
    auto throws = Row(Method::kPost, "/test/throws", "Throws", Auth::kOpen, [](core::AppComponents*, const Request&) {
        return Response::OffLoop([]() -> MainLoopStep { throw std::runtime_error("the long part broke"); });
    });
    StartServer({longWork, throws,
                 Row(Method::kGet, "/test/after", "After", Auth::kOpen, [&stepDone](core::AppComponents*, const Request&) {
                     return Response::Text(200, stepDone ? "after" : "before");
                 })});

    auto calls = std::async(std::launch::async, [port = server_->GetPort(), token, begun = longBegun->get_future()]() mutable {
        auto first = std::async(std::launch::async, [port, token] { return Exchange(port, Post("/test/long", "", token)); });
        // Sent while the long part runs: it must wait for its answer.
        begun.wait_for(std::chrono::seconds(60));
        auto second = Exchange(port, Get("/test/after"));
        return std::make_pair(first.get(), second);
    });
    const auto [first, second] = AwaitWithLoop(calls);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "loop turned, off the loop, step on the loop");
    EXPECT_EQ(second.body, "after");
    std::vector<report::IReportStore::Entry> entries;
    ASSERT_TRUE(store_->GetEntries(entries, false, 1, 0));
    EXPECT_EQ(entries.at(0).message, "Long work ended");
    EXPECT_EQ(entries.at(0).uniqueName, "alice");

    const auto broken = Call(Post("/test/throws", ""));
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find("the long part broke"), std::string::npos) << broken.body;
    EXPECT_EQ(Call(Get("/test/after")).body, "after") << "the turn passed on";
}

// Generated from the application's table: every Bearer row refuses a request
// without the header and one with a token that names no session, and nothing
// acts. Grows by itself as routes are added.
TEST_F(WebServerTest, EveryBearerRouteRefusesCallersWithoutAValidSession)
{
    StartServer({});
    std::mt19937_64 random(std::random_device{}());
    int bearerRows = 0;
    for (const auto& row : server_->GetEndpoints()) {
        if (row.auth != Auth::kBearer) {
            continue;
        }
        ++bearerRows;
        std::string target;
        for (const auto& piece : SplitString(row.path, "/")) {
            if (piece.empty()) {
                continue;
            }
            target += "/" + (piece == "*" ? std::string("x") : piece.front() == '{' ? std::string("1") : piece);
        }
        if (target.empty()) {
            target = "/";
        }
        const std::string request = std::string(MethodName(row.method)) + " " + target +
                                    " HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n";
        const auto before = AuditCount();

        const auto anonymous = Call(request + "\r\n{}");
        if (row.body.beforeAuth) {
            EXPECT_GE(anonymous.status, 400) << row.name;
        } else {
            EXPECT_EQ(anonymous.status, 401) << row.name;
        }
        if (row.session == SessionRule::kKnown) {
            char token[33];
            std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(random()),
                          static_cast<unsigned long long>(random()));
            const auto stranger = Call(request + "Authorization: Bearer " + token + "\r\n\r\n{}");
            EXPECT_GE(stranger.status, 400) << row.name;
        }
        EXPECT_EQ(AuditCount(), before) << row.name << " acted for a caller without a session";
    }
    RecordProperty("BearerRows", bearerRows);
}

// A body in which every member of the object is given, so that a row's
// refusal comes from its rights, not from a missing member.
std::string FullBody(const dto::Schema& schema)
{
    std::string out = "{";
    for (const auto& field : schema.fields) {
        if (out.size() > 1) {
            out += ',';
        }
        out += "\"" + std::string(field.name) + "\":";
        switch (field.type->kind) {
        case dto::Kind::String: out += "\"sweep\""; break;
        case dto::Kind::Boolean: out += "false"; break;
        case dto::Kind::Float32:
        case dto::Kind::Float64: out += "1.5"; break;
        case dto::Kind::Object: out += FullBody(field.type->schema()); break;
        case dto::Kind::List: out += "[]"; break;
        case dto::Kind::PairList: out += "{}"; break;
        default: out += "1"; break;
        }
    }
    return out + "}";
}

std::string UserListSnapshot(user::UserManager& users)
{
    std::string snapshot = std::to_string(static_cast<int>(users.GetUserManagementMode())) + users.GetSiteId();
    if (const auto& store = users.GetLocalUserStore()) {
        for (const auto& user : store->GetAllUsers()) {
            snapshot += "|" + user->GetUniqueName() + "," + user->GetFirstName().value_or("") + "," +
                        user->GetLastName().value_or("") + "," + std::to_string(static_cast<int>(user->GetUserType())) +
                        "," + std::to_string(static_cast<int>(user->GetUserStatus())) + "," +
                        std::to_string(user->GetAllowedModels());
        }
    }
    return snapshot;
}

// Generated from the application's table: every Bearer row that names the
// user types it serves refuses an operator's logged-in session when operators
// are not among them, with a complete body, and changes nothing: the user
// list stays as it was and the audit trail gains refusals only (warnings and
// errors). Grows by itself as routes are added.
TEST_F(WebServerTest, EveryRouteForOtherUserTypesRefusesAnOperator)
{
    ASSERT_EQ(users_->AddUser("olli", "pw-olli", kesto::UserType::kOperator, "Olli", "Instrument"), 0);
    ASSERT_EQ(users_->AddUser("ada", "pw-ada", kesto::UserType::kUserAdmin, "Ada", "Admin"), 0);
    user::SessionId instrument = 0;
    ASSERT_EQ(users_->OpenLoginSessionWithUsername(&instrument, "olli"), 0);
    ASSERT_EQ(users_->LogIn(instrument, "pw-olli"), 0);
    login_->session = instrument;
    const std::string token = *users_->GetSessionToken(instrument);
    StartServer({});

    int rows = 0;
    for (const auto& row : server_->GetEndpoints()) {
        if (row.auth != Auth::kBearer || row.userTypes.empty() || row.userTypes.count(kesto::UserType::kOperator)) {
            continue;
        }
        ++rows;
        std::string target;
        for (const auto& piece : SplitString(row.path, "/")) {
            if (!piece.empty()) {
                target += "/" + (piece == "*" ? std::string("ada") : piece.front() == '{' ? std::string("1") : piece);
            }
        }
        std::string body = "x";
        if (row.body.kind == BodyKind::kJson) {
            const auto* schema = FindDataObject(row.body.typeName);
            body = schema ? FullBody(*schema) : "{}";
        }
        const auto usersBefore = UserListSnapshot(*users_);
        std::vector<report::IReportStore::Entry> before;
        ASSERT_TRUE(store_->GetEntries(before, true, 10000, 0));

        const auto answer = Call(std::string(MethodName(row.method)) + " " + target +
                                 " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nAuthorization: Bearer " + token + "\r\n\r\n" + body);
        // The list of blocked users answers other users with an empty list, as browsers expect.
        if (row.name == "GetBlockedUsers") {
            EXPECT_EQ(answer.body, R"({"userIds":[]})");
        } else {
            EXPECT_GE(answer.status, 400) << row.name << ": " << answer.body;
        }
        EXPECT_EQ(UserListSnapshot(*users_), usersBefore) << row.name;
        std::vector<report::IReportStore::Entry> after;
        ASSERT_TRUE(store_->GetEntries(after, true, 10000, 0));
        for (std::size_t i = before.size(); i < after.size(); ++i) {
            EXPECT_TRUE(after[i].category == 1 || after[i].category == 2)
                << row.name << " audited more than a refusal: " << after[i].message;
        }
    }
    EXPECT_TRUE(users_->IsLoggedIn(instrument));
    RecordProperty("RowsForOtherUserTypes", rows);
    EXPECT_GT(rows, 0);
}

// A request every check of the row would let through but for the caller: a
// full body and every required query and header parameter.
std::string CheckedRequest(const Endpoint& row, const std::string& token)
{
    std::string target;
    for (const auto& piece : SplitString(row.path, "/")) {
        if (!piece.empty()) {
            target += "/" + (piece == "*" ? std::string("x") : piece.front() == '{' ? std::string("1") : piece);
        }
    }
    std::string query;
    std::string headers;
    for (const auto& param : row.params) {
        if (param.kind == ParamKind::kQuery) {
            query += (query.empty() ? "?" : "&") + param.name + "=1";
        } else if (param.kind == ParamKind::kHeader) {
            headers += param.name + ": 1\r\n";
        }
    }
    std::string body = "x";
    if (row.body.kind == BodyKind::kJson) {
        const auto* schema = FindDataObject(row.body.typeName);
        body = schema ? FullBody(*schema) : "{}";
    }
    return std::string(MethodName(row.method)) + " " + target + query +
           " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
           "Authorization: Bearer " + token + "\r\n\r\n" + body;
}

// Generated from the application's table: while the instrument is off, every
// row that checks the device answers 503 to a logged-in system administrator
// and does nothing.
TEST_F(WebServerTest, EveryRouteThatChecksTheDeviceRefusesWhileItIsOff)
{
    const auto token = BrowserSession("sam", kesto::UserType::kSysAdmin);
    StartServer({}, {}, Locator());
    power_->state = DeviceState::Off;
    int rows = 0;
    for (const auto& row : server_->GetEndpoints()) {
        if (row.check == Check::kNone) {
            continue;
        }
        ++rows;
        const auto before = AuditCount();
        const auto answer = Call(CheckedRequest(row, token));
        EXPECT_EQ(answer.status, 503) << row.name << ": " << answer.body;
        EXPECT_EQ(answer.body, "ErrMsg:Device is off") << row.name;
        EXPECT_EQ(AuditCount(), before) << row.name;
    }
    EXPECT_GT(rows, 0);
}

// Generated from the application's table: while users are managed, every row
// that checks access rights refuses a session of a user it serves that has
// been opened but not logged in.
TEST_F(WebServerTest, EveryRouteThatChecksAccessRefusesASessionNotLoggedIn)
{
    users_->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
    std::map<kesto::UserType, std::string> tokens;
    StartServer({}, {}, Locator());
    int rows = 0;
    for (const auto& row : server_->GetEndpoints()) {
        if (row.check != Check::kAccessRights || row.userTypes.empty()) {
            continue;
        }
        ++rows;
        const auto type = *row.userTypes.begin();
        if (!tokens.count(type)) {
            const std::string name = "user" + std::to_string(static_cast<int>(type));
            EXPECT_EQ(users_->AddUser(name, "secret-" + name, type, name, "Web"), 0);
            user::SessionId session = 0;
            EXPECT_EQ(users_->OpenLoginSession(&session, name), 0);
            tokens[type] = users_->GetSessionToken(session).value_or("");
        }
        const auto before = AuditCount();
        const auto answer = Call(CheckedRequest(row, tokens[type]));
        EXPECT_EQ(answer.status, 400) << row.name << ": " << answer.body;
        EXPECT_EQ(answer.body, "ErrMsg:You are not logged in right now") << row.name;
        EXPECT_EQ(AuditCount(), before) << row.name;
    }
    EXPECT_GT(rows, 0);
}

// Two uploads in flight at once each have a file of their own, readable by
// the program alone, and both files are gone once answered.
TEST_F(WebServerTest, EachUploadHasAPrivateFileOfItsOwn)
{
    auto upload = Row(Method::kPost, "/test/upload", "Upload", Auth::kOpen, [](core::AppComponents*, const Request& request) {
        struct stat status {};
        if (::stat(request.bodyFile.c_str(), &status) != 0) {
            return Response::Text(500, "no file");
        }
        std::ifstream in(request.bodyFile, std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        char mode[8];
        std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(status.st_mode & 0777));
        return Response::Text(200, content + " " + mode);
    });
    upload.body = {"body", BodyKind::kUpload, "binary", 1024};
    StartServer({upload}, {}, Locator());
    const auto Uploads = [this] {
        int count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
            count += entry.path().filename().string().rfind("upload-", 0) == 0 ? 1 : 0;
        }
        return count;
    };

    const auto send = [port = server_->GetPort()](const std::string& text) {
        return std::async(std::launch::async, [port, text] { return Exchange(port, Post("/test/upload", text)); });
    };
    auto first = send("first body");
    auto second = send("second body");
    // The works wait for the main loop: both bodies are stored before either runs.
    for (int i = 0; i < 1000 && Uploads() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Uploads(), 2);
    EXPECT_EQ(AwaitWithLoop(first).body, "first body 600");
    EXPECT_EQ(AwaitWithLoop(second).body, "second body 600");
    EXPECT_EQ(Uploads(), 0);
}

// Uploads that stall halfway hold disk: those of routes anyone may call take
// only a small share of the budget, and beyond it the next is refused before
// its body is read, while a body that keeps coming, slowly but within the
// time its size allows, is not cut.
TEST_F(WebServerTest, StalledUploadsHoldOnlyTheirShareOfTheDisk)
{
    const auto upload = OpenUpload();
    WebServer::Limits limits;
    limits.idleTime = std::chrono::seconds(2);
    StartServer({upload}, limits, Locator());
    const auto port = server_->GetPort();
    const std::string head = "POST /test/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 33554432\r\n\r\n";
    std::vector<int> stalled;
    for (const char* peer : {"127.0.0.2", "127.0.0.3"}) {
        stalled.push_back(Connect(port, peer));
        SendAll(stalled.back(), head + "part");
    }
    // Each takes its room before its file is made: once both files are there,
    // the server has read both heads (on a busy machine it may read them
    // after the third's).
    const auto uploads = [this] {
        int count = 0;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
            count += entry.path().filename().string().rfind("upload-", 0) == 0 ? 1 : 0;
        }
        return count;
    };
    for (int i = 0; i < 3000 && uploads() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(uploads(), 2);
    // The third is refused whole, from a third address too.
    const auto refused = Call(head);
    EXPECT_EQ(refused.status, 503);
    for (const int fd : stalled) {
        ::close(fd);
    }
    // Once the server has let their connections go (on a busy machine that
    // may come after the next connects), their room is back.
    for (int i = 0; i < 6000 && (server_->GetConnectionCount() > 0 || uploads() > 0); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(server_->GetConnectionCount(), 0U);
    // Their room comes back with them; a body that trickles in pieces for
    // longer than the idle time, never idle that long, arrives whole.
    auto slow = std::async(std::launch::async, [port] {
        const int fd = Connect(port);
        const std::string piece(1000, 's');
        SendAll(fd, "POST /test/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 8000\r\n\r\n");
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            SendAll(fd, piece);
        }
        auto answer = ReadAnswer(fd);
        ::close(fd);
        return answer;
    });
    EXPECT_EQ(AwaitWithLoop(slow).body, "8000");
}

// At the cap, connections that announced a body and wait for it give way
// like those waiting for a head: the one idle longest goes, so bodies that
// never come keep no other client out.
TEST_F(WebServerTest, StalledBodiesGiveWayToNewConnections)
{
    auto take = Row(Method::kPost, "/test/take", "Take", Auth::kOpen, Answer(worksRun_, "taken"));
    take.body = {"body", BodyKind::kText, "String", 64 * 1024};
    WebServer::Limits limits;
    limits.maxConnections = 3;
    StartServer({take, Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    const auto port = server_->GetPort();
    std::vector<int> stalled;
    for (const char* peer : {"127.0.7.1", "127.0.7.2", "127.0.7.3"}) {
        stalled.push_back(Connect(port, peer));
        ASSERT_GE(stalled.back(), 0);
        // The server's "100 Continue" says it has read the head and waits for the body.
        SendAll(stalled.back(), "POST /test/take HTTP/1.1\r\nHost: localhost\r\nContent-Length: 65536\r\n"
                                "Expect: 100-continue\r\n\r\n");
        EXPECT_EQ(ReadAnswer(stalled.back()).status, 100);
    }
    ExpectTheLongestWaitingGiveWay(stalled);

    // A body that keeps coming waits afresh from its last bytes: a connection
    // that has waited longer for its request gives way before it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int coming = Connect(port, "127.0.7.4");
    SendAll(coming, "POST /test/take HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2048\r\n"
                    "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(ReadAnswer(coming).status, 100);
    const int idle = Connect(port, "127.0.7.5");
    while (server_->GetConnectionCount() < 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int served = Connect(port, "127.0.7.6");
    EXPECT_EQ(Ask(served, Get("/test/open")).body, "OK");
    SendAll(coming, std::string(1024, 'b'));
    // A round trip after those bytes: the server has read them meanwhile.
    EXPECT_EQ(Ask(served, Get("/test/open")).body, "OK");
    EXPECT_EQ(Call(Get("/test/open")).body, "OK");
    EXPECT_EQ(Ask(coming, std::string(1024, 'b')).body, "taken") << "the body that kept coming stays";
    EXPECT_TRUE(PeerClosed(idle)) << "the connection idle longest gave way";
    for (const int fd : {coming, idle, served}) {
        ::close(fd);
    }
}

// An upload to an open route must come whole within the grace period plus
// its size at the rate any LAN gives, however steadily it trickles; and one
// host holds at most half of the open uploads' room.
TEST_F(WebServerTest, OpenUploadsHaveADeadlineAndEachHostItsShareOfTheirRoom)
{
    const auto upload = OpenUpload();
    WebServer::Limits limits;
    limits.bodyGrace = std::chrono::seconds(1);
    StartServer({upload}, limits, Locator());
    const auto port = server_->GetPort();
    // 1 MiB at 128 KiB/s takes 8 s; its deadline is 1 s + 4 s.
    auto trickled = std::async(std::launch::async, [port] {
        const int fd = Connect(port, "127.0.8.1");
        SendAll(fd, "POST /test/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n");
        const std::string piece(64 * 1024, 't');
        bool cut = false;
        for (int i = 0; i < 16 && !cut; ++i) {
            cut = !SendAll(fd, piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        auto answer = ReadAnswer(fd);
        ::close(fd);
        return answer;
    });
    const auto late = AwaitWithLoop(trickled);
    EXPECT_TRUE(late.closed);
    EXPECT_NE(late.status, 200);

    // "100 Continue" tells an upload taken, 503 one refused before its body.
    const auto start = [port](const char* peer) {
        const int fd = Connect(port, peer);
        SendAll(fd, "POST /test/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 33554432\r\n"
                    "Expect: 100-continue\r\n\r\n");
        return std::make_pair(fd, ReadAnswer(fd).status);
    };
    const auto first = start("127.0.8.2");
    EXPECT_EQ(first.second, 100);
    const auto again = start("127.0.8.2");
    EXPECT_EQ(again.second, 503) << "the host holds its share";
    const auto other = start("127.0.8.3");
    EXPECT_EQ(other.second, 100) << "another host has room";
    for (const int fd : {first.first, again.first, other.first}) {
        ::close(fd);
    }
}

// A work's aside task runs while the works behind it go on, and its result
// is the answer; one that throws answers as a throwing work does.
TEST_F(WebServerTest, AnAsideTaskHoldsUpNoOtherWork)
{
    auto release = std::make_shared<std::promise<void>>();
    auto begun = std::make_shared<std::promise<void>>();
    auto check = Row(Method::kPost, "/test/check", "Check", Auth::kOpen, [release, begun](core::AppComponents*, const Request&) {
        return Response::Aside([released = release->get_future().share(), begun]() -> OutgoingResponsePtr {
            begun->set_value();
            const bool freed = released.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            return Response::Text(200, freed ? "checked" : "never released");
        });
    });
    auto throws = Row(Method::kPost, "/test/throws", "Throws", Auth::kOpen, [](core::AppComponents*, const Request&) {
        return Response::Aside([]() -> OutgoingResponsePtr { throw std::runtime_error("the check broke"); });
    });
    StartServer({check, throws, Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    const auto port = server_->GetPort();
    auto checked = std::async(std::launch::async, [port] { return Exchange(port, Post("/test/check", "")); });
    auto whileChecking = std::async(std::launch::async, [port, started = begun->get_future()]() mutable {
        started.wait_for(std::chrono::seconds(60));
        return Exchange(port, Get("/test/open"));
    });
    EXPECT_EQ(AwaitWithLoop(whileChecking).body, "OK");
    release->set_value();
    EXPECT_EQ(AwaitWithLoop(checked).body, "checked");
    const auto broken = Call(Post("/test/throws", ""));
    EXPECT_EQ(broken.status, 500);
    EXPECT_NE(broken.body.find("the check broke"), std::string::npos) << broken.body;
}

TEST_F(WebServerTest, StartsAndStopsCleanlyManyTimes)
{
    for (int i = 0; i < 100; ++i) {
        StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
        // One connection left open in its head and one request in flight to
        // the main loop at the stop: both are released with the server. (One
        // that has sent nothing was never taken from the system's queue.)
        const int idle = Connect(server_->GetPort());
        ASSERT_GE(idle, 0);
        SendAll(idle, "G");
        EXPECT_EQ(Exchange(server_->GetPort(), Get("/")).status, 302);
        const int pending = Connect(server_->GetPort());
        SendAll(pending, Get("/test/open"));
        server_->Stop();
        EXPECT_TRUE(PeerClosed(idle));
        ::close(idle);
        ::close(pending);
        server_.reset();
    }
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// An answer that leaves over a slow link takes longer than the idle time: it
// goes on as long as the client keeps taking it (a peer fetching the store
// behind a slow link), answered on the network side like the store route.
TEST_F(WebServerTest, AnAnswerTakenSlowlyButSteadilyLeavesWhole)
{
    constexpr std::size_t kBody = 4 * 1024 * 1024;
    Endpoint big;
    big.method = Method::kGet;
    big.path = "/test/big";
    big.name = "Big";
    big.auth = Auth::kOpen;
    big.networkWork = [](const Request&) -> OutgoingResponsePtr {
        return Response::Text(200, std::string(kBody, 'b'));
    };
    WebServer::Limits limits;
    limits.idleTime = std::chrono::seconds(2);
    StartServer({big}, limits);
    auto taken = std::async(std::launch::async, [port = server_->GetPort()] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small window, so the answer waits for the reader, not in buffers.
        const int window = 8 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof(window));
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(port);
        server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) != 0) {
            ::close(fd);
            return std::size_t{0};
        }
        SendAll(fd, "GET /test/big HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
        std::string received;
        std::array<char, 32 * 1024> piece{};
        while (true) {
            const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
            if (got <= 0) {
                break;
            }
            received.append(piece.data(), static_cast<std::size_t>(got));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::close(fd);
        const auto head = received.find("\r\n\r\n");
        return head == std::string::npos ? std::size_t{0} : received.size() - head - 4;
    });
    EXPECT_EQ(AwaitWithLoop(taken, std::chrono::seconds(300)), kBody);
}

TEST_F(WebServerTest, IdleAndSlowClientsHoldOnlyTheirOwnConnections)
{
    WebServer::Limits limits;
    limits.idleTime = std::chrono::seconds(2);
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    std::vector<int> idle;
    const char* peers[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                           "127.0.0.7", "127.0.0.8", "127.0.0.9", "127.0.0.10", "127.0.0.11"};
    for (int i = 0; i < 500; ++i) {
        idle.push_back(Connect(server_->GetPort(), peers[i % 10]));
        ASSERT_GE(idle.back(), 0);
    }
    const int slow = Connect(server_->GetPort());
    SendAll(slow, "GET /test/op");
    EXPECT_EQ(Call(Get("/test/open")).body, "OK");
    // Nobody completes a head: after the idle time every one of them is closed.
    EXPECT_TRUE(PeerClosed(slow));
    EXPECT_TRUE(PeerClosed(idle.front()));
    for (const int fd : idle) {
        ::close(fd);
    }
    ::close(slow);

    // At the cap the connection that has waited longest for a request gives
    // way to a new one: holding connections keeps no client out, from
    // however many addresses.
    server_->Stop();
    limits.maxConnections = 3;
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    std::vector<int> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(Connect(server_->GetPort(), peers[i]));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (server_->GetConnectionCount() < held.size() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ExpectTheLongestWaitingGiveWay(held);
}

// A crowd of idle connections (from another process, as over the network)
// stops short of the process's limit of open files: the instrument's own
// files still open, and a client with a request is served meanwhile.
TEST_F(WebServerTest, ConnectionsLeaveTheInstrumentItsOwnFiles)
{
    WebServer::Limits limits;
    limits.maxConnectionsPerPeer = limits.maxConnections;
    StartServer({Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))}, limits);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    // The crowd raises its own limit, connects 960 times (more than the
    // process may hold: those beyond make others give way, each freeing a
    // lower descriptor than the one it was given), each sending the first
    // byte of a request (one that sends nothing waits in the system's queue
    // and costs the process nothing), says so and then writes until this end
    // of its pipe is closed.
    const std::string crowd =
        "python3 -c 'import resource, socket, sys, time\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
        "resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4096), hard))\n"
        "held = [socket.create_connection((\"127.0.0.1\", " + std::to_string(server_->GetPort()) + ")) for _ in range(960)]\n"
        "for s in held:\n"
        "    s.sendall(b\"G\")\n"
        "print(\"ready\", flush=True)\n"
        "while True:\n"
        "    time.sleep(0.2)\n"
        "    print(\".\", flush=True)\n'";
    FILE* child = ::popen(crowd.c_str(), "r");
    ASSERT_NE(child, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, child), nullptr);
    EXPECT_STREQ(line, "ready\n");
    // Every connect has been accepted or refused once a later request is
    // answered; the crowd's connection that waited longest gave way to it.
    EXPECT_EQ(Call(Get("/test/open")).body, "OK");
    std::vector<int> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    const auto opened = std::count_if(files.begin(), files.end(), [](int fd) { return fd >= 0; });
    for (const int fd : files) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::pclose(child);
    EXPECT_EQ(opened, 64);
    EXPECT_LT(server_->GetConnectionCount(), 480U);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server_->GetConnectionCount() > 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Call(Get("/test/open")).body, "OK");
}

// An upload is written to its own file as it arrives: the work gets the whole
// file, and a client that stops halfway and goes leaves no file behind.
TEST_F(WebServerTest, AnUploadStreamsToItsOwnFileAndACutOneLeavesNothing)
{
    auto upload = Row(Method::kPost, "/test/upload", "Upload", Auth::kOpen,
                      [this](core::AppComponents*, const Request& request) {
                          ++worksRun_;
                          std::FILE* file = std::fopen(request.bodyFile.c_str(), "rb");
                          std::string content(4 * 1024 * 1024, '\0');
                          const auto size = file ? std::fread(content.data(), 1, content.size(), file) : 0;
                          if (file) {
                              std::fclose(file);
                          }
                          content.resize(size);
                          const bool same = content == std::string(size, 'u');
                          return Response::Text(200, std::to_string(size) + (same ? " same" : " changed"));
                      });
    upload.body = {"body", BodyKind::kUpload, "binary", 4 * 1024 * 1024};
    server_ = std::make_unique<WebServer>(section_.get(), sync_);
    server_->AddEndpoints({upload});
    std::filesystem::create_directories(dir_ / "config");
    auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir_ / "config", dir_.Path().string(), ""});
    server_->Start(locator);
    const std::filesystem::path uploads = locator->GetTemporaryPath("web-uploads").value_or("");
    ASSERT_FALSE(uploads.empty());

    const std::string whole(3 * 1024 * 1024, 'u');
    EXPECT_EQ(Call(Post("/test/upload", whole)).body, "3145728 same");
    EXPECT_EQ(Call(Post("/test/upload", whole + whole)).status, 413);

    // The server removes an answered request's file on its own threads, so a
    // file listed here may be gone before its size is read: it no longer counts.
    const auto filesIn = [&uploads] {
        std::vector<std::uintmax_t> sizes;
        for (const auto& entry : std::filesystem::directory_iterator(uploads)) {
            std::error_code gone;
            const auto size = entry.file_size(gone);
            if (!gone) {
                sizes.push_back(size);
            }
        }
        return sizes;
    };
    const int cut = Connect(server_->GetPort());
    SendAll(cut, "POST /test/upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4000000\r\n\r\n" +
                     std::string(1024 * 1024, 'u'));
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (filesIn() != std::vector<std::uintmax_t>{1024 * 1024} && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(filesIn(), std::vector<std::uintmax_t>{1024 * 1024}) << "the body so far is on disk, not in memory";
    ::close(cut);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!filesIn().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(filesIn().empty());
    EXPECT_EQ(worksRun_, 1);
}

// A client that reads its answer only later: on a busy machine the calls made
// meanwhile can take longer than an answer's grace, and the server would then
// close the unread answer as one that leaves too slowly, which is not what
// these tests are about.
WebServer::Limits ReadLaterLimits()
{
    WebServer::Limits limits;
    limits.bodyGrace = std::chrono::minutes(15);
    limits.idleTime = std::chrono::minutes(15);
    return limits;
}

// Answers nobody reads hold memory: beyond the budget of what requests and
// answers in flight may hold, a further large one is refused with 503
// instead, and once the client has read, the server serves it again. One
// answer never takes the whole budget: small requests go on meanwhile.
TEST_F(WebServerTest, AnswersNobodyReadsHoldNoMoreThanTheBudget)
{
    StartServer({Row(Method::kGet, "/test/big", "Big", Auth::kOpen,
                     [this](core::AppComponents*, const Request&) {
                         ++worksRun_;
                         return Response::Text(200, std::string(70 * 1024 * 1024, 'b'));
                     }),
                 Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))},
                ReadLaterLimits());
    const auto port = server_->GetPort();
    // A client that does not read: its socket takes the first bytes of the
    // answer and the server holds the rest. Its receive buffer keeps the size
    // the system gives it: shrunk, the later read would crawl through a
    // window of a few kilobytes for minutes.
    const int unread = Connect(port);
    SendAll(unread, Get("/test/big"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (worksRun_ == 0 && std::chrono::steady_clock::now() < end) {
        g_main_context_iteration(nullptr, FALSE);
    }
    ASSERT_EQ(worksRun_, 1);
    const auto second = Call(Get("/test/big"));
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.body, R"({"status":"ERROR","code":503,"message":"Service Unavailable"})");
    EXPECT_EQ(Call(Get("/test/open")).status, 200);

    auto read = std::async(std::launch::async, [unread] { return ReadAnswer(unread); });
    EXPECT_EQ(AwaitWithLoop(read).body.size(), 70U * 1024 * 1024);
    ::close(unread);
    // The server lets go of the answer once the socket has taken its last
    // byte, which may be a moment after the client read it.
    HttpAnswer after;
    for (int attempt = 0; attempt < 300 && after.status != 200; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        after = Call(Get("/test/big"));
    }
    EXPECT_EQ(after.status, 200);
}

// An answer larger than the socket takes at once arrives whole, the rest sent
// as the client reads, and the connection then serves its next request; an
// answer that ends the connection is followed by the close.
TEST_F(WebServerTest, AnAnswerLargerThanTheSocketTakesArrivesWholeAndTheConnectionGoesOn)
{
    const std::string big(32 * 1024 * 1024, 'k');
    StartServer({Row(Method::kGet, "/test/big", "Big", Auth::kOpen, Answer(worksRun_, big)),
                 Row(Method::kGet, "/test/open", "Open", Auth::kOpen, Answer(worksRun_, "OK"))});
    auto exchange = std::async(std::launch::async, [port = server_->GetPort()] {
        const int fd = Connect(port);
        SendAll(fd, Get("/test/big"));
        auto first = ReadAnswer(fd);
        SendAll(fd, Get("/test/open", "Connection: close\r\n"));
        auto second = ReadAnswer(fd);
        const bool closed = PeerClosed(fd);
        ::close(fd);
        return std::make_tuple(first, second, closed);
    });
    const auto [first, second, closed] = AwaitWithLoop(exchange);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body.size(), big.size());
    EXPECT_TRUE(first.body == big);
    EXPECT_EQ(second.body, "OK");
    EXPECT_EQ(second.Header("connection"), "close");
    EXPECT_TRUE(closed);
}

// A JSON answer has more header fields than a text one; head and body must
// still leave together, also on a connection kept for many requests, where a
// body sent after its head would wait for the client's delayed acknowledgement.
TEST_F(WebServerTest, HeadAndBodyOfAnAnswerArriveTogetherOnAKeptConnection)
{
    const std::string json = R"({"entries":[]})";
    StartServer({Row(Method::kGet, "/test/json", "Json", Auth::kOpen, [json](core::AppComponents*, const Request&) {
        auto answer = Response::Json(200, json);
        answer->headers.emplace_back("Cache-Control", "no-store");
        return answer;
    })});
    auto exchange = std::async(std::launch::async, [port = server_->GetPort(), bodySize = json.size()] {
        const int fd = Connect(port);
        std::vector<std::string> firstReads;
        for (int request = 0; request < 8; ++request) {
            SendAll(fd, Get("/test/json"));
            // The first read takes whatever has arrived by then.
            std::string bytes(64 * 1024, '\0');
            const auto count = ::recv(fd, bytes.data(), bytes.size(), 0);
            bytes.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
            firstReads.push_back(bytes);
            if (count <= 0) {
                break;
            }
            // Whatever did not come with it is read before the next request.
            const auto end = bytes.find("\r\n\r\n");
            const std::size_t expected = end == std::string::npos ? 0 : end + 4 + bodySize;
            std::string rest(expected > bytes.size() ? expected - bytes.size() : 0, '\0');
            if (!rest.empty()) {
                ::recv(fd, rest.data(), rest.size(), MSG_WAITALL);
            }
        }
        ::close(fd);
        return firstReads;
    });
    const auto firstReads = AwaitWithLoop(exchange);
    ASSERT_EQ(firstReads.size(), 8U);
    for (const auto& read : firstReads) {
        EXPECT_EQ(read.rfind("HTTP/1.1 200 OK\r\n", 0), 0U) << read;
        EXPECT_NE(read.find("Content-Type: application/json\r\n"), std::string::npos) << read;
        EXPECT_TRUE(read.size() > json.size() && read.compare(read.size() - json.size(), json.size(), json) == 0)
            << "the head came without its body: " << read;
    }
}

}  // namespace
}  // namespace korvan::web

namespace korvan::web {
namespace {

using servertest::WebServerTest;

// A body of size bytes made as it is sent, 64 KiB a part, each byte its
// position's low bits; made counts the parts handed out. Past failAfter parts
// it cannot make the next one.
class CountingSource : public AnswerSource {
public:
    CountingSource(std::size_t size, std::atomic<int>& made, int failAfter = -1) :
        size_(size), made_(made), failAfter_(failAfter)
    {
    }
    std::uint64_t Size() const override { return size_; }
    bool Next(std::string& part) override
    {
        if (failAfter_ >= 0 && parts_ >= failAfter_) {
            return false;
        }
        // Parts start at multiples of 64 KiB: each is a prefix of one block.
        static const std::string kBlock = [] {
            std::string block(64 * 1024, '\0');
            for (std::size_t i = 0; i < block.size(); ++i) {
                block[i] = static_cast<char>(i & 0xff);
            }
            return block;
        }();
        const std::size_t count = std::min<std::size_t>(kBlock.size(), size_ - at_);
        part.append(kBlock, 0, count);
        at_ += count;
        ++parts_;
        ++made_;
        return true;
    }

private:
    std::size_t size_;
    std::atomic<int>& made_;
    int failAfter_;
    int parts_ = 0;
    std::size_t at_ = 0;
};

Endpoint MadeAsSent(std::string path, std::size_t size, std::atomic<int>& made, int failAfter = -1)
{
    Endpoint row;
    row.method = Method::kGet;
    row.path = std::move(path);
    row.name = "MadeAsSent" + std::to_string(size);
    row.auth = Auth::kOpen;
    row.networkWork = [size, &made, failAfter](const Request&) -> OutgoingResponsePtr {
        return Response::Streamed(std::make_shared<CountingSource>(size, made, failAfter), "application/octet-stream");
    };
    return row;
}

bool IsCounted(const std::string& body)
{
    for (std::size_t i = 0; i < body.size(); ++i) {
        if (body[i] != static_cast<char>(i & 0xff)) {
            return false;
        }
    }
    return true;
}

// An answer made as it is sent: a client that does not read holds only the
// parts its socket took, and the budget counts the part at hand, not the
// whole answer, so that another client's large answer still goes; read, it
// arrives whole with its length announced in the head.
TEST_F(WebServerTest, AnAnswerMadeAsItIsSentHoldsOnlyThePartAtHand)
{
    constexpr std::size_t kMade = 60 * 1024 * 1024;
    constexpr std::size_t kWhole = 40 * 1024 * 1024;
    std::atomic<int> made{0};
    StartServer({MadeAsSent("/test/made", kMade, made),
                 Row(Method::kGet, "/test/whole", "Whole", Auth::kOpen, [](core::AppComponents*, const Request&) {
                     return Response::Text(200, std::string(kWhole, 'w'));
                 })},
                ReadLaterLimits());
    const int unread = Connect(server_->GetPort());
    SendAll(unread, Get("/test/made"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (made == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(made.load(), 0);

    // The budget (64 MiB) has room for another client's 40 MiB answer.
    const auto whole = Call(Get("/test/whole", "Connection: close\r\n"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), kWhole);
    // What the sockets' queues take, however long it has been: no more is made.
    EXPECT_LE(made.load(), 16 * 1024 * 1024 / (64 * 1024)) << "parts made while nobody reads";

    auto read = std::async(std::launch::async, [unread] { return ReadAnswer(unread); });
    const auto answer = AwaitWithLoop(read);
    ::close(unread);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("content-length"), std::to_string(kMade));
    EXPECT_EQ(answer.Header("content-type"), "application/octet-stream");
    EXPECT_EQ(answer.body.size(), kMade);
    EXPECT_TRUE(IsCounted(answer.body));
    EXPECT_EQ(made.load(), static_cast<int>(kMade / (64 * 1024)));
}

// A part that cannot be made cuts the answer off: the connection is reset
// after the bytes sent so far, so the client sees a body short of its length
// and an error, never an answer that ended; other connections go on.
TEST_F(WebServerTest, AnAnswerWhosePartFailsResetsItsConnection)
{
    constexpr std::size_t kSize = 1024 * 1024;
    std::atomic<int> made{0};
    std::atomic<int> whole{0};
    StartServer({MadeAsSent("/test/failing", kSize, made, 3), MadeAsSent("/test/made", kSize, whole)});
    struct Outcome {
        std::string received;
        int error = 0;
    };
    auto cut = std::async(std::launch::async, [port = server_->GetPort()] {
        Outcome outcome;
        const int fd = Connect(port);
        SendAll(fd, Get("/test/failing"));
        std::array<char, 64 * 1024> piece{};
        for (;;) {
            const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
            if (got < 0) {
                outcome.error = errno;
                break;
            }
            if (got == 0) {
                break;
            }
            outcome.received.append(piece.data(), static_cast<std::size_t>(got));
        }
        ::close(fd);
        return outcome;
    });
    const auto outcome = AwaitWithLoop(cut);
    EXPECT_EQ(outcome.error, ECONNRESET) << "a reset, not a clean end";
    const auto head = outcome.received.find("\r\n\r\n");
    ASSERT_NE(head, std::string::npos);
    EXPECT_NE(outcome.received.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
    const auto body = outcome.received.substr(head + 4);
    EXPECT_LE(body.size(), 3U * 64 * 1024);
    EXPECT_TRUE(IsCounted(body));

    const auto next = Call(Get("/test/made"));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body.size(), kSize);
    EXPECT_TRUE(IsCounted(next.body));
}

}  // namespace
}  // namespace korvan::web
