// A change answered is on the medium with its rows: every row a request's
// change causes, those its signals' slots write included, commits before the
// answer leaves, in the request's one transaction with one watermark save.

#include <gmock/gmock.h>
#include <sqlite3.h>

#include <atomic>
#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <random>
#include <numeric>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string_view>

#include "kesto-utils/FileCalls.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/FullMedium.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/EnumTexts.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/settings/Archiver.h"
#include "korvan-logic/settings/VersionInformation.h"
#include "korvan-logic/core/states/FlushModeStates/AppStateFlushMode.h"
#include "korvan-logic/gas/RecordedCommand.h"
#include "korvan-logic/settings/ComponentRecords.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/user/UserManager.h"
#include "core/ProcedureMarks.h"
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
        const bool sent = gas::SendRecorded(
            trail_,
            [this] {
                started.emplace_back("blower");
                return true;
            },
            [this] { trail_->Write(report::IAudittrailWriter::kCategoryTechnical, "Blower started"); },
            "Failed to start blower");
        return sent ? kesto::kNoError : static_cast<kesto::ErrorCode>(-82047);
    }
    kesto::ErrorCode StopBlower() override { return kesto::kNoError; }
    void TurnOnSimpleHead(PowerStateCallback callback) override
    {
        started.emplace_back("head power");
        CalibratedHead::TurnOnSimpleHead(std::move(callback));
    }
    // What was set going, in order.
    std::vector<std::string> started;

private:
    std::shared_ptr<report::IAudittrailWriter> trail_;
};

// The instrument with its settings on files, its users, component records and
// settings all writing into the real trail, users managed.
class RowsAtAnswerTest : public RoutesTest {
protected:
    // usersOnFile: the users are kept in a user list file (else in memory).
    explicit RowsAtAnswerTest(bool usersOnFile = false) :
        RoutesTest([this, usersOnFile](core::AppComponents::Members& members, const std::filesystem::path& directory) {
            members.audittrailWriter = store_;
            // The files whose changes rows record keep what they held in the
            // trail's journal before each replacement, as the program's do.
            std::vector<std::shared_ptr<kesto::JsonFile>> files;
            for (const char* name : {"instrument-settings.json", "instrument-settings-validation.json",
                                     "instrument-secret-settings.json", "instrument-secret-settings-validation.json",
                                     "local-user-list.json"}) {
                files.push_back(std::make_shared<kesto::JsonFile>(nullptr));
                files.back()->SetWritableFile((directory / name).string());
                files.back()->SetChangeJournal(store_.get());
            }
            settings = std::make_shared<Settings>(mainloop, files[0], files[1], files[2], files[3], store_, nullptr);
            members.settings = settings;
            UseUsersOfTheTrail(members, usersOnFile ? files[4] : nullptr);
            auto records = std::make_shared<kesto::JsonFile>(nullptr);
            for (const char* name : ComponentsInfo::kComponentNames) {
                records->GetJson()["Components"][name]["SerialNumber"] = std::string("SN-") + name[0];
            }
            records->SetWritableFile((directory / "instrument-components.json").string());
            members.componentsInfo = std::make_shared<ComponentsInfo>(records, store_, members.mainloop,
                                                                      [] { return kesto::DateTime(1000); });
            members.simpleHeadController = std::make_shared<BlowingHead>(store_);
            auto selfTest = std::make_shared<SelfTest>(members.mainloop);
            selfTest->Initialize(store_, store_);
            members.selfTest = selfTest;
            if (usersOnFile) {
                // The clock writes its rows into the trail; the restores and the
                // site's join read signed archives.
                members.deviceManager =
                    std::make_shared<DeviceManager>(nullptr, store_, nullptr, nullptr, nullptr, members.mainloop);
                auto versions = std::make_shared<VersionInfo>(directory.string());
                versions->ReadVersions();
                members.versionInfo = versions;
                members.archiver = std::make_shared<Archiver>(
                    settings, versions, store_, members.deviceKeys, store_, nullptr,
                    std::make_shared<FileRepository>(locator_, nullptr, nullptr), loginService, userManager,
                    members.simpleHeadController, members.mainloop);
            }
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
            std::vector<std::string> names = {"audit.db", "audit.db-wal", "audit.db.watermark",
                                              "sampling-run-in-progress.json"};
            for (std::size_t i = 0; i < static_cast<std::size_t>(report::IReportStore::Procedure::kCount); ++i) {
                names.push_back(std::filesystem::path(store_->GetProcedurePath(
                                                          static_cast<report::IReportStore::Procedure>(i)))
                                    .filename()
                                    .string());
            }
            for (const auto& name : names) {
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
        if (response->source) {
            EXPECT_TRUE(DrainSource(*response->source, out.body));
        }
        report::ReportStore next((copy / "audit.db").string());
        EXPECT_TRUE(next.RecordInterruptedRun());
        EXPECT_TRUE(next.RecordInterruptedProcedure());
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
            // The screens of the login that ended leave for the start-up road.
            Run();
        }
        if (!userManager->DoesUserExist(name)) {
            EXPECT_EQ(userManager->AddUser(name, "secret-" + name, type, name, "Web"), 0);
        }
        EXPECT_EQ(userManager->OpenLoginSession(&session_, name), 0);
        EXPECT_EQ(userManager->LogIn(session_, "secret-" + name), 0);
        // A web login takes the instrument to its menu.
        controller->ChangeToDomainMenuScreen();
        Run();
        return {userManager->GetSessionToken(session_).value_or(""),
                kesto::EncodeBase64(userManager->GetSessionPublicKey(session_).value_or(kesto::Binary{}))};
    }

    using Session = std::pair<std::string, std::string>;
    // A route that changes or starts something, asked by a user of that type,
    // and the rows its request writes.
    struct RowCase {
        const char* name;
        const char* user;
        kesto::UserType type;
        std::function<void()> prepare;
        std::string method;
        std::string target;
        std::function<std::string(const Session&)> body;
        std::vector<std::string> rows;
    };

    static std::function<std::string(const Session&)> Body(std::string text)
    {
        return [text = std::move(text)](const Session&) { return text; };
    }

    std::vector<RowCase> ChangingRoutes()
    {
        const auto repository = settings->GetSettingsRepository();
        return {
            {"one setting", "sam", kesto::UserType::kSysAdmin, {}, "POST", "/api/settings/write/InstrumentLabel",
             Body(R"("Lab 9")"), {"Changed instrument label"}},
            {"the whole tree", "sam", kesto::UserType::kSysAdmin, {}, "POST", "/api/settings/write/",
             Body(R"({"InstrumentLabel":"Lab 10","UsUnits":true})"), {"Changed instrument label", "Units setting changed"}},
            {"an approval", "sam", kesto::UserType::kSysAdmin,
             [repository] {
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
             Body(R"({"serialNumber":"KV-0042"})"), {"Serial number of instrument was changed"}},
            // Killed before the run began: the next start records it as interrupted.
            {"a run", "sam", kesto::UserType::kSysAdmin, {}, "GET", "/api/sampling/start?delay=5&volume=100", Body(""),
             {"Sampling interrupted", "Sampling result"}},
            // The flush ends in the request, not at its next tick after the answer.
            {"a flush's stop", "sam", kesto::UserType::kSysAdmin, [this] { FlushUnderWay(""); }, "GET",
             "/api/flush-mode/stop", Body(""), {"Flush stopped"}},
        };
    }

    // Every route that starts a procedure or switches the head's hardware and
    // writes a row of its own when it starts. Procedures whose start writes
    // none (the leak test, the timer check, the time calibration) keep only
    // their end (see EachProcedureStartKilledAtItsAnswer…).
    static std::vector<RowCase> StartingRoutes()
    {
        return {
            {"a flush", "sam", kesto::UserType::kSysAdmin, {}, "GET", "/api/flush-mode/start", Body(""),
             {"Flush started"}},
            {"a flow calibration", "eve", kesto::UserType::kServiceEngineer, {}, "POST", "/api/flow-calibration/start",
             Body(R"({"calibrationType":0,"performAdjustment":false,"calibrationPoints":[)"
                  R"({"slot":2,"lidType":"Lid 1","operationalUnit":"LPM","targetFlowRate":100.0}]})"),
             {"Start calibration routine"}},
            {"a self test", "sam", kesto::UserType::kSysAdmin, {}, "POST", "/api/service/self-test", Body(""),
             {"Self test was triggered"}},
            {"the blower", "eve", kesto::UserType::kServiceEngineer, {}, "POST", "/api/service/start-blower",
             Body(R"({"rpm":1200})"), {"Blower started"}},
            {"a run", "sam", kesto::UserType::kSysAdmin, {}, "GET", "/api/sampling/start?delay=5&volume=100", Body(""),
             {"Sampling interrupted", "Sampling result"}},
        };
    }

    // A flush under way, asked for with that token (none: anonymously): its state runs.
    void FlushUnderWay(const std::string& token)
    {
        static_cast<BlowingHead&>(*components->GetSimpleHeadController()).power->state =
            SimpleHeadPowerStateId::Ready;
        controller->ChangeToDomainMenuScreen();
        Run();
        ASSERT_EQ(Call(Get("/api/flush-mode/start", token.empty() ? "" : Bearer(token))).body, "Ok");
        ASSERT_TRUE(kesto::testing::RunUntil(
            [this] { return controller->GetCurrentState()->GetName() == core::AppStateFlushMode::kName; }));
        Run();
    }

    int kills_ = 0;
    user::SessionId session_ = 0;
};

TEST_F(RowsAtAnswerTest, EachChangingRouteKilledAtItsAnswerLeavesItsRow)
{
    const auto cases = ChangingRoutes();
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
// it.
TEST_F(RowsAtAnswerTest, EachRouteThatStartsSomethingKilledAtItsAnswerLeavesItsRow)
{
    auto cases = StartingRoutes();
    // The flush's row, whose place moved more than once, three times over.
    cases.insert(cases.begin() + 1, 2, cases.front());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = LogInAlone(c.user, c.type);
        const auto answered = KilledAtAnswer(c.method, c.target, c.body(session), session.first);
        ASSERT_EQ(answered.status, 200) << answered.body;
        EXPECT_THAT(answered.rowsAfterKill, ::testing::IsSupersetOf(c.rows));
        // The procedure goes on as it would have; the next case starts at the menu.
        Run();
        controller->ChangeToDomainMenuScreen();
        Run();
    }
}

// On a medium that refuses writes, a route whose row cannot be committed
// answers failure and starts nothing: no procedure's domain is entered, the
// head is neither switched on nor set blowing. Every start of the route table
// that writes a row of its own has its case here.
TEST_F(RowsAtAnswerTest, OnAMediumThatRefusesWritesEachRouteThatWritesARowAnswersFailureAndStartsNothing)
{
    auto cases = ChangingRoutes();
    const auto starts = StartingRoutes();
    cases.insert(cases.end(), starts.begin(), starts.end());
    // Starts that write no row of their own when they start.
    const std::set<std::string> noRowAtStart = {"StartLeakTest", "StartManualTimerCheck", "StartTimeCalibration",
                                                "StartServiceDump"};
    for (const auto& row : AllEndpoints(RouteContext{})) {
        if (!row.name.starts_with("Start") || noRowAtStart.count(row.name) != 0) {
            continue;
        }
        const bool covered = std::any_of(cases.begin(), cases.end(), [&row](const RowCase& c) {
            return c.target.starts_with(row.path) && c.method == (row.method == Method::kGet ? "GET" : "POST");
        });
        EXPECT_TRUE(covered) << row.name << " (" << row.path << ") starts something and has no case";
    }
    auto& head = static_cast<BlowingHead&>(*components->GetSimpleHeadController());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Session session = LogInAlone(c.user, c.type);
        if (c.prepare) {
            c.prepare();
        }
        const std::string body = c.body(session);
        head.started.clear();
        HttpAnswer answered;
        {
            kesto::testing::FullMedium full(1);
            ASSERT_TRUE(full.IsActive());
            answered = Call(c.method == "GET" ? Get(c.target, Bearer(session.first))
                                              : Post(c.target, body, Bearer(session.first)));
            Run();
            mainloop->Advance(std::chrono::seconds(2));
            Run();
        }
        EXPECT_EQ(answered.status, 500) << answered.body;
        EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");
        EXPECT_THAT(head.started, ::testing::IsEmpty());
        controller->ChangeToDomainMenuScreen();
        Run();
    }
}

// A login whose row the medium refuses lets nobody in.
TEST_F(RowsAtAnswerTest, ALoginWhoseRowIsRefusedLetsNobodyIn)
{
    ASSERT_EQ(userManager->AddUser("lou", "secret-lou", kesto::UserType::kSysAdmin, "lou", "Web"), 0);
    const auto session = Open("lou");
    const std::string body = R"({"password":")" + Seal(session.first, session.second, "secret-lou") + R"("})";
    HttpAnswer answered;
    {
        kesto::testing::FullMedium full(1);
        ASSERT_TRUE(full.IsActive());
        answered = Call(Post("/api/user-manager/login-with-password", body, Bearer(session.first)));
        Run();
    }
    EXPECT_EQ(answered.status, 500) << answered.body;
    const auto id = userManager->ResolveSessionToken(session.first);
    EXPECT_FALSE(id && userManager->IsLoggedIn(*id));
}

// A flush the program's end cuts off is told at the next start, as its
// requester's; one whose stop was answered is not, nor one whose stop's row
// the medium refused without being told in its place.
TEST_F(RowsAtAnswerTest, AFlushCutOffIsToldAtTheNextStartAndOneStoppedIsNot)
{
    const auto sam = LogInAlone("sam", kesto::UserType::kSysAdmin);
    FlushUnderWay(sam.first);
    const auto cut = KilledAtAnswer("GET", "/api/information", "", "");
    EXPECT_THAT(cut.usersAfterKill, ::testing::Contains("Flush interrupted: sam"));

    const auto stopped = KilledAtAnswer("GET", "/api/flush-mode/stop", "", "");
    ASSERT_EQ(stopped.body, "Ok");
    EXPECT_THAT(stopped.rowsAfterKill, ::testing::Contains("Flush stopped"));
    EXPECT_THAT(stopped.rowsAfterKill, ::testing::Not(::testing::Contains("Flush interrupted")));
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

    FlushUnderWay(sam.first);
    {
        kesto::testing::FullMedium full(1);
        ASSERT_TRUE(full.IsActive());
        EXPECT_EQ(Call(Get("/api/flush-mode/stop")).status, 500);
        Run();
    }
    const auto refused = KilledAtAnswer("GET", "/api/information", "", "");
    EXPECT_THAT(refused.usersAfterKill, ::testing::Contains("Flush interrupted: sam"));

    // An orderly end takes the controller down with the flush under way, as a
    // service stop does: the flush's end is left to the next start as well.
    FlushUnderWay(sam.first);
    server_->Stop();
    components->SetAppController(nullptr);
    controller.reset();
    Run();
    report::ReportStore next(dir_ / "audit.db");
    const std::size_t before = next.GetTotalEntryCount();
    ASSERT_TRUE(next.RecordInterruptedProcedure());
    const auto entries = next.GetEntries();
    ASSERT_EQ(entries.size(), before + 1);
    EXPECT_EQ(entries.back().message, "Flush interrupted");
    EXPECT_EQ(entries.back().uniqueName, "sam");
}

// A self test or a flow calibration that the program's end cuts off is told
// at the next start, as its requester's, as a flush is: killed at its answer
// or while it runs. One that ended with its own row is not told, and one left
// by an error is told at once, and once.
TEST_F(RowsAtAnswerTest, ASelfTestOrAFlowCalibrationCutOffIsToldAtTheNextStart)
{
    auto& head = static_cast<BlowingHead&>(*components->GetSimpleHeadController());
    head.readyAtOnce = true;
    const auto sam = LogInAlone("sam", kesto::UserType::kSysAdmin);
    const auto asked = KilledAtAnswer("POST", "/api/service/self-test", "", sam.first);
    ASSERT_EQ(asked.status, 200) << asked.body;
    EXPECT_THAT(asked.usersAfterKill, ::testing::Contains("Self test interrupted: sam"));
    Run();
    const auto running = KilledAtAnswer("GET", "/api/information", "", "");
    EXPECT_THAT(running.usersAfterKill, ::testing::Contains("Self test interrupted: sam"));
    // Its results collected, it has its own end.
    EXPECT_EQ(Call(Get("/api/service/self-test")).status, 200);
    Run();
    const auto collected = KilledAtAnswer("GET", "/api/information", "", "");
    EXPECT_THAT(collected.rowsAfterKill, ::testing::Not(::testing::Contains("Self test interrupted")));
    EXPECT_THAT(store_->GetEntries().back().message, "Self test finished");

    const auto eve = LogInAlone("eve", kesto::UserType::kServiceEngineer);
    const auto calibration = StartingRoutes()[1];
    ASSERT_EQ(calibration.target, "/api/flow-calibration/start");
    const auto started = KilledAtAnswer(calibration.method, calibration.target, calibration.body(eve), eve.first);
    ASSERT_EQ(started.status, 200) << started.body;
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), "FlowCalibration");
    const auto calibrating = KilledAtAnswer("GET", "/api/information", "", "");
    EXPECT_THAT(calibrating.usersAfterKill, ::testing::Contains("Flow calibration interrupted: eve"));
    const std::size_t before = store_->GetTotalEntryCount();
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-82047));
    Run();
    std::vector<std::string> told;
    for (const auto& entry : store_->GetEntries()) {
        if (entry.id > static_cast<std::int64_t>(before)) {
            told.push_back(entry.message + ": " + entry.uniqueName);
        }
    }
    EXPECT_THAT(told, ::testing::Contains("Flow calibration interrupted: eve"));
    const auto next = KilledAtAnswer("GET", "/api/information", "", "");
    EXPECT_THAT(next.rowsAfterKill, ::testing::Not(::testing::Contains("Flow calibration interrupted")))
        << "told twice";
    controller->ChangeToDomainMenuScreen();
    Run();
}

// Every start of a procedure the route table offers, killed at its answer
// (before the loop's next turn enters the procedure): the next start tells it
// as cut off, in its starter's name. Left in the running instrument, it is
// not told again.
TEST_F(RowsAtAnswerTest, EachProcedureStartKilledAtItsAnswerIsToldAtTheNextStartUnderItsStarter)
{
    const auto calibration = [](bool adjust) {
        return std::string(R"({"calibrationType":0,"performAdjustment":)") + (adjust ? "true" : "false") +
               R"(,"calibrationPoints":[{"slot":2,"lidType":"Lid 1","operationalUnit":"LPM","targetFlowRate":100.0}]})";
    };
    struct StartCase {
        const char* name;
        const char* user;
        kesto::UserType type;
        std::string method;
        std::string target;
        std::string body;
        std::string told;
    };
    const auto engineer = kesto::UserType::kServiceEngineer;
    const auto admin = kesto::UserType::kSysAdmin;
    // The self test and the run go on beside the menu: they come last.
    const std::vector<StartCase> cases = {
        {"a flush", "sam", admin, "GET", "/api/flush-mode/start", "", "Flush interrupted"},
        {"a flow calibration", "eve", engineer, "POST", "/api/flow-calibration/start", calibration(false),
         "Flow calibration interrupted"},
        {"a flow calibration and adjustment", "eve", engineer, "POST", "/api/flow-calibration/start",
         calibration(true), "Flow calibration interrupted"},
        {"a leak test", "eve", engineer, "GET", "/api/leak-test/start", "", "Leak test interrupted"},
        {"a leak test without questions", "eve", engineer, "GET", "/api/leak-test/start?interactive=false", "",
         "Leak test interrupted"},
        {"a timer check", "eve", engineer, "GET", "/api/manual-time-check/start", "", "Manual timer check interrupted"},
        {"a time calibration", "eve", engineer, "POST", "/api/time-calibration/start",
         R"({"calibrationType":0,"timeServer":"::1"})", "Time calibration interrupted"},
        {"a self test", "sam", admin, "POST", "/api/service/self-test", "", "Self test interrupted"},
        {"a run", "sam", admin, "GET", "/api/sampling/start?delay=5&volume=100", "", "Sampling interrupted"},
    };
    std::set<std::string> told;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto session = LogInAlone(c.user, c.type);
        const auto answered = KilledAtAnswer(c.method, c.target, c.body, session.first);
        ASSERT_EQ(answered.status, 200) << answered.body << " in " << controller->GetCurrentDomainName() << "/"
                                        << controller->GetCurrentState()->GetName();
        EXPECT_THAT(answered.usersAfterKill, ::testing::Contains(c.told + ": " + c.user));
        told.insert(c.told);
        // Ended in the running instrument, it leaves nothing to tell.
        Run();
        controller->ChangeToDomainMenuScreen();
        Run();
        if (c.told != "Self test interrupted" && c.told != "Sampling interrupted") {
            const auto after = KilledAtAnswer("GET", "/api/information", "", "");
            EXPECT_THAT(after.rowsAfterKill, ::testing::Not(::testing::Contains(c.told)));
        }
    }
    // Every procedure that keeps its end has its start here, but the cleaning,
    // which only the screen starts.
    for (const auto& mark : core::kProcedureMarks) {
        if (mark.domain != "CleaningMode") {
            EXPECT_TRUE(told.count(mark.message)) << mark.domain;
        }
    }
}

// A flush whose start the trail holds is told at once when it is left other
// than by its own end (the battery's power-off, an error), and at the next
// start when the program ends while its head is still being prepared. An end
// kept from an earlier flush, whose stop's row the medium refused, is told
// when the next flush begins, not overwritten by it.
TEST_F(RowsAtAnswerTest, AFlushLeftOtherThanByItsEndIsTold)
{
    const auto toldSince = [this](std::size_t before) {
        std::vector<std::string> told;
        for (const auto& entry : store_->GetEntries()) {
            if (entry.id > static_cast<std::int64_t>(before)) {
                told.push_back(entry.message + ": " +
                               (entry.uniqueName.empty() ? entry.userFirstName : entry.uniqueName));
            }
        }
        return told;
    };
    // The error comes last: only a new start leaves its domain.
    const std::vector<std::pair<const char*, std::function<void()>>> roads = {
        {"the battery's power-off", [this] { controller->ChangeToDomainPowerOff(1); }},
        {"an error", [this] { controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(-82047)); }},
    };
    auto& head = static_cast<BlowingHead&>(*components->GetSimpleHeadController());
    for (const auto& [road, leave] : roads) {
        SCOPED_TRACE(road);
        // A power-off logs everybody out.
        const auto sam = LogInAlone("sam", kesto::UserType::kSysAdmin);
        if (road == roads.back().first) {
            // Answered, its head still being prepared.
            head.power->state = SimpleHeadPowerStateId::TurnedOff;
            controller->ChangeToDomainMenuScreen();
            Run();
            head.started.clear();
            ASSERT_EQ(Call(Get("/api/flush-mode/start", Bearer(sam.first))).body, "Ok");
            Run();
            ASSERT_THAT(head.started, ::testing::Not(::testing::Contains("blower")));
            const auto preparing = KilledAtAnswer("GET", "/api/information", "", "");
            EXPECT_THAT(preparing.usersAfterKill, ::testing::Contains("Flush interrupted: sam"));

            // A stop refused by the medium, then a flush on a medium that takes it.
            FlushUnderWay(sam.first);
            {
                kesto::testing::FullMedium full(1);
                ASSERT_TRUE(full.IsActive());
                EXPECT_EQ(Call(Get("/api/flush-mode/stop")).status, 500);
                Run();
            }
            const std::size_t before = store_->GetTotalEntryCount();
            FlushUnderWay(sam.first);
            EXPECT_THAT(toldSince(before), ::testing::Contains("Flush interrupted: sam")) << "the refused stop's";
        } else {
            FlushUnderWay(sam.first);
        }
        const std::size_t before = store_->GetTotalEntryCount();
        leave();
        Run();
        EXPECT_THAT(toldSince(before), ::testing::Contains("Flush interrupted: sam"));
        const auto next = KilledAtAnswer("GET", "/api/information", "", "");
        EXPECT_THAT(next.rowsAfterKill, ::testing::Not(::testing::Contains("Flush interrupted"))) << "told twice";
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


// ---- A change and its rows, whatever stops the program or fails the medium ----

// The clocks' commands as calls of a change (see ClockCommands).
constexpr const char* kSystemClock = "/system-clock";
constexpr const char* kHardwareClock = "/hardware-clock";

// The files of a change's save, its record's watermark and the trail's journal
// of it, and the clocks' commands: the calls the table below stops at or fails.
bool IsChangeFile(std::string_view path)
{
    for (const char* name : {"/instrument-settings", "/local-user-list.json", "/change-in-progress.json",
                             "/audit.db.watermark", "/clock-change-in-progress.json", kSystemClock, kHardwareClock}) {
        if (path.find(name) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// What the hook does at the call numbered `at` among the change's calls: keep
// the directory as a kill there leaves it (the call not made), or fail the
// call as a failing medium does.
struct StopPoint {
    int at = -1;
    bool fail = false;
    int seen = 0;
    std::filesystem::path directory;
    std::filesystem::path kept;
};
StopPoint gStop;

void KeepDirectory(const std::filesystem::path& from, const std::filesystem::path& to)
{
    std::filesystem::remove_all(to);
    std::filesystem::create_directories(to);
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        if (entry.is_regular_file() && entry.path().extension() != ".db-shm") {
            std::filesystem::copy_file(entry.path(), to / entry.path().filename());
        }
    }
}

int StopOrFail(kesto::FileCall, const char* path)
{
    if (!IsChangeFile(path)) {
        return 0;
    }
    const int call = gStop.seen++;
    if (call != gStop.at) {
        return 0;
    }
    if (gStop.fail) {
        return ENOSPC;
    }
    KeepDirectory(gStop.directory, gStop.kept);
    return 0;
}

int RefuseCommit(void*)
{
    return 1;
}

// The platform's commands with the clocks stood in for: setting the system or
// the hardware clock is a call the table stops at or fails like a file's, and
// is told here. Nothing else run as root runs either; the rest (the archives'
// tools) goes to the runner given.
class ClockCommands : public kesto::ICommandRunner {
public:
    int Shell(const std::string& command) override
    {
        return kesto::PrivilegeRecordingRunner::IsPrivileged(command) ? 0 : others->Shell(command);
    }
    std::optional<std::string> ShellOutput(const std::string& command) override
    {
        return kesto::PrivilegeRecordingRunner::IsPrivileged(command) ? std::string() : others->ShellOutput(command);
    }
    std::optional<kesto::ProgramResult> Run(const std::vector<std::string>& argv,
                                            const std::optional<std::string>& input) override
    {
        const auto names = [&argv](std::string_view name) {
            return std::any_of(argv.begin(), argv.end(),
                               [name](const std::string& word) { return std::string_view(word).ends_with(name); });
        };
        if (!kesto::PrivilegeRecordingRunner::IsPrivileged(argv)) {
            return others->Run(argv, input);
        }
        const bool system = names("date");
        if (!system && !names("hwclock")) {
            return kesto::ProgramResult{};
        }
        const int call = gStop.seen;
        if (StopOrFail(kesto::FileCall::kOverwrite, system ? kSystemClock : kHardwareClock) != 0) {
            return kesto::ProgramResult{1 << 8, ""};
        }
        (system ? systemSetAt : hardwareSetAt) = call;
        return kesto::ProgramResult{};
    }

    // The call numbers at which each clock was set (-1: not set).
    int systemSetAt = -1;
    int hardwareSetAt = -1;
    std::shared_ptr<kesto::ICommandRunner> others;
};

class ChangeAndRowsTest : public RowsAtAnswerTest {
protected:
    ChangeAndRowsTest() : RowsAtAnswerTest(true)
    {
        previousCommands_ = kesto::SystemCommandHelper::SetRunner(clocks_);
        clocks_->others = previousCommands_;
        // The uploads need the server's private directories.
        RestartWithResources();
    }
    ~ChangeAndRowsTest() override { kesto::SystemCommandHelper::SetRunner(previousCommands_); }

    // A changing route: what it is asked with, and how the files of a start
    // tell whether its change of round n is in force.
    struct ChangeCase {
        const char* name;
        const char* user;
        kesto::UserType type;
        std::function<void(int)> prepare;
        std::string method;
        std::function<std::string(int)> target;
        std::function<std::string(const Session&, int)> body;
        std::string row;
        std::function<bool(const std::filesystem::path&, int)> inForce;
        // The body's type, for an upload.
        const char* contentType = nullptr;
        // A change that cannot be put back (the clock): the rows that say it
        // was not carried out, or is not known to have been (their messages'
        // beginnings).
        std::vector<std::string> notCarriedOut = {};
    };

    // The settings tree a start loads from the files in directory.
    std::shared_ptr<Settings> SettingsOf(const std::filesystem::path& directory)
    {
        std::vector<std::shared_ptr<kesto::JsonFile>> files;
        for (const char* name : {"instrument-settings.json", "instrument-settings-validation.json",
                                 "instrument-secret-settings.json", "instrument-secret-settings-validation.json"}) {
            files.push_back(std::make_shared<kesto::JsonFile>(nullptr));
            files.back()->TryInitializationWith((directory / name).string(), true);
        }
        return std::make_shared<Settings>(mainloop, files[0], files[1], files[2], files[3], nullptr, nullptr);
    }

    static const kesto::SettingsValue<std::string>& Label(Settings& settings)
    {
        return *settings.GetSettingsRepository()->FindSetting<kesto::SettingsValue<std::string>>("InstrumentLabel");
    }

    static std::string TechnicalUserPassword(Settings& settings)
    {
        return settings.GetSettingsRepository()
            ->FindSecretSetting<kesto::SettingsValue<kesto::SecretActiveDirectory>>("ActiveDirectory")
            ->GetValue()
            .TechnicalUserPassword;
    }

    // The bearer header of the session LogInAlone opened.
    std::string Caller() { return Bearer(userManager->GetSessionToken(session_).value_or("")); }

    // The user's record as the user list in directory keeps it; null when absent.
    static Json::Value UserIn(const std::filesystem::path& directory, const std::string& name)
    {
        Json::Value list;
        std::ifstream in(directory / "local-user-list.json");
        std::string errors;
        Json::parseFromStream(Json::CharReaderBuilder(), in, &list, &errors);
        for (const Json::Value& user : list["users"]) {
            if (user["unique_name"] == name) {
                return user;
            }
        }
        return Json::Value();
    }

    std::vector<ChangeCase> Cases()
    {
        const auto repository = settings->GetSettingsRepository();
        const auto label = [](int n) { return "Lab " + std::to_string(n); };
        const auto waiting = [repository, label](int n) {
            repository->EnableValidation();
            ASSERT_TRUE(repository->WriteSettings({"InstrumentLabel"}, Json::Value(label(n))));
            Run();
        };
        const auto decision = [this](bool accept) {
            return [this, accept](const Session& sam, int) {
                return std::string(R"({"status":)") + (accept ? "true" : "false") +
                       R"(,"reason":"checked","uniqueUserName":"sam","authorization":")" +
                       Seal(sam.first, sam.second, "secret-sam") + R"("})";
            };
        };
        const auto path = [](const char* target) { return [target](int) { return std::string(target); }; };
        const auto number = [](const char* text, int n) { return text + std::to_string(n); };
        const auto user = [](const char* name, int n) {
            return [name, n](const std::filesystem::path& directory) {
                return UserIn(directory, name + std::to_string(n));
            };
        };
        // What a round uploads, made by its preparation.
        const auto upload = std::make_shared<std::string>();
        const auto text = [](std::string body) { return [body](const Session&, int) { return body; }; };
        const auto uploaded = [upload](const Session&, int) { return *upload; };
        const auto newUser = [this](const Session& uma, int n) {
            return R"({"uniqueUserName":"olga)" + std::to_string(n) +
                   R"(","firstName":"Olga","lastName":"Op","type":1,"userStatus":1,"allowedModels":3,)"
                   R"("pinValidityMonths":6,"properties":{},"password":")" +
                   Seal(uma.first, uma.second, "olga-pass-2026") + R"("})";
        };
        return {
            {"a setting written", "sam", kesto::UserType::kSysAdmin, [repository](int) { repository->DisableValidation(); },
             "POST", [](int) { return std::string("/api/settings/write/InstrumentLabel"); },
             [label](const Session&, int n) { return "\"" + label(n) + "\""; }, "Changed instrument label",
             [this, label](const std::filesystem::path& directory, int n) {
                 return Label(*SettingsOf(directory)).GetValue() == label(n);
             }},
            {"an approval", "sam", kesto::UserType::kSysAdmin, waiting, "POST",
             [](int) { return std::string("/api/settings/new/validate/InstrumentLabel"); }, decision(true),
             "Accept instrument label change",
             [this, label](const std::filesystem::path& directory, int n) {
                 const auto started = SettingsOf(directory);
                 return Label(*started).GetValidatedValue() == label(n) && !Label(*started).HasUnvalidatedChange();
             }},
            {"a rejection", "sam", kesto::UserType::kSysAdmin, waiting, "POST",
             [](int) { return std::string("/api/settings/new/validate/InstrumentLabel"); }, decision(false),
             "Reject instrument label change",
             [this, label](const std::filesystem::path& directory, int n) {
                 return Label(*SettingsOf(directory)).GetValue() != label(n);
             }},
            {"a user added", "uma", kesto::UserType::kUserAdmin, {}, "POST",
             [](int) { return std::string("/api/user-manager/local-user"); }, newUser,
             "New user was added to user list",
             [](const std::filesystem::path& directory, int n) {
                 return !UserIn(directory, "olga" + std::to_string(n)).isNull();
             }},
            {"a user blocked", "uma", kesto::UserType::kUserAdmin,
             [this](int n) {
                 ASSERT_EQ(userManager->AddUser("bob" + std::to_string(n), "secret-bob-2026", kesto::UserType::kOperator,
                                                "Bob", "Op"),
                           0);
                 Run();
             },
             "POST", [](int) { return std::string("/api/user-settings/block-user"); },
             [](const Session&, int n) { return R"({"unique_name":"bob)" + std::to_string(n) + R"("})"; },
             "User got blocked",
             [](const std::filesystem::path& directory, int n) {
                 return UserIn(directory, "bob" + std::to_string(n))["user_status"] ==
                        kesto::UserStatusToString(kesto::UserStatus::kBlocked);
             }},
            {"a secret written", "sam", kesto::UserType::kSysAdmin, [repository](int) { repository->DisableValidation(); },
             "POST", path("/api/secret-settings/write/ActiveDirectory"),
             [this, number](const Session& sam, int n) {
                 return Seal(sam.first, sam.second,
                             R"({"TechnicalUserPassword":")" + number("word-", n) + R"("})");
             },
             "Active directory was changed",
             [this, number](const std::filesystem::path& directory, int n) {
                 return TechnicalUserPassword(*SettingsOf(directory)) == number("word-", n);
             }},
            // The backup holds "Restored n"; the label is "Lab n" when it is restored.
            {"the settings restored", "sam", kesto::UserType::kSysAdmin,
             [this, repository, label, number](int n) {
                 repository->DisableValidation();
                 ASSERT_TRUE(repository->WriteSettings({"InstrumentLabel"}, Json::Value(number("Restored ", n))));
                 Run();
                 const std::string backup = ArchiveSignedWith(
                     *keys_, {{"instrument-settings.json",
                               kesto::ReadFileToString(dir_ / "instrument-settings.json").value_or("")},
                              {"instrument-versions.json", R"({"Versions":{}})"}});
                 ASSERT_TRUE(repository->WriteSettings({"InstrumentLabel"}, Json::Value(label(n))));
                 Run();
                 ASSERT_EQ(Call(Post("/api/archiver/prepare-restore", backup,
                                     "Content-Type: application/zip\r\n" + Caller()))
                               .body,
                           R"({"result":2})");
             },
             "POST", path("/api/archiver/restore"), text(""), SettingsRepository::kRestoredText,
             [this, number](const std::filesystem::path& directory, int n) {
                 return Label(*SettingsOf(directory)).GetValue() == number("Restored ", n);
             }},
            {"a user modified", "uma", kesto::UserType::kUserAdmin,
             [this, number](int n) {
                 ASSERT_EQ(userManager->AddUser(number("mo", n), "secret-mo-2026", kesto::UserType::kOperator, "Mo", "Op"),
                           0);
                 Run();
             },
             "PUT", [number](int n) { return "/api/user-manager/local-user/" + number("mo", n); },
             text(R"({"firstName":"Mia","lastName":"Op","type":1,"userStatus":1,"allowedModels":3,)"
                  R"("pinValidityMonths":6,"properties":{},"password":""})"),
             "User modified",
             [user](const std::filesystem::path& directory, int n) {
                 return user("mo", n)(directory)["first_name"] == "Mia";
             }},
            // The list exported before "late n" was added: restored, "late n" is gone.
            {"the user list restored", "uma", kesto::UserType::kUserAdmin,
             [this, upload, number](int n) {
                 *upload = OwnUserListExport();
                 ASSERT_EQ(userManager->AddUser(number("late", n), "secret-late-2026", kesto::UserType::kOperator,
                                                "Late", "Op"),
                           0);
                 Run();
             },
             "POST", path("/api/archiver/local-user-list"), uploaded, "Local user list restored",
             [user](const std::filesystem::path& directory, int n) { return user("late", n)(directory).isNull(); },
             "application/zip"},
            // The clocks are never set: ClockCommands stands in for them.
            {"the clock set", "sam", kesto::UserType::kSysAdmin,
             [this](int) {
                 clocks_->systemSetAt = -1;
                 clocks_->hardwareSetAt = -1;
             },
             "POST", path("/api/device-manager/clock"),
             [](const Session&, int n) { return R"({"unixTime":)" + std::to_string(1'800'000'000 + n) + "}"; },
             "Instrument time changed",
             [this](const std::filesystem::path&, int) {
                 // Set before the call the program was stopped at (if it was).
                 const bool killed = gStop.at >= 0 && !gStop.fail;
                 return clocks_->systemSetAt >= 0 && clocks_->hardwareSetAt >= 0 &&
                        (!killed || clocks_->hardwareSetAt < gStop.at);
             },
             nullptr, {DeviceManager::kClockChangeNotConfirmed, "[W-28409]", "[W-28885]"}},
            {"a site founded", "sam", kesto::UserType::kSysAdmin, {}, "POST", path("/api/user-manager/initialize-new-site"),
             [this, number](const Session& sam, int n) {
                 const auto founder = [&](const char* name) {
                     return std::string(R"({"uniqueUserName":")") + number(name, n) + R"(","firstName":"Site",)" +
                            R"("lastName":"Admin","pinValidityMonths":0,"password":")" +
                            Seal(sam.first, sam.second, number(name, n) + "-pass") + R"("})";
                 };
                 return R"({"systemAdministrator":)" + founder("sn") + R"(,"userAdministrator1":)" + founder("un") +
                        R"(,"userAdministrator2":)" + founder("uo") + "}";
             },
             "New user group was set up",
             [user](const std::filesystem::path& directory, int n) { return !user("sn", n)(directory).isNull(); }},
            // Last: the users joined replace every user before them.
            {"a site joined", "sam", kesto::UserType::kSysAdmin,
             [this, upload](int n) { *upload = OtherSiteExport(std::to_string(n)); }, "POST",
             path("/api/user-manager/join-site"), uploaded, "Joined existing user group",
             [user](const std::filesystem::path& directory, int n) { return !user("sx", n)(directory).isNull(); },
             "application/zip"},
        };
    }

    // Round n of the case: prepared, asked, and the directory kept as `kept`
    // holds it taken to the next start: the trail opened on it, the change it
    // left under way taken back. Whether the change is in force there, and
    // whether a row of this round claims it without a later row taking it back.
    struct NextStart {
        int status = 0;
        std::string body;
        bool inForce = false;
        bool claimed = false;
        // A row of this round claims it, whatever follows.
        bool told = false;
    };
    NextStart Round(const ChangeCase& c, int n, StopPoint stop)
    {
        // The warning a failed write of the round before shows is dismissed.
        controller->ChangeToDomainMenuScreen();
        Run();
        const Session session = LogInAlone(c.user, c.type);
        if (c.prepare) {
            c.prepare(n);
        }
        const std::string body = c.body(session, n);
        const std::size_t before = store_->GetTotalEntryCount();
        stop.directory = dir_.Path();
        stop.kept = dir_ / "next-start";
        gStop = stop;
        kesto::SetFileCallHook(&StopOrFail);
        const std::string headers =
            (c.contentType != nullptr ? "Content-Type: " + std::string(c.contentType) + "\r\n" : "") +
            Bearer(session.first);
        const std::string request = Post(c.target(n), body, headers);
        const auto answered = Call(c.method == "POST" ? request : c.method + request.substr(4));
        Run();
        kesto::SetFileCallHook(nullptr);
        NextStart next{answered.status, answered.body};
        if (gStop.at < 0 || gStop.fail || gStop.seen <= gStop.at) {
            // Counted, failed or never reached: the start after this answer.
            KeepDirectory(dir_.Path(), gStop.kept);
        }
        lastCalls_ = gStop.seen;
        report::ReportStore trail((gStop.kept / "audit.db").string());
        EXPECT_TRUE(trail.TakeBackInterruptedChange());
        EXPECT_TRUE(trail.RecordInterruptedProcedure());
        for (const auto& entry : trail.GetEntries()) {
            if (entry.id <= static_cast<std::int64_t>(before)) {
                continue;
            }
            if (entry.message == c.row) {
                next.claimed = next.told = true;
            } else if (entry.message == report::ReportStore::kChangeTakenBackText ||
                       std::any_of(c.notCarriedOut.begin(), c.notCarriedOut.end(),
                                   [&entry](const std::string& row) { return entry.message.starts_with(row); })) {
                next.claimed = false;
            }
        }
        next.inForce = c.inForce(gStop.kept, n);
        EXPECT_FALSE(std::filesystem::exists(gStop.kept / "change-in-progress.json"));
        EXPECT_FALSE(std::filesystem::exists(gStop.kept / "clock-change-in-progress.json"));
        return next;
    }

    // A change of the settings (written, decided, restored); the others
    // change the users, the site or the clock.
    static bool OfTheSettings(const ChangeCase& c)
    {
        const std::string target = c.target(0);
        return target.starts_with("/api/settings/") || target.starts_with("/api/secret-settings/") ||
               target == "/api/archiver/restore";
    }

    // Each changing route `which` takes, stopped (killed) at each file call of
    // its save, its journal and its record and at each clock it sets, and
    // separately with the medium failing at that call: at the next start the
    // change is in force exactly when a row claims it and no later row takes
    // it back, and an answer of success stands there, one of failure does not.
    // The clock, which cannot be put back, is in force only where a row claims
    // it, and a claim of one not in force is followed by a row saying it was
    // not carried out or not confirmed.
    //
    // Each stop costs a round of the route and a start, so the suite stops at a
    // sample of each route's calls, another each run (its seed printed);
    // scripts/change-stop-points.sh walks every call, or the sample of a seed.
    void AgreeAtEveryStop(const std::function<bool(const ChangeCase&)>& which)
    {
        kesto::testing::LogCapture quiet;
        const char* all = std::getenv("KORVAN_CHANGE_STOP_ALL");
        const char* seedText = std::getenv("KORVAN_CHANGE_STOP_SEED");
        const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                                                  : std::random_device{}();
        std::printf("change stop points: seed %u%s\n", seed, all != nullptr ? ", every call" : "");
        std::mt19937 random(seed);
        constexpr int kStopsPerRoute = 6;
        int round = 0;
        for (const auto& c : Cases()) {
            if (!which(c)) {
                continue;
            }
            SCOPED_TRACE(c.name);
            const NextStart counted = Round(c, ++round, StopPoint{});
            ASSERT_EQ(counted.status, 200) << counted.body;
            ASSERT_TRUE(counted.inForce);
            ASSERT_TRUE(counted.claimed);
            const int calls = lastCalls_;
            ASSERT_GT(calls, 0);
            std::vector<int> points(static_cast<std::size_t>(calls));
            std::iota(points.begin(), points.end(), 0);
            if (all == nullptr) {
                std::shuffle(points.begin(), points.end(), random);
                points.resize(std::min<std::size_t>(points.size(), kStopsPerRoute));
            }
            std::printf("%s: %d calls, %zu stopped at\n", c.name, calls, points.size());
            for (const int at : points) {
                for (const bool fail : {false, true}) {
                    SCOPED_TRACE((fail ? "medium failing at call " : "killed at call ") + std::to_string(at));
                    StopPoint stop;
                    stop.at = at;
                    stop.fail = fail;
                    const NextStart next = Round(c, ++round, stop);
                    if (c.notCarriedOut.empty()) {
                        // Put back, or in force with its row.
                        EXPECT_EQ(next.inForce, next.claimed);
                    } else {
                        // Not put back: a row claims it unless a later one says
                        // it may not have been carried out.
                        EXPECT_TRUE(!next.claimed || next.inForce);
                        EXPECT_TRUE(!next.inForce || next.told);
                    }
                    if (fail) {
                        EXPECT_EQ(next.inForce, next.status == 200) << next.status << " " << next.body;
                    }
                }
            }
        }
    }

    int lastCalls_ = 0;
    std::shared_ptr<ClockCommands> clocks_ = std::make_shared<ClockCommands>();
    std::shared_ptr<kesto::ICommandRunner> previousCommands_;
};

// Every changing route of the settings, then of the users, the site and the
// clock (two tests, each within a minute on a busy machine).
TEST_F(ChangeAndRowsTest, AtEveryCallOfItsSaveAChangeAndItsRowsAgreeAtTheNextStart)
{
    AgreeAtEveryStop(&OfTheSettings);
}

TEST_F(ChangeAndRowsTest, AtEveryCallOfItsSaveAUserSiteOrClockChangeAndItsRowsAgreeAtTheNextStart)
{
    AgreeAtEveryStop([](const ChangeCase& c) { return !OfTheSettings(c); });
}

// The clock's change stopped after its row is on the medium and before the
// clock is set: the next start says it is not confirmed, in its requester's
// name.
TEST_F(ChangeAndRowsTest, AClockChangeCutOffBeforeTheClockIsSetIsToldAtTheNextStart)
{
    kesto::testing::LogCapture quiet;
    const auto cases = Cases();
    const auto clock = std::find_if(cases.begin(), cases.end(),
                                    [](const ChangeCase& c) { return c.row == "Instrument time changed"; });
    ASSERT_NE(clock, cases.end());
    ASSERT_EQ(Round(*clock, 1, StopPoint{}).status, 200);
    StopPoint stop;
    stop.at = clocks_->systemSetAt;
    const NextStart next = Round(*clock, 2, stop);
    ASSERT_EQ(clocks_->systemSetAt, stop.at) << "the round made other calls than the first";
    EXPECT_EQ(next.status, 200);
    EXPECT_FALSE(next.inForce);
    EXPECT_TRUE(next.told);
    EXPECT_FALSE(next.claimed);
    report::ReportStore trail((dir_.Path() / "next-start" / "audit.db").string());
    const auto rows = trail.GetEntries();
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(rows[rows.size() - 2].message, "Instrument time changed");
    EXPECT_EQ(rows.back().message, DeviceManager::kClockChangeNotConfirmed);
    EXPECT_EQ(rows.back().uniqueName, "sam");
}

// A change whose rows the trail refuses while its files took it: the answer
// says it stands until the next start, and that start takes it back with a row.
TEST_F(ChangeAndRowsTest, AChangeWhoseRowsAreRefusedIsToldAndTakenBackAtTheNextStart)
{
    kesto::testing::LogCapture quiet;
    const auto cases = Cases();
    const ChangeCase& c = cases.front();
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), &RefuseCommit, nullptr);
    const NextStart next = Round(c, 1, StopPoint{});
    sqlite3_commit_hook(store_->GetClient()->GetHandle(), nullptr, nullptr);
    EXPECT_EQ(next.status, 500);
    EXPECT_THAT(next.body, ::testing::EndsWith(kChangeTakenBackAtNextStart));
    EXPECT_FALSE(next.inForce);
    EXPECT_FALSE(next.claimed);
    report::ReportStore trail((dir_.Path() / "next-start" / "audit.db").string());
    const auto rows = trail.GetEntries();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().message, report::ReportStore::kChangeTakenBackText);
    EXPECT_EQ(rows.back().uniqueName, "sam");
}

}  // namespace
}  // namespace korvan::web
