#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "korvan-logic/sampling/SamplingSummary.h"

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/OffLoopWorks.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/SignedArchive.h"
#include "korvan-logic/web/Dtos.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

class ReportRoutesTest : public RoutesTest {
protected:
    ReportRoutesTest()
    {
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    // count rows in one transaction: row i at time 1000 + i, category 1 + i % 7,
    // user type i % 5, user "u<i % 3>".
    void Fill(int count)
    {
        sqlite3* db = store_->GetClient()->GetHandle();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (int i = 0; i < count; ++i) {
            const std::string sql = "INSERT INTO audittrail VALUES (NULL, " + std::to_string(1000 + i) + ", " +
                                    std::to_string(1 + i % 7) + ", " + std::to_string(i % 5) + ", 'First', 'Last', 'u" +
                                    std::to_string(i % 3) + "', 'entry " + std::to_string(i) + "', 32)";
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }

    // A client with a small window that reads the head and a little of an
    // answer (started: what it read), then waits for proceed before it reads
    // the rest of the body as the head announced it (finished: the body and
    // the error that ended the reading, 0 for none).
    struct SlowReader {
        SlowReader(std::uint16_t port, std::string request)
        {
            started = startedPromise.get_future();
            finished = std::async(std::launch::async, [this, port, request = std::move(request)] {
                return Read(port, request);
            });
        }
        std::pair<std::string, int> Read(std::uint16_t port, const std::string& request)
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int window = 8 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            std::string received;
            int error = 0;
            std::array<char, 4096> piece{};
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                SendAll(fd, request);
                while (received.find("\r\n\r\n") == std::string::npos || received.size() < 8192) {
                    const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
                    if (got <= 0) {
                        break;
                    }
                    received.append(piece.data(), static_cast<std::size_t>(got));
                }
            }
            startedPromise.set_value(received);
            proceed.get_future().wait();
            const auto head = received.find("\r\n\r\n");
            const auto length = received.find("Content-Length: ");
            const std::size_t size =
                head == std::string::npos || length == std::string::npos ? 0 : std::stoul(received.substr(length + 16));
            std::string body = head == std::string::npos ? std::string() : received.substr(head + 4);
            while (body.size() < size) {
                const ssize_t got = ::recv(fd, piece.data(), piece.size(), 0);
                if (got < 0) {
                    error = errno;
                }
                if (got <= 0) {
                    break;
                }
                body.append(piece.data(), static_cast<std::size_t>(got));
            }
            ::close(fd);
            return std::make_pair(body, error);
        }
        std::promise<std::string> startedPromise;
        std::future<std::string> started;
        std::promise<void> proceed;
        std::future<std::pair<std::string, int>> finished;
    };

    Json::Value Filter(const std::string& body, const std::string& token)
    {
        const auto answer = Call(Post("/api/report/filter", body, Bearer(token)));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return Parse(answer.body)["entries"];
    }

    // The pages of entries read beside the main loop (an export reads its
    // trail page by page): onPage is called with each page's number as its
    // read begins, on the thread that reads it.
    struct PageReads {
        std::thread::id mainThread = std::this_thread::get_id();
        std::atomic<int> pages{0};
        std::function<void(int page)> onPage;
    };
    void WatchPageReads(PageReads* reads)
    {
        sqlite3_trace_v2(
            store_->GetClient()->GetHandle(), reads != nullptr ? SQLITE_TRACE_STMT : 0,
            [](unsigned, void* context, void* statement, void*) {
                auto* watched = static_cast<PageReads*>(context);
                const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
                if (sql != nullptr && std::strstr(sql, "ORDER BY") != nullptr &&
                    std::this_thread::get_id() != watched->mainThread) {
                    const int page = ++watched->pages;
                    if (watched->onPage) {
                        watched->onPage(page);
                    }
                }
                return 0;
            },
            reads);
    }
};

TEST_F(ReportRoutesTest, FilterPagesNewestFirstWithEachRequestsOwnFilter)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto sven = LoggedIn("sven", kesto::UserType::kServiceEngineer);
    const auto before = static_cast<int>(store_->GetTotalEntryCount());
    Fill(10000);
    const auto total = before + 10000;

    const auto page = Filter(R"({"limit":500,"offset":20})", ada.first);
    ASSERT_EQ(page.size(), 500U);
    EXPECT_EQ(page[0]["id"].asInt(), total - 20);
    EXPECT_EQ(page[499]["id"].asInt(), total - 519);
    EXPECT_EQ(page[0]["uniqueUserName"].asString(), "u" + std::to_string((9999 - 20) % 3));
    EXPECT_EQ(Filter(R"({"offset":20,"fromTime":1000,"toTime":1049})", ada.first).size(), 50U)
        << "without a limit the offset counts for nothing";

    // A count is never cut to 32 bits: -1 or 2^32 would read the whole trail.
    for (const std::string body : {R"({"limit":-1})", R"({"limit":4294967296})", R"({"limit":10,"offset":-1})",
                                   R"({"limit":10,"offset":4294967296})"}) {
        const auto refused = Call(Post("/api/report/filter", body, Bearer(ada.first)));
        EXPECT_EQ(refused.status, 400) << body;
        EXPECT_EQ(refused.body, "ErrMsg:limit and offset must lie between 0 and 4294967295") << body;
    }
    EXPECT_EQ(Filter(R"({"limit":4294967295,"offset":4294967295})", ada.first).size(), 0U);
    EXPECT_EQ(Filter(R"({"limit":4294967295,"fromTime":1000,"toTime":1009})", ada.first).size(), 10U);

    // Only bit 32: the low 32 bits are 0, all categories.
    EXPECT_EQ(Filter(R"({"categories":4294967296,"limit":10})", ada.first).size(), 10U);
    const auto sampling = Filter(R"({"categories":64,"fromTime":1000,"toTime":1013})", ada.first);
    ASSERT_EQ(sampling.size(), 2U);
    EXPECT_EQ(sampling[0]["message"].asString(), "entry 12");
    EXPECT_EQ(Filter(R"({"fromTime":1005,"toTime":1005})", ada.first)[0]["message"].asString(), "entry 5");

    // One client's user types do not stay for the next request of another.
    const auto admins = Filter(R"({"userTypes":8,"fromTime":1000,"toTime":1009})", ada.first);
    ASSERT_EQ(admins.size(), 2U);
    EXPECT_EQ(admins[0]["userType"].asInt(), 3);
    EXPECT_EQ(Filter(R"({"fromTime":1000,"toTime":1009})", sven.first).size(), 10U);

    // A service engineer reads the trail without the names.
    const auto unnamed = Filter(R"({"limit":1,"offset":5})", sven.first);
    EXPECT_EQ(unnamed[0]["uniqueUserName"].asString(), "");
    EXPECT_EQ(unnamed[0]["userFirstName"].asString(), "");
    EXPECT_EQ(unnamed[0]["message"].asString(), "entry 9994");

    EXPECT_EQ(Call(Post("/api/report/filter", "null", Bearer(ada.first))).status, 400);
    EXPECT_EQ(Call(Post("/api/report/filter", "{}")).status, 401);
}

// A page is written straight from the rows; its text must stay exactly what
// the generic data-object writer gives for the same entries, escaping included.
TEST_F(ReportRoutesTest, APageIsByteForByteTheTextOfItsEntriesAsDataObjects)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto sven = LoggedIn("sven", kesto::UserType::kServiceEngineer);
    const std::vector<std::string> texts = {
        "plain",
        "quote \" backslash \\ slash / tab \t newline \n return \r",
        std::string("controls \x01\x08\x0c\x1f\x7f end"),
        "two \xc3\xa9 three \xe2\x82\xac four \xf0\x9f\x8c\x8d",
        "broken \xff lone \x80 cut \xe2\x82",
        "overlong \xc0\xaf surrogate \xed\xa0\x80 beyond \xf4\x90\x80\x80",
        "",
        // Long runs of what grows most when written: six bytes for one, twelve for four.
        std::string(3000, '\x01'),
        [] {
            std::string grown;
            for (int i = 0; i < 800; ++i) {
                grown += "\xf0\x9f\x8c\x8d\xff";
            }
            return grown;
        }(),
    };
    const std::string record = R"x({"cycles":2,"end_time":"2024-01-01 10:05:00","flowrate":"100 SLPM",)x"
                               R"x("initial_delay":"0 s","inter_delay":"0 s","label":"L\"ab","lid_type":"A",)x"
                               R"x("sn":"SN1","start_time":"2024-01-01 10:00:00","status":"SUCCESS",)x"
                               R"x("timezone":"UTC","username":"Admin, Olga (olga)","userrole":"Operator",)x"
                               R"x("volume":"1000 SL"})x";
    // Times around the ends of the four-digit years and the start of the epoch.
    const std::vector<long long> times = {0, -1, 1709211900, -30610224001LL, 253402300799LL, 253402300800LL};
    sqlite3* db = store_->GetClient()->GetHandle();
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* parameter = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO audittrail VALUES (NULL, ?, ?, ?, ?, ?, ?, ?, ?)", -1, &row, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO parameters VALUES (?, ?)", -1, &parameter, nullptr);
    const auto insert = [&](long long time, int category, const std::string& text, const std::string& message,
                            char type, const std::string& value) {
        sqlite3_bind_int64(row, 1, time);
        sqlite3_bind_int(row, 2, category);
        sqlite3_bind_int(row, 3, 3);
        for (int column = 4; column <= 6; ++column) {
            sqlite3_bind_text(row, column, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        sqlite3_bind_text(row, 7, message.data(), static_cast<int>(message.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(row, 8, type);
        ASSERT_EQ(sqlite3_step(row), SQLITE_DONE);
        sqlite3_reset(row);
        if (type != ' ') {
            sqlite3_bind_int64(parameter, 1, sqlite3_last_insert_rowid(db));
            sqlite3_bind_text(parameter, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(parameter), SQLITE_DONE);
            sqlite3_reset(parameter);
        }
    };
    for (std::size_t i = 0; i < texts.size(); ++i) {
        insert(times[i % times.size()], 5, texts[i], texts[i], 'S', texts[(i + 1) % texts.size()]);
    }
    insert(1700000000, 6, "olga", "Sampling result", 'M', record);
    insert(1700000001, 6, "olga", "Sampling result", 'M', "not a record \x01");
    insert(1700000002, 6, "olga", "Sampling result", 'M', "");
    insert(1700000003, 3, "olga", "Language changed", 'S', "Language from ${old_value} to ${new_value}^de_CH^fr\"FR");
    insert(1700000004, 5, "olga", "-93755", ' ', "");
    insert(1700000004, 2, "olga", "-93755", ' ', "");
    insert(1700000005, 1, "olga", "-82010", ' ', "");
    insert(1700000006, 5, "olga", "unknown type", 'Q', "x");
    sqlite3_finalize(row);
    sqlite3_finalize(parameter);

    const auto zone = settings->GetSettingsRepository()->GetSettings().GetValue<std::string>("TimeZone");
    const auto expected = [&](bool names, std::size_t limit, std::size_t offset) {
        std::vector<report::IReportStore::Entry> entries;
        store_->GetEntries(report::IReportStore::Filter{}, entries, false, limit, offset);
        ReportEntries page;
        page.entries = dto::List<ReportEntry>{};
        for (const auto& entry : entries) {
            ReportEntry out;
            out.id = entry.id;
            out.time = entry.time;
            out.localtime = settings->GetLocalizedDateTime(entry.time);
            out.timezone = zone;
            out.category = entry.category;
            out.userFirstName = names ? entry.userFirstName : std::string();
            out.userLastName = names ? entry.userLastName : std::string();
            out.uniqueUserName = names ? entry.uniqueName : std::string();
            out.userType = entry.userType;
            out.message = entry.message;
            out.parameterType = entry.parameterType;
            out.stringParameter = entry.category == report::IReportStore::kCategorySampling && !entry.parameter.empty()
                                      ? SamplingSummary(entry.parameter).ToString()
                                      : entry.parameter;
            page.entries->push_back(std::move(out));
        }
        return dto::ToJson(page);
    };
    const auto page = [&](const std::string& body, const std::string& token) {
        const auto answer = Call(Post("/api/report/filter", body, Bearer(token)));
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.Header("content-type"), "application/json");
        return answer.body;
    };
    EXPECT_EQ(page("{}", ada.first), expected(true, 0, 0));
    EXPECT_EQ(page("{}", sven.first), expected(false, 0, 0));
    EXPECT_EQ(page(R"({"limit":4,"offset":3})", ada.first), expected(true, 4, 3));
    EXPECT_EQ(page(R"({"limit":4,"offset":1000})", ada.first), R"({"entries":[]})");

    // The same stored text is an error code only in the error and warning categories.
    const auto codes = Parse(page(R"({"fromTime":1700000004,"toTime":1700000004})", ada.first))["entries"];
    ASSERT_EQ(codes.size(), 2U);
    EXPECT_EQ(codes[0]["message"].asString(),
              kesto::GetErrorCodeLabelAndMessage(static_cast<kesto::ErrorCode>(-93755)));
    EXPECT_EQ(codes[1]["message"].asString(), "-93755");
}

// A whole trail takes seconds on a long trail: it is read neither on the main
// loop (here the test's thread) nor through the store's own connection, and
// answers the text the pages of it read on the loop give.
TEST_F(ReportRoutesTest, AWholeTrailIsReadOffTheLoopAsTheSameText)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Fill(2500);
    const auto text = [&](const std::string& body) {
        const auto answer = Call(Post("/api/report/filter", body, Bearer(ada.first)));
        EXPECT_EQ(answer.status, 200);
        return answer.body;
    };
    const std::string head = R"({"entries":[)";
    const std::string tail = "]}";
    std::string entries;
    for (int offset = 0;; offset += 500) {
        const auto page = text(R"({"limit":500,"offset":)" + std::to_string(offset) + "}");
        ASSERT_GE(page.size(), head.size() + tail.size());
        const auto inner = page.substr(head.size(), page.size() - head.size() - tail.size());
        if (inner.empty()) {
            break;
        }
        entries += (entries.empty() ? "" : ",") + inner;
    }

    struct Reads {
        std::mutex mutex;
        std::vector<std::thread::id> threads;
    } reads;
    sqlite3* db = store_->GetClient()->GetHandle();
    sqlite3_trace_v2(
        db, SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            if (sql != nullptr && std::strstr(sql, "JOIN") != nullptr && std::strstr(sql, "ORDER BY") != nullptr) {
                auto* seen = static_cast<Reads*>(context);
                const std::lock_guard<std::mutex> lock(seen->mutex);
                seen->threads.push_back(std::this_thread::get_id());
            }
            return 0;
        },
        &reads);
    const auto whole = text("{}");
    const auto part = Parse(text(R"({"limit":2400,"offset":3})"))["entries"];
    sqlite3_trace_v2(db, 0, nullptr, nullptr);

    EXPECT_EQ(whole, head + entries + tail);
    const auto all = Parse(whole)["entries"];
    ASSERT_EQ(part.size(), 2400U);
    EXPECT_EQ(part[0], all[3]);
    EXPECT_EQ(part[2399], all[2402]);
    EXPECT_EQ(reads.threads.size(), 0U) << "read from a snapshot of its own, not through the store";
}

// A long answer is made as it is sent, from the trail as it stood when it was
// asked for: rows written and a deletion while a slow client reads change
// nothing of it. A trail or a filter with no rows answers an empty list.
TEST_F(ReportRoutesTest, AWholeTrailIsSentAsTheTrailStoodWhenAsked)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Fill(6000);
    const auto asked = Call(Post("/api/report/filter", "{}", Bearer(ada.first)));
    ASSERT_EQ(asked.status, 200);
    EXPECT_EQ(asked.Header("content-length"), std::to_string(asked.body.size()));

    SlowReader reader(server_->GetPort(), Post("/api/report/filter", "{}", Bearer(ada.first)));
    const auto first = AwaitWithLoop(reader.started);
    ASSERT_NE(first.find("200 OK"), std::string::npos) << first;
    Fill(100);
    ASSERT_TRUE(store_->ReplaceAllEntries(report::IReportStore::kCategoryTechnical, "Audit trail deleted"));
    Fill(50);
    reader.proceed.set_value();
    const auto [body, error] = AwaitWithLoop(reader.finished);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(body.size(), asked.body.size());
    EXPECT_TRUE(body == asked.body) << "the trail as it stood";
    EXPECT_EQ(Filter("{}", ada.first).size(), 51U) << "the next answer reads the trail as it stands then";

    for (const std::string nothing : {R"({"firstName":"nobody"})", R"({"fromTime":1,"toTime":2,"limit":2001})"}) {
        const auto none = Call(Post("/api/report/filter", nothing, Bearer(ada.first)));
        EXPECT_EQ(none.body, R"({"entries":[]})") << nothing;
        EXPECT_EQ(none.Header("content-length"), "14") << nothing;
    }
    sqlite3_exec(store_->GetClient()->GetHandle(), "DELETE FROM audittrail", nullptr, nullptr, nullptr);
    const auto empty = Call(Post("/api/report/filter", "{}", Bearer(ada.first)));
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"entries":[]})");
}

// The trail's file failing while a long answer is sent cuts the answer off:
// the client gets a reset after what was sent, short of the length
// announced, never an answer that looks whole.
TEST_F(ReportRoutesTest, ATrailThatCannotBeReadMidAnswerResetsTheConnection)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Fill(6000);
    sqlite3* db = store_->GetClient()->GetHandle();
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string path = dir_ / "audit.db";
    const auto kept = kesto::ReadFileToString(path);
    ASSERT_TRUE(kept);

    SlowReader reader(server_->GetPort(), Post("/api/report/filter", "{}", Bearer(ada.first)));
    const auto first = AwaitWithLoop(reader.started);
    ASSERT_NE(first.find("200 OK"), std::string::npos) << first;
    std::filesystem::resize_file(path, 4096);
    reader.proceed.set_value();
    const auto [body, error] = AwaitWithLoop(reader.finished);
    // The file as it was, for the store that still has it open.
    {
        std::ofstream restore(path, std::ios::binary | std::ios::in | std::ios::out);
        restore.write(kept->data(), static_cast<std::streamsize>(kept->size()));
    }
    EXPECT_EQ(error, ECONNRESET);
    const auto length = first.find("Content-Length: ");
    ASSERT_NE(length, std::string::npos);
    EXPECT_LT(body.size(), std::stoul(first.substr(length + 16)));
}

TEST_F(ReportRoutesTest, HiddenTrailAndDeletion)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto sven = LoggedIn("sven", kesto::UserType::kServiceEngineer);
    const auto uwe = LoggedIn("uwe", kesto::UserType::kUserAdmin);
    Fill(20);
    EXPECT_EQ(Filter("{}", uwe.first).size(), store_->GetTotalEntryCount());
    settings->GetSettingsRepository()->GetSettings().SetValue("HideAuditTrailWithoutLogin", true);
    const auto hidden = Call(Post("/api/report/filter", "{}", Bearer(uwe.first)));
    EXPECT_EQ(hidden.status, 400);
    EXPECT_EQ(hidden.body, "ErrMsg:User has no access rights");
    EXPECT_EQ(Call(Post("/api/report/export", "{}", Bearer(uwe.first))).body, "ErrMsg:User has no access rights");

    EXPECT_EQ(Call(Post("/api/report/delete", "", Bearer(sven.first))).body, "ErrMsg:User has no access rights");
    EXPECT_EQ(Call(Post("/api/report/delete", "", Bearer(ada.first) + "Origin: http://evil.example\r\n")).status,
              403);
    EXPECT_EQ(store_->GetTotalEntryCount(), 20U);
    const auto deleted = Call(Post("/api/report/delete", "", Bearer(ada.first)));
    EXPECT_EQ(deleted.body, "OK");
    const auto left = Filter("{}", ada.first);
    ASSERT_EQ(left.size(), 1U);
    EXPECT_EQ(left[0]["message"].asString(), "Audit trail deleted");
    EXPECT_EQ(left[0]["category"].asInt(), 5);
}

// A failed deletion is no success: the store refuses to delete under it.
TEST_F(ReportRoutesTest, AFailedDeletionAnswers500)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Fill(3);
    sqlite3_exec(store_->GetClient()->GetHandle(),
                 "CREATE TRIGGER refuse BEFORE DELETE ON audittrail BEGIN SELECT RAISE(ABORT, 'refused'); END", nullptr,
                 nullptr, nullptr);
    const auto refused = Call(Post("/api/report/delete", "", Bearer(ada.first)));
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "ErrMsg:Failed to delete report");
    EXPECT_EQ(store_->GetTotalEntryCount(), 3U);
}

TEST_F(ReportRoutesTest, ExportIsASignedArchiveWhoseDocumentVerifies)
{
    RestartWithResources();
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Fill(200);
    EXPECT_EQ(Call(Post("/api/report/export", R"({"nope":1})", Bearer(ada.first))).status, 500);
    const auto answer = Call(Post("/api/report/export", "{}", Bearer(ada.first)));
    ASSERT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(answer.Header("content-type"), "application/zip");
    const std::string zip = dir_ / "export.zip";
    dir_.WriteFile("export.zip", answer.body);

    const settings::SignedArchive archive(zip);
    EXPECT_TRUE(archive.IsSignatureValid({keys_->GetPublicKey()}));
    const auto out = dir_.Path() / "out";
    std::filesystem::create_directories(out);
    ASSERT_TRUE(archive.ExtractVerifiedMembers({"audit-trail.xml"}, out.string(), {keys_->GetPublicKey()}));
    std::ifstream in(out / "audit-trail.xml");
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(document, ::testing::HasSubstr("entry 199"));

    // The document's signature over its "entries" element, checked by openssl.
    const auto begin = document.find("<entries ");
    const auto end = document.find("</entries>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    dir_.WriteFile("signed.bin", document.substr(begin, end + std::string("</entries>").size() - begin));
    const auto element = [&document](const std::string& name) {
        const auto from = document.find("<" + name + ">") + name.size() + 2;
        const auto bytes = kesto::DecodeBase64(document.substr(from, document.find("</" + name + ">") - from));
        return std::string(bytes.begin(), bytes.end());
    };
    dir_.WriteFile("signature.bin", element("SignatureValue"));
    dir_.WriteFile("key.der", element("DEREncodedKeyValue"));
    const auto verify = kesto::SystemCommandHelper::Run(
        {"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-keyform", "DER", "-inkey", dir_ / "key.der", "-in",
         dir_ / "signed.bin", "-sigfile", dir_ / "signature.bin"});
    ASSERT_TRUE(verify);
    EXPECT_TRUE(verify->Succeeded()) << verify->output;
}

// The row of an export names who asked for it, also when their login ended
// while the archive was being written (a logout at the screen, the login's
// idle end): the row is written by a later step of the request, on the main
// loop, after the login the request was admitted with has gone.
TEST_F(ReportRoutesTest, AnExportsRowNamesItsAskerWhoseLoginEndedMeanwhile)
{
    RestartWithResources();
    store_->SetUserSources(loginService, userManager);
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    const auto session = userManager->ResolveSessionToken(ada.first);
    ASSERT_TRUE(session);
    Fill(600);
    struct Ending {
        std::shared_ptr<user::UserManager> users;
        user::SessionId session;
    };
    PageReads reads;
    reads.onPage = [ending = Ending{userManager, *session}](int page) {
        if (page != 1) {
            return;
        }
        // The login ends on the main loop while the archive is written,
        // before the export's own step there.
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_HIGH,
            [](gpointer data) {
                const auto* ending = static_cast<Ending*>(data);
                EXPECT_EQ(ending->users->LogOut(ending->session), 0);
                return G_SOURCE_REMOVE;
            },
            new Ending(ending), [](gpointer data) { delete static_cast<Ending*>(data); });
    };
    WatchPageReads(&reads);
    const auto answer = Call(Post("/api/report/export", "{}", Bearer(ada.first)));
    WatchPageReads(nullptr);
    ASSERT_EQ(answer.status, 200) << answer.body;
    ASSERT_GE(reads.pages.load(), 1);
    EXPECT_FALSE(userManager->IsLoggedIn(*session)) << "the login ended during the export";

    std::vector<report::IReportStore::Entry> rows;
    ASSERT_TRUE(store_->GetEntries(rows, false, 20, 0));
    const auto row = std::find_if(rows.begin(), rows.end(), [](const report::IReportStore::Entry& entry) {
        return entry.message == "Complete audit trail exported";
    });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->uniqueName, "ada");
    EXPECT_EQ(row->userType, static_cast<int>(kesto::UserType::kSysAdmin));
}

// The exit's ask is the whole program's: a suite of its own, in a process of
// its own.
class ReportExportAtExitTest : public ReportRoutesTest {};

// The exit asks an export under way to end: it stops at its next page of
// entries and answers failure, rather than writing the rest of a long trail
// past the exit's wait.
TEST_F(ReportExportAtExitTest, TheExitsAskStopsAnExportAtItsNextPage)
{
    RestartWithResources();
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    Fill(5000);
    PageReads reads;
    reads.onPage = [](int page) {
        if (page == 1) {
            // The program ends while the export reads its first page; the
            // exit's wait is not what this test looks at.
            const auto left = kesto::OffLoopWorks::Program().EndWorks(std::chrono::milliseconds(0));
            EXPECT_FALSE(left.empty()) << "the export runs";
        }
    };
    WatchPageReads(&reads);
    const auto answer = Call(Post("/api/report/export", "{}", Bearer(ada.first)));
    WatchPageReads(nullptr);
    EXPECT_EQ(answer.status, 500) << "an export cut off by the exit is no archive";
    EXPECT_EQ(reads.pages.load(), 1) << "pages read after the exit's ask";
}

// The users' names go to a system administrator only: with the trail open to
// everyone, a session opened by name alone must not download who did what.
TEST_F(ReportRoutesTest, OnlyASystemAdministratorsExportNamesTheUsers)
{
    RestartWithResources();
    Fill(6);
    const auto exported = [this](const std::string& token) {
        const auto answer = Call(Post("/api/report/export", "{}", Bearer(token)));
        EXPECT_EQ(answer.status, 200) << answer.body;
        dir_.WriteFile("names.zip", answer.body);
        const auto out = dir_.Path() / "names";
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        EXPECT_TRUE(settings::SignedArchive(dir_ / "names.zip")
                        .ExtractVerifiedMembers({"audit-trail.xml"}, out.string(), {keys_->GetPublicKey()}));
        std::ifstream in(out / "audit-trail.xml");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    EXPECT_THAT(exported(ada.first), ::testing::HasSubstr("<username>First Last</username>"));
    ASSERT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(ada.first))).status, 200);
    // A system administrator's session opened by name, not logged in, and
    // another administrator's login.
    EXPECT_EQ(userManager->AddUser("otto", "secret-otto", kesto::UserType::kSysAdmin, "otto", "Web"), 0);
    const auto uwe = LoggedIn("uwe", kesto::UserType::kUserAdmin);
    for (const auto& token : {Open("otto").first, uwe.first}) {
        const std::string document = exported(token);
        EXPECT_THAT(document, ::testing::HasSubstr("<username>N/A</username>"));
        EXPECT_THAT(document, ::testing::Not(::testing::HasSubstr("First Last")));
        EXPECT_THAT(document, ::testing::Not(::testing::HasSubstr("<uniquename>u1</uniquename>")));
    }
}

}  // namespace
}  // namespace korvan::web
