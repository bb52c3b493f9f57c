// A change answered is on the medium with its rows: every row a request's
// change causes, those its signals' slots write included, commits before the
// answer leaves, in the request's one transaction with one watermark save.

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <future>
#include <string_view>

#include "kesto-utils/FileCalls.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/UserManager.h"
#include "web/Pipeline.h"
#include "web/endpoints/RoutesTestSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

std::atomic<int> watermarkSaves{0};

// Counts the syncs of watermark saves; lets every file call run.
int CountWatermarkSaves(kesto::FileCall call, const char* path)
{
    if (call == kesto::FileCall::kSync && std::string_view(path).ends_with(".watermark")) {
        ++watermarkSaves;
    }
    return 0;
}

int CountCommit(void* commits)
{
    ++*static_cast<int*>(commits);
    return 0;
}

// Refuses every new file of the kept run, as a full medium does.
int RefuseRunFile(kesto::FileCall call, const char* path)
{
    return call == kesto::FileCall::kCreate &&
                   std::string_view(path).find("sampling-run-in-progress") != std::string_view::npos
               ? ENOSPC
               : 0;
}

// A calibrated head whose blower writes its start into the trail, as the real
// head's controller does.
class BlowingHead : public CalibratedHead {
public:
    explicit BlowingHead(std::shared_ptr<report::IAudittrailWriter> trail) : trail_(std::move(trail)) {}
    kesto::ErrorCode StartBlower(unsigned) override
    {
        trail_->Write(report::IAudittrailWriter::kCategoryTechnical, "Blower started");
        return kesto::kNoError;
    }

private:
    std::shared_ptr<report::IAudittrailWriter> trail_;
};

// The instrument with its settings on files, its users, component records and
// settings all writing into the real trail, users managed.
class RowsAtAnswerTest : public RoutesTest {
protected:
    RowsAtAnswerTest() :
        RoutesTest([this](core::AppComponents::Members& members, const std::filesystem::path& directory) {
            members.audittrailWriter = store_;
            std::vector<std::shared_ptr<kesto::JsonFile>> files;
            for (const char* name : {"instrument-settings.json", "instrument-settings-validation.json",
                                     "instrument-secret-settings.json", "instrument-secret-settings-validation.json"}) {
                files.push_back(std::make_shared<kesto::JsonFile>(nullptr));
                files.back()->SetWritableFile((directory / name).string());
            }
            settings = std::make_shared<Settings>(mainloop, files[0], files[1], files[2], files[3], store_, nullptr);
            members.settings = settings;
            UseUsersOfTheTrail(members);
            auto records = std::make_shared<kesto::JsonFile>(nullptr);
            for (const char* name : ComponentsInfo::kComponentNames) {
                records->GetJson()["Components"][name]["SerialNumber"] = std::string("SN-") + name[0];
            }
            records->SetWritableFile((directory / "instrument-components.json").string());
            members.componentsInfo = std::make_shared<ComponentsInfo>(records, store_, members.mainloop,
                                                                      [] { return kesto::DateTime(1000); });
            members.simpleHeadController = std::make_shared<BlowingHead>(store_);
            auto selfTest = std::make_shared<SelfTest>(members.mainloop);
            selfTest->Initialize(store_);
            members.selfTest = selfTest;
        })
    {
        store_->SetUserSources(loginService, userManager);
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        userManager->SetMonotonicClock([loop = mainloop.get()] { return loop->Now(); });
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    struct Answered {
        int status = 0;
        std::string body;
        // The messages of the rows a start after a kill at the answer finds
        // beyond those there were before the request, a run left under way
        // recorded as that start records it.
        std::vector<std::string> rowsAfterKill;
        // Their users, as "message: unique name, else first name".
        std::vector<std::string> usersAfterKill;
    };

    // The request through the pipeline the server hands it to. When its answer
    // is handed back, before the loop runs anything else, the trail's files are
    // copied as a kill at that moment leaves them; a store opened on the copy
    // then starts as the next start would.
    Answered KilledAtAnswer(const std::string& method, const std::string& target, const std::string& body,
                            const std::string& token)
    {
        const Pipeline pipeline(std::make_shared<EndpointList>(AllEndpoints(RouteContext{})), sync_, "");
        Pipeline::Head head;
        head.method = method;
        head.target = target;
        head.headers.Add("Host", "127.0.0.1");
        if (!token.empty()) {
            head.headers.Add("Authorization", "Bearer " + token);
        }
        head.contentLength = body.size();
        head.remoteAddress = "127.0.0.1";
        auto routed = pipeline.Route(std::move(head));
        const std::size_t before = store_->GetTotalEntryCount();
        const std::filesystem::path copy = dir_ / ("killed-" + std::to_string(++kills_));
        std::filesystem::create_directories(copy);
        std::promise<OutgoingResponsePtr> answered;
        auto answer = answered.get_future();
        const auto keep = [this, &copy, &answered](OutgoingResponsePtr response) {
            for (const char* name :
                 {"audit.db", "audit.db-wal", "audit.db.watermark", "sampling-run-in-progress.json"}) {
                std::error_code ignored;
                std::filesystem::copy_file(dir_ / name, copy / name, ignored);
            }
            answered.set_value(std::move(response));
        };
        if (routed.answer) {
            keep(std::move(routed.answer));
        } else {
            pipeline.Handle(std::move(routed), body, keep);
        }
        const auto response = AwaitWithLoop(answer);
        Answered out{response->status, response->body, {}, {}};
        report::ReportStore next((copy / "audit.db").string());
        EXPECT_TRUE(next.RecordInterruptedRun());
        for (const auto& entry : next.GetEntries()) {
            if (entry.id > static_cast<std::int64_t>(before)) {
                out.rowsAfterKill.push_back(entry.message);
                out.usersAfterKill.push_back(entry.message + ": " +
                                             (entry.uniqueName.empty() ? entry.userFirstName : entry.uniqueName));
            }
        }
        return out;
    }

    // The user logged in on a session of their own (one login at a time): its
    // token and public key.
    std::pair<std::string, std::string> LogInAlone(const std::string& name, kesto::UserType type)
    {
        if (session_ != 0) {
            userManager->LogOut(session_);
        }
        if (!userManager->DoesUserExist(name)) {
            EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        }
        EXPECT_EQ(userManager->OpenLoginSession(&session_, name), 0);
        EXPECT_EQ(userManager->LogIn(session_, "secret-" + name), 0);
        return {userManager->GetSessionToken(session_).value_or(""),
                kesto::EncodeBase64(userManager->GetSessionPublicKey(session_).value_or(kesto::Binary{}))};
    }

    int kills_ = 0;
    user::SessionId session_ = 0;
};

TEST_F(RowsAtAnswerTest, EachChangingRouteKilledAtItsAnswerLeavesItsRow)
{
    const auto repository = settings->GetSettingsRepository();
    using Session = std::pair<std::string, std::string>;
    struct Case {
        const char* name;
        const char* user;
        kesto::UserType type;
        std::function<void()> prepare;
        std::string method;
        std::string target;
        std::function<std::string(const Session&)> body;
        std::vector<std::string> rows;
    };
    const auto none = [](const Session&) { return std::string(); };
    const std::vector<Case> cases{
        {"one setting", "sam", kesto::UserType::kSysAdmin, {}, "POST", "/api/settings/write/InstrumentLabel",
         [](const Session&) { return R"("Lab 9")"; }, {"Changed instrument label"}},
        {"the whole tree", "sam", kesto::UserType::kSysAdmin, {}, "POST", "/api/settings/write/",
         [](const Session&) { return R"({"InstrumentLabel":"Lab 10","UsUnits":true})"; },
         {"Changed instrument label", "Units setting changed"}},
        {"an approval", "sam", kesto::UserType::kSysAdmin,
         [&] {
             repository->EnableValidation();
             ASSERT_TRUE(repository->WriteSettings({"InstrumentLabel"}, Json::Value("Lab 11")));
             Run();
         },
         "POST", "/api/settings/new/validate/InstrumentLabel",
         [this](const Session& sam) {
             return R"({"status":true,"reason":"checked","uniqueUserName":"sam","authorization":")" +
                    Seal(sam.first, sam.second, "secret-sam") + R"("})";
         },
         {"Accept instrument label change"}},
        {"a user", "uma", kesto::UserType::kUserAdmin, {}, "POST", "/api/user-manager/local-user",
         [this](const Session& uma) {
             return R"({"uniqueUserName":"olga","firstName":"Olga","lastName":"Op","type":1,"userStatus":1,)"
                    R"("allowedModels":3,"pinValidityMonths":6,"properties":{},"password":")" +
                    Seal(uma.first, uma.second, "olga-pass-2026") + R"("})";
         },
         {"New user was added to user list"}},
        {"the serial number", "eve", kesto::UserType::kServiceEngineer, {}, "POST", "/api/service/serial-number",
         [](const Session&) { return R"({"serialNumber":"KV-0042"})"; }, {"Serial number of instrument was changed"}},
        // Killed before the run began: the next start records it as interrupted.
        {"a run", "sam", kesto::UserType::kSysAdmin, {}, "GET", "/api/sampling/start?delay=5&volume=100", none,
         {"Sampling interrupted", "Sampling result"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = LogInAlone(c.user, c.type);
        if (c.prepare) {
            c.prepare();
        }
        const auto answered = KilledAtAnswer(c.method, c.target, c.body(session), session.first);
        ASSERT_EQ(answered.status, 200) << answered.body;
        EXPECT_THAT(answered.rowsAfterKill, ::testing::IsSupersetOf(c.rows));
        Run();
    }
}

// Every route that starts a procedure or switches the head's hardware has its
// own row on disk when it answers: killed at that moment, the next start finds
// it. Procedures whose start writes no row of its own (the leak test, the timer
// check, the time calibration) have nothing to keep.
TEST_F(RowsAtAnswerTest, EachRouteThatStartsSomethingKilledAtItsAnswerLeavesItsRow)
{
    struct Case {
        const char* name;
        const char* user;
        kesto::UserType type;
        std::string method;
        std::string target;
        std::string body;
        std::vector<std::string> rows;
    };
    const std::vector<Case> cases{
        {"a flush", "sam", kesto::UserType::kSysAdmin, "GET", "/api/flush-mode/start", "", {"Flush started"}},
        {"a second flush", "sam", kesto::UserType::kSysAdmin, "GET", "/api/flush-mode/start", "", {"Flush started"}},
        {"a third flush", "sam", kesto::UserType::kSysAdmin, "GET", "/api/flush-mode/start", "", {"Flush started"}},
        {"a flow calibration", "eve", kesto::UserType::kServiceEngineer, "POST", "/api/flow-calibration/start",
         R"({"calibrationType":0,"performAdjustment":false,"calibrationPoints":[)"
         R"({"slot":2,"lidType":"Lid 1","operationalUnit":"LPM","targetFlowRate":100.0}]})",
         {"Start calibration routine"}},
        {"a self test", "sam", kesto::UserType::kSysAdmin, "POST", "/api/service/self-test", "",
         {"Self test was triggered"}},
        {"the blower", "eve", kesto::UserType::kServiceEngineer, "POST", "/api/service/start-blower",
         R"({"rpm":1200})", {"Blower started"}},
        {"a run", "sam", kesto::UserType::kSysAdmin, "GET", "/api/sampling/start?delay=5&volume=100", "",
         {"Sampling interrupted", "Sampling result"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = LogInAlone(c.user, c.type);
        const auto answered = KilledAtAnswer(c.method, c.target, c.body, session.first);
        ASSERT_EQ(answered.status, 200) << answered.body;
        EXPECT_THAT(answered.rowsAfterKill, ::testing::IsSupersetOf(c.rows));
        // The procedure goes on as it would have; the next case starts at the menu.
        Run();
        controller->ChangeToDomainMenuScreen();
        Run();
    }
}

// A run asked for without a login while sa is logged in, killed in its delay:
// the rows its next start writes name nobody, not sa.
TEST_F(RowsAtAnswerTest, ARunNobodyAskedForKilledInItsDelayIsRecordedForNobodyAtTheNextStart)
{
    LogInAlone("sa", kesto::UserType::kSysAdmin);
    ASSERT_TRUE(loginService->IsLoggedIn());
    const auto answered = KilledAtAnswer("GET", "/api/sampling/start?delay=5&volume=100", "", "");
    ASSERT_EQ(answered.status, 200) << answered.body;
    EXPECT_THAT(answered.usersAfterKill,
                ::testing::IsSupersetOf({"Sampling interrupted: None", "Sampling result: None"}));
    for (const auto& row : answered.usersAfterKill) {
        EXPECT_THAT(row, ::testing::Not(::testing::EndsWith(": sa")));
    }
}

// A run whose record cannot be kept is not started, and its requester is told
// why instead of "Sampling started"; nothing of it is found at the next start.
TEST_F(RowsAtAnswerTest, AStartWhoseRunCannotBeRecordedAnswersFailureAndStartsNothing)
{
    const auto sam = LogInAlone("sam", kesto::UserType::kSysAdmin);
    kesto::SetFileCallHook(&RefuseRunFile);
    const auto answered = KilledAtAnswer("GET", "/api/sampling/start?delay=0&volume=100", "", sam.first);
    kesto::SetFileCallHook(nullptr);
    EXPECT_EQ(answered.status, 500);
    EXPECT_THAT(answered.body, ::testing::HasSubstr("cannot be recorded"));
    EXPECT_THAT(answered.rowsAfterKill, ::testing::Not(::testing::Contains("Sampling interrupted")));
    Run();
    mainloop->Advance(std::chrono::seconds(2));
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sampling-run-in-progress.json"));
    // The next request, with a medium that takes the run, starts it.
    EXPECT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100", Bearer(sam.first))).body, "Sampling started");
}

TEST_F(RowsAtAnswerTest, AWholeTreeWriteOfSixteenChangesIsOneTransactionWithOneWatermarkSave)
{
    const auto sam = LoggedIn("sam", kesto::UserType::kSysAdmin);
    Run();
    const std::string tree = R"({"InstrumentLabel":"Lab 16","ShowReminderScreenInsertPetriDish":false,)"
                             R"("ShowReminderScreenRemovePetriDish":false,"BarcodeScanNutrientPlate":false,)"
                             R"("BarcodeScanLid":false,"BarcodeScanSamplingLocation":false,)"
                             R"("CertificateAddress":"Lab street 1","DisplayBrightness":0.8,)"
                             R"("ExpirationBehaviour":0,"InactivityTimeout":300,"PreventCommonPasswords":false,)"
                             R"("UsUnits":true,"HideAuditTrailWithoutLogin":true,)"
                             R"("IndicatePassFailCalibration":false,"MaxSealBreakDelayMonths":6,)"
                             R"("AdminPasswordPolicy":1})";
    const std::size_t before = store_->GetTotalEntryCount();
    int commits = 0;
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), &CountCommit, &commits);
    watermarkSaves = 0;
    kesto::SetFileCallHook(&CountWatermarkSaves);
    const auto written = Call(Post("/api/settings/write/", tree, Bearer(sam.first)));
    Run();
    kesto::SetFileCallHook(nullptr);
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), nullptr, nullptr);
    ASSERT_EQ(written.body, "OK");
    EXPECT_EQ(store_->GetTotalEntryCount() - before, 16U);
    EXPECT_EQ(commits, 1);
    EXPECT_EQ(watermarkSaves, 1);
}

}  // namespace
}  // namespace korvan::web
