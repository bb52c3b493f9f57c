#include <gmock/gmock.h>
#include <json/json.h>

#include <fstream>

#include "core/CoreTestSupport.h"
#include "kesto-utils/DateTime.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/TaskContext.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/settings/configuration/Sections.h"
#include "korvan-logic/user/LocalUserStore.h"
#include "korvan-logic/web/WebServer.h"
#include "korvan-logic/web/WebSync.h"
#include "web/WebTestSupport.h"
#include "web/endpoints/RoutesTestSupport.h"
#include "web/endpoints/SamplingSupport.h"

namespace korvan::web {
namespace {

using namespace korvan::web::testing;

TEST(SamplingQueryTest, ConvertsAsFarAsTheNumberGoes)
{
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> delays = {
        {"15", 15}, {"15s", 15}, {"  -5", -5}, {"+7", 7}, {"abc", std::nullopt}, {"", std::nullopt},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"-2147483649", std::nullopt}};
    for (const auto& [text, expected] : delays) {
        EXPECT_EQ(sampling::ConvertDelay(text), expected) << text;
    }
}

TEST(SamplingQueryTest, NormalisesTheLidAndMatchesTheFirstFittingPoint)
{
    for (const std::string lid : {"1", "Lid 1", "LID 1", "lid 1"}) {
        EXPECT_EQ(sampling::NormaliseLid(lid), "lid 1") << lid;
    }
    // Escapes are decoded before a plus becomes a blank, so an escaped plus is a blank too.
    for (const std::string query : {"lid%2B1", "%4C%49%44+1", "Lid%201", "LID+1", "1", "lid%2b1"}) {
        EXPECT_EQ(sampling::NormaliseLid(sampling::DecodeLid(query)), "lid 1") << query;
    }
    EXPECT_EQ(sampling::DecodeLid("%zz%4"), "%zz%4");
    EXPECT_EQ(sampling::NormaliseLid("li"), "lid li");
    EXPECT_EQ(sampling::NormaliseLid("lid"), "lid lid");

    const std::vector<std::shared_ptr<gas::CalibrationPoint>> points = {
        std::make_shared<gas::CalibrationPoint>("LID 1", 100.0F), std::make_shared<gas::CalibrationPoint>("lid 1", 50.0F),
        std::make_shared<gas::CalibrationPoint>("Lid 1", 100.0F), std::make_shared<gas::CalibrationPoint>("mesh", 100.0F)};
    EXPECT_EQ(sampling::MatchCalibrationPoint(points, "lid 1", 100.05F), points[0]);
    EXPECT_EQ(sampling::MatchCalibrationPoint(points, "lid 1", 100.1F), points[0]) << "just below 0.1 in float";
    EXPECT_EQ(sampling::MatchCalibrationPoint(points, "lid 1", 100.2F), nullptr);
    EXPECT_EQ(sampling::MatchCalibrationPoint(points, "lid 1", 50.0F), points[1]);
    EXPECT_EQ(sampling::MatchCalibrationPoint(points, "lid 1", NAN), nullptr);
    EXPECT_EQ(sampling::MatchCalibrationPoint(points, sampling::NormaliseLid("mesh"), 100.0F), nullptr)
        << "a point whose lid lacks the prefix is never matched";
}

using SamplingRoutesTest = RoutesTest;

TEST_F(SamplingRoutesTest, StartRefusesBadValuesAndForeignPagesAndFilesAValidRequest)
{
    const std::vector<std::pair<std::string, std::string>> refusals = {
        {"volume=nan", "ErrMsg:Invalid volume"},
        {"volume=NaN&lid=1", "ErrMsg:Invalid volume"},
        {"volume=inf", "ErrMsg:Invalid volume"},
        {"delay=-5", "ErrMsg:Invalid delay"},
        {"delay=301", "ErrMsg:Invalid delay"},
        {"lid=3", "ErrMsg:Invalid calibration point"},
        {"flow_rate=100.2", "ErrMsg:Invalid calibration point"},
        {"flow_rate=nan", "ErrMsg:Invalid calibration point"},
    };
    for (const auto& [query, text] : refusals) {
        const auto answer = Call(Get("/api/sampling/start?" + query));
        EXPECT_EQ(answer.status, 400) << query;
        EXPECT_EQ(answer.body, text) << query;
    }
    // A foreign page's request starts nothing, with or without the fetch header.
    for (const std::string header : {"Origin: http://evil.example\r\n", "Sec-Fetch-Site: cross-site\r\n"}) {
        EXPECT_EQ(Call(Get("/api/sampling/start?delay=0&volume=100", header)).status, 403) << header;
    }
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "MenuScreen");

    // Unconvertible values keep the defaults; the lid (an escaped plus is a
    // blank) and flow rate of the second point match.
    const auto started = Call(Get("/api/sampling/start?delay=abc&volume=100&lid=lid%2B2&flow_rate=50.05",
                                  "Origin: http://localhost\r\n"));
    EXPECT_EQ(started.status, 200) << started.body;
    EXPECT_EQ(started.body, "Sampling started");
    EXPECT_EQ(started.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(SamplingRoutesTest, StartChecksTheInstrumentBeforeTheValues)
{
    auto api = settings->GetSettingsRepository()->GetSettings().GetValue<kesto::RestAPI>("RestAPI");
    api.AllowSamplingStart = false;
    settings->GetSettingsRepository()->GetSettings().SetValue("RestAPI", api);
    EXPECT_EQ(Call(Get("/api/sampling/start?volume=nan")).body, "ErrMsg:Device in warning state");
    api.AllowSamplingStart = true;
    settings->GetSettingsRepository()->GetSettings().SetValue("RestAPI", api);

    head_->allowed = false;
    EXPECT_EQ(Call(Get("/api/sampling/start")).body, "ErrMsg:Sampling is not allowed");
    head_->allowed = true;
    powerManager->stateOfCharge = 0.0F;
    EXPECT_EQ(Call(Get("/api/sampling/start")).body, "ErrMsg:Insufficient battery");
    powerManager->stateOfCharge = 0.001F;
    head_->points.clear();
    const auto none = Call(Get("/api/sampling/start"));
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, "ErrMsg:No default calibration point is configured");
}

// What a client meets beyond a route's list of answers stands in the API
// document, where the client looks.
TEST_F(SamplingRoutesTest, TheApiDocumentTellsWhatARouteAnswersBeyondItsList)
{
    const auto document = Parse(Call(Get("/api-docs/oas-3.0.0.json")).body);
    struct Case {
        const char* path;
        const char* method;
        const char* text;
    };
    for (const auto& [path, method, text] : {
             Case{"/api/measurement-archive/qr-code/{index}", "get",
                  "an entry that is no sampling result, answers 400 \"ErrMsg:Invalid index\""},
             Case{"/api/settings/new/validate/{keys}", "post",
                  "With nothing waiting under the path nothing is decided and no row is written: the answer is 200 "
                  "with \"Nothing waits for approval under <path>: nothing was approved\""},
             Case{"/api/time-calibration/sign-certificate/as-found", "post",
                  "answers 400 \"ErrMsg:Failed to sign as-found time certificate\""},
             Case{"/api/time-calibration/sign-certificate/as-left", "post",
                  "answers 400 \"ErrMsg:Failed to sign as-left time certificate\""},
         }) {
        EXPECT_THAT(document["paths"][path][method]["description"].asString(), ::testing::HasSubstr(text)) << path;
    }
}

TEST_F(SamplingRoutesTest, DeviceStateAndLastResult)
{
    EXPECT_EQ(Call(Get("/api/device-state")).body, "ready");
    head_->exception = gas::Exception{};
    const auto error = Call(Get("/api/device-state"));
    EXPECT_EQ(error.status, 500);
    EXPECT_EQ(error.body, "ErrMsg:Device is in error state");

    const auto empty = Call(Get("/api/sampling/last-result"));
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, "ErrMsg:No sample available");
    ArchiveRun();
    const auto last = Call(Get("/api/sampling/last-result"));
    EXPECT_EQ(last.status, 200);
    std::vector<SamplingSummary> newest;
    ASSERT_TRUE(store_->GetSamplings(newest, false, 1, 0));
    EXPECT_EQ(last.body, newest.front().ToWebJson());

    auto api = settings->GetSettingsRepository()->GetSettings().GetValue<kesto::RestAPI>("RestAPI");
    api.AllowSamplingLastResult = false;
    settings->GetSettingsRepository()->GetSettings().SetValue("RestAPI", api);
    const auto forbidden = Call(Get("/api/sampling/last-result"));
    EXPECT_EQ(forbidden.status, 500);
    EXPECT_EQ(forbidden.body, "ErrMsg:Not allowed");

    // Positive error codes stop the instrument on its error screen too (46694:
    // no memory left, where no run can be stored).
    head_->exception.reset();
    EXPECT_EQ(Call(Get("/api/device-state")).body, "ready");
    controller->ChangeToDomainError(static_cast<kesto::ErrorCode>(46694));
    Run();
    const auto stopped = Call(Get("/api/device-state"));
    EXPECT_EQ(stopped.status, 500);
    EXPECT_EQ(stopped.body, "ErrMsg:Device is in error state");
}

// Draws the squares of a QR SVG's path (viewBox "0 0 n n", "Mx,yh1v1h-1z") as
// a grey map, 8 pixels a module, for a decoder to read.
bool RasteriseQrSvg(const std::string& svg, const std::string& path)
{
    const auto box = svg.find("viewBox=\"0 0 ");
    const auto d = svg.find(" d=\"");
    if (box == std::string::npos || d == std::string::npos) {
        return false;
    }
    const int side = std::stoi(svg.substr(box + 13));
    constexpr int kScale = 8;
    const int pixels = side * kScale;
    std::string image(static_cast<std::size_t>(pixels * pixels), '\xff');
    std::size_t at = d + 4;
    while (svg[at] == 'M') {
        std::size_t used = 0;
        const int x = std::stoi(svg.substr(at + 1), &used);
        at += 1 + used + 1;
        const int y = std::stoi(svg.substr(at), &used);
        at += used;
        if (svg.compare(at, 8, "h1v1h-1z") != 0) {
            return false;
        }
        at += 8 + (svg[at + 8] == ' ' ? 1 : 0);
        for (int row = y * kScale; row < (y + 1) * kScale; ++row) {
            for (int column = x * kScale; column < (x + 1) * kScale; ++column) {
                image[static_cast<std::size_t>(row * pixels + column)] = '\0';
            }
        }
    }
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << pixels << " " << pixels << "\n255\n" << image;
    return static_cast<bool>(out);
}

// The SVG decodes, through a raster image, to the run's sampling XML.
TEST_F(SamplingRoutesTest, QrCodeOfAnArchivedRunDecodesToItsXml)
{
    const auto index = ArchiveRun();
    const auto admin = Session("ada", kesto::UserType::kSysAdmin);
    const auto bad = Call(Get("/api/measurement-archive/qr-code/abc", admin));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body,
              R"({"status":"ERROR","code":400,"message":"Invalid PATH parameter 'index'. Expected type is 'UInt64'"})");
    EXPECT_EQ(Call(Get("/api/measurement-archive/qr-code/99999", admin)).body, "ErrMsg:Invalid index");
    EXPECT_EQ(Call(Get("/api/measurement-archive/qr-code/1", Session("uwe", kesto::UserType::kUserAdmin))).body,
              "ErrMsg:User has no access rights");

    const auto svg = Call(Get("/api/measurement-archive/qr-code/" + std::to_string(index), admin));
    ASSERT_EQ(svg.status, 200) << svg.body;
    EXPECT_EQ(svg.Header("content-type"), "image/svg+xml");
    EXPECT_THAT(svg.body, ::testing::HasSubstr("<rect width=\"100%\" height=\"100%\" fill=\"#FFFFFF\"/>"));
    const auto pngPath = dir_ / "qr.pgm";
    ASSERT_TRUE(RasteriseQrSvg(svg.body, pngPath));
    const auto xmlPath = dir_ / "qr.txt";
    ASSERT_EQ(std::system(("zbarimg --raw -q " + pngPath + " > " + xmlPath).c_str()), 0);
    std::ifstream in(xmlPath);
    std::string decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<SamplingSummary> newest;
    ASSERT_TRUE(store_->GetSamplings(newest, false, 1, 0));
    EXPECT_EQ(decoded, ExportSamplingSummaryToXmlString(newest.front(), *settings) + "\n");
}

}  // namespace
}  // namespace korvan::web

namespace korvan::web {
namespace {

TEST_F(SamplingRoutesTest, ButtonsNeedASessionAndTheInformationIsOpen)
{
    EXPECT_EQ(Call(Get("/api/hardware-button")).status, 401);
    // A session opened by name alone proves nobody: it presses nothing.
    ASSERT_EQ(userManager->AddUser("nils", "secret-nils", kesto::UserType::kSysAdmin, "Nils", "Web"), 0);
    user::SessionId named = 0;
    ASSERT_EQ(userManager->OpenLoginSession(&named, "nils"), 0);
    const auto refused =
        Call(Get("/api/hardware-button", "Authorization: Bearer " + *userManager->GetSessionToken(named) + "\r\n"));
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, "ErrMsg:You are not logged in right now");
    const auto engineer = Session("sven", kesto::UserType::kServiceEngineer);
    EXPECT_EQ(Call(Get("/api/hardware-button", engineer + "Origin: http://evil.example\r\n")).status, 403);
    const auto pressed = Call(Get("/api/hardware-button", engineer));
    EXPECT_EQ(pressed.status, 200);
    EXPECT_EQ(pressed.body, "OK");
    EXPECT_EQ(Call(Post("/api/confirm-dialog", "", Session("ada", kesto::UserType::kSysAdmin))).body,
              "ErrMsg:User has no access rights");
    EXPECT_EQ(Call(Post("/api/confirm-dialog", "", engineer)).body, "OK");

    const auto errors = Call(Get("/api/errors"));
    EXPECT_EQ(errors.status, 200);
    Json::Value json;
    ASSERT_TRUE(Json::Reader().parse(errors.body, json)) << errors.body;
    EXPECT_EQ(json["base"]["code"].asInt(), 0);
    EXPECT_EQ(json["head"]["description"].asString(), "no error");
    head_->exception = gas::Exception{static_cast<Head::ExceptionType>(3), {}, "flow", std::nullopt};
    ASSERT_TRUE(Json::Reader().parse(Call(Get("/api/errors")).body, json));
    EXPECT_EQ(json["head"]["code"].asInt(), 3);
    EXPECT_EQ(json["head"]["description"].asString(), "Flow Sensor1 Not Responding");

    const auto information = Call(Get("/api/information"));
    EXPECT_EQ(information.status, 200);
    EXPECT_EQ(information.Header("content-type"), "application/json");
    ASSERT_TRUE(Json::Reader().parse(information.body, json)) << information.body;
    EXPECT_TRUE(json["networkInterfaces"].isArray());
}

}  // namespace
}  // namespace korvan::web

namespace korvan::web {
namespace {

// A head that draws: starting it is written into the trail, as the real
// head's controller does, and leaves it measuring (the instrument busy).
class DrawingHead : public CalibratedHead {
public:
    explicit DrawingHead(std::shared_ptr<report::IAudittrailWriter> trail) : trail_(std::move(trail))
    {
        power->state = SimpleHeadPowerStateId::Ready;
    }
    bool StartSampling(unsigned, const gas::CalibrationPoint&) override
    {
        trail_->Write(report::IAudittrailWriter::kCategoryTechnical, "Blower started");
        state = gas::SimpleHeadState::Measuring;
        return true;
    }

private:
    std::shared_ptr<report::IAudittrailWriter> trail_;
};

// The routes with the instrument's own rows and the user manager's in the real
// trail, users managed and a head that draws.
class TrailRoutesTest : public RoutesTest {
protected:
    TrailRoutesTest() :
        RoutesTest([this](core::AppComponents::Members& members, const std::filesystem::path&) {
            members.audittrailWriter = store_;
            members.simpleHeadController = std::make_shared<DrawingHead>(store_);
            UseUsersOfTheTrail(members);
        })
    {
        store_->SetUserSources(loginService, userManager);
        userManager->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, true, true);
        userManager->SetMonotonicClock([loop = mainloop.get()] { return loop->Now(); });
        controller->ChangeToDomainMenuScreen();
        Run();
    }

    // The user names of the rows after the first skip rows, oldest first, as
    // "message: name".
    std::vector<std::string> RowsAfter(std::size_t skip)
    {
        std::vector<report::IReportStore::Entry> entries;
        EXPECT_TRUE(store_->GetEntries(entries, true, 0, 0));
        std::vector<std::string> rows;
        for (std::size_t i = skip; i < entries.size(); ++i) {
            rows.push_back(entries[i].message + ": " +
                           (entries[i].uniqueName.empty() ? entries[i].userFirstName : entries[i].uniqueName));
        }
        return rows;
    }

    // The web road's session of a user logged in through it.
    user::SessionId SessionOf(const std::pair<std::string, std::string>& login)
    {
        return userManager->ResolveSessionToken(login.first).value_or(0);
    }

    // A system administrator logged in on the web whose run draws.
    std::pair<std::string, std::string> DrawingRunOfSa()
    {
        const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
        EXPECT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100", Bearer(sa.first))).body, "Sampling started");
        Run();
        mainloop->Advance(std::chrono::seconds(6));
        return sa;
    }

    // The head stops and the plate is taken out until the run is archived.
    void EndTheRun(std::size_t archived)
    {
        const auto head = std::dynamic_pointer_cast<DrawingHead>(components->GetSimpleHeadController());
        ASSERT_TRUE(head);
        head->state = gas::SimpleHeadState::Idle;
        for (int second = 0; second < 600 && store_->GetSamplingCount() == archived; ++second) {
            mainloop->Advance(std::chrono::seconds(1));
            if (const auto removal = std::dynamic_pointer_cast<core::AppStateRemovePetriDish>(controller->GetCurrentState())) {
                removal->OnPlateRemoved();
            }
        }
        ASSERT_EQ(store_->GetSamplingCount(), archived + 1);
    }
};

// An anonymous request starts a run nobody owns: neither the state changes nor
// the head's start name the user logged in meanwhile, also when the run's
// start is taken after its delay, and that user may leave while it draws.
TEST_F(TrailRoutesTest, ARunStartedAnonymouslyIsNobodysAndTheUserLoggedInMayLeave)
{
    const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
    const auto before = store_->GetTotalEntryCount();
    const auto started = Call(Get("/api/sampling/start?delay=5&volume=100"));
    ASSERT_EQ(started.body, "Sampling started");
    Run();
    mainloop->Advance(std::chrono::seconds(6));
    ASSERT_TRUE(controller->IsBusy()) << controller->GetCurrentDomainName();
    const auto rows = RowsAfter(before);
    EXPECT_THAT(rows, ::testing::Contains("Start Sampling: None"));
    EXPECT_THAT(rows, ::testing::Contains("Blower started: None"));
    EXPECT_THAT(rows, ::testing::Not(::testing::Contains(::testing::EndsWith(": sa"))));

    const auto session = SessionOf(sa);
    const auto logout = Call(Post("/api/user-manager/logout-session", "", Bearer(sa.first)));
    EXPECT_EQ(logout.status, 200) << logout.body;
    EXPECT_FALSE(userManager->IsLoggedIn(session));
    EXPECT_EQ(controller->GetCurrentDomainName(), "SamplingRunningNonInteractive");
    EXPECT_THAT(RowsAfter(before + rows.size()), ::testing::Contains("Logged out: sa"));
}

// A run nobody logged in asked for is nobody's wherever its record is made,
// while someone else is logged in: the record kept from the answer on, the one
// its start and its progress keep, and the one archived at its end, which the
// last result, its QR code, the trail's text and the export are made from.
TEST_F(TrailRoutesTest, TheRecordOfARunNobodyAskedForNamesNobodyWhileSomeoneElseIsLoggedIn)
{
    const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
    ASSERT_EQ(loginService->GetSessionId(), SessionOf(sa)) << "sa holds the instrument";
    const auto head = std::dynamic_pointer_cast<DrawingHead>(components->GetSimpleHeadController());
    ASSERT_TRUE(head);
    const auto kept = [this] {
        const auto text = kesto::ReadFileToString(dir_ / "sampling-run-in-progress.json");
        return text ? SamplingSummary(*text).GetUserText() : std::string("no run kept");
    };
    const std::size_t archived = store_->GetSamplingCount();

    ASSERT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100")).body, "Sampling started");
    EXPECT_EQ(kept(), "Undefined") << "kept at the answer";
    Run();
    mainloop->Advance(std::chrono::seconds(6));
    ASSERT_EQ(head->state, gas::SimpleHeadState::Measuring);
    EXPECT_EQ(kept(), "Undefined") << "kept as it began";
    mainloop->Advance(std::chrono::seconds(12));
    EXPECT_EQ(kept(), "Undefined") << "kept as it drew";

    head->state = gas::SimpleHeadState::Idle;
    for (int second = 0; second < 600 && store_->GetSamplingCount() == archived; ++second) {
        mainloop->Advance(std::chrono::seconds(1));
        // The plate taken out, as the operator confirms it.
        if (const auto removal = std::dynamic_pointer_cast<core::AppStateRemovePetriDish>(controller->GetCurrentState())) {
            removal->OnPlateRemoved();
        }
    }
    ASSERT_EQ(store_->GetSamplingCount(), archived + 1)
        << controller->GetCurrentDomainName() << " " << controller->GetCurrentState()->GetName();
    std::vector<SamplingSummary> newest;
    ASSERT_TRUE(store_->GetSamplings(newest, false, 1, 0));
    EXPECT_EQ(newest.front().GetUserText(), "Undefined");
    EXPECT_EQ(newest.front().userType, kesto::UserType::kUndefined);
    EXPECT_THAT(newest.front().ToString(), ::testing::Not(::testing::HasSubstr("(sa)")));
    const auto last = Parse(Call(Get("/api/sampling/last-result")).body);
    EXPECT_EQ(last["username"].asString(), "Undefined");
    EXPECT_NE(last["userrole"].asString(), kesto::UserTypeToString(kesto::UserType::kSysAdmin));

    // A run sa asked for is sa's, in its record as in its rows.
    controller->ChangeToDomainMenuScreen();
    Run();
    ASSERT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100", Bearer(sa.first))).body, "Sampling started");
    EXPECT_EQ(kept(), "Web, sa (sa)");
}

// A run asked for by a logged-in user is theirs: its rows name them, and they
// stay logged in while it draws.
TEST_F(TrailRoutesTest, ARunStartedByALoggedInUserIsTheirs)
{
    const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
    const auto before = store_->GetTotalEntryCount();
    ASSERT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100", Bearer(sa.first))).body, "Sampling started");
    Run();
    mainloop->Advance(std::chrono::seconds(6));
    const auto rows = RowsAfter(before);
    EXPECT_THAT(rows, ::testing::Contains("Start Sampling: sa"));
    EXPECT_THAT(rows, ::testing::Contains("Blower started: sa"));
    EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(sa.first))).status, 429);
    EXPECT_TRUE(userManager->IsLoggedIn(SessionOf(sa)));
}

// A logout refused while the user's run draws is carried out, with its row, as
// soon as the run is over and the head stopped, while the result is shown: the
// result holds no login and stays, its OK leads to the start (which asks the
// login of its own time), not to the user's menu, and another user then logs in
// on the web.
TEST_F(TrailRoutesTest, ALogoutRefusedDuringARunIsCarriedOutAtItsResult)
{
    const std::size_t archived = store_->GetSamplingCount();
    const auto sa = DrawingRunOfSa();
    const auto session = SessionOf(sa);
    const auto before = store_->GetTotalEntryCount();
    const auto refused = Call(Post("/api/user-manager/logout-session", "", Bearer(sa.first)));
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, "ErrMsg:Failed to log out. Instrument is busy");
    mainloop->Advance(std::chrono::seconds(2));
    EXPECT_TRUE(userManager->IsLoggedIn(session)) << "the run is under way";

    ASSERT_NO_FATAL_FAILURE(EndTheRun(archived));
    mainloop->Advance(std::chrono::seconds(1));
    Run();
    EXPECT_FALSE(userManager->IsLoggedIn(session));
    EXPECT_THAT(RowsAfter(before), ::testing::Contains("Logged out: sa"));
    EXPECT_EQ(controller->GetCurrentState()->GetName(), "ShowQRResults");
    controller->OnWebConfirmDialog();
    Run();
    EXPECT_NE(controller->GetCurrentDomainName(), "MenuScreen") << "the screen does not offer sa's menu";
    LoggedIn("ub", kesto::UserType::kUserAdmin);
    EXPECT_TRUE(userManager->IsAnyUserLoggedIn());
}

// The login that holds the instrument ends with its user's record while that
// user's run draws: the run goes on and stays theirs, and once it is over the
// screen does not offer their menu to whoever passes.
TEST_F(TrailRoutesTest, ALoginEndedByABlockDuringItsRunLeavesTheMenuOnceTheRunEnds)
{
    const std::size_t archived = store_->GetSamplingCount();
    const auto session = SessionOf(DrawingRunOfSa());
    const auto before = store_->GetTotalEntryCount();
    userManager->GetLocalUserStore()->BlockUser("sa");
    Run();
    EXPECT_FALSE(userManager->IsLoggedIn(session));
    EXPECT_THAT(RowsAfter(before), ::testing::Contains("Login ended by a change of the user's record: sa"));
    EXPECT_TRUE(controller->IsBusy()) << controller->GetCurrentDomainName();

    ASSERT_NO_FATAL_FAILURE(EndTheRun(archived));
    std::vector<SamplingSummary> newest;
    ASSERT_TRUE(store_->GetSamplings(newest, false, 1, 0));
    EXPECT_EQ(newest.front().GetUserText(), "Web, sa (sa)");
    controller->OnWebConfirmDialog();
    Run();
    mainloop->Advance(std::chrono::seconds(2));
    Run();
    EXPECT_NE(controller->GetCurrentDomainName(), "MenuScreen") << "the screen does not offer sa's menu";
}

// A procedure started at the instrument after a web run has ended is its
// starter's, not the web run's requester's: the starter stays logged in.
TEST_F(TrailRoutesTest, AProcedureStartedAtTheInstrumentAfterAWebRunIsItsStarters)
{
    ASSERT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100")).body, "Sampling started");
    Run();
    controller->ChangeToDomainMenuScreen();
    Run();
    const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
    {
        // As a key of the instrument's menu does it.
        const kesto::TaskContext::Scope key(store_->ActorContext());
        controller->ChangeToDomainManualTimerCheck();
    }
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), "ManualTimerCheck");
    EXPECT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(sa.first))).status, 429);
    EXPECT_TRUE(userManager->IsLoggedIn(SessionOf(sa)));
}

// A run stays its requester's while the dump dialog (a stick plugged in during
// its delay) is shown over it and after the dialog returns to it: work no scope
// names (a head's answer, a timer) is done for the paused run's requester, here
// nobody, and so are the rows the run writes after the return, never the user
// logged in meanwhile.
TEST_F(TrailRoutesTest, ARunKeepsItsRequesterAcrossTheDumpDialogShownInItsDelay)
{
    const auto sa = LoggedIn("sa", kesto::UserType::kSysAdmin);
    ASSERT_EQ(Call(Get("/api/sampling/start?delay=5&volume=100")).body, "Sampling started");
    Run();
    const std::string running = controller->GetCurrentDomainName();
    const auto before = store_->GetTotalEntryCount();

    controller->ChangeToDomainDumpDialog();
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), "DumpDialog");
    store_->Write(report::IAudittrailWriter::kCategoryTechnical, "Head answered");
    controller->ReturnToLastDomain();
    Run();
    ASSERT_EQ(controller->GetCurrentDomainName(), running);

    mainloop->Advance(std::chrono::seconds(6));
    ASSERT_TRUE(controller->IsBusy()) << controller->GetCurrentDomainName();
    const auto rows = RowsAfter(before);
    EXPECT_THAT(rows, ::testing::Contains("Head answered: None"));
    EXPECT_THAT(rows, ::testing::Contains("Blower started: None"));
    EXPECT_THAT(rows, ::testing::Not(::testing::Contains(::testing::EndsWith(": sa"))));
    EXPECT_TRUE(userManager->IsLoggedIn(SessionOf(sa)));
}

// However a login ends (its own request, the instrument's menu, the session
// left idle), the row of its end names its user.
TEST_F(TrailRoutesTest, EveryEndOfALoginIsWrittenUnderItsUser)
{
    const auto ada = LoggedIn("ada", kesto::UserType::kSysAdmin);
    ASSERT_EQ(Call(Post("/api/user-manager/logout-session", "", Bearer(ada.first))).status, 200);
    Run();
    controller->ChangeToDomainMenuScreen();
    Run();

    const auto bea = LoggedIn("bea", kesto::UserType::kSysAdmin);
    {
        // As a key of the instrument's menu does it.
        const kesto::TaskContext::Scope key(store_->ActorContext());
        ASSERT_EQ(userManager->LogOut(SessionOf(bea)), 0);
    }
    Run();
    controller->ChangeToDomainMenuScreen();
    Run();

    const auto cai = LoggedIn("cai", kesto::UserType::kUserAdmin);
    timer->Disable();  // the menu's stand-by would end the login first
    mainloop->Advance(std::chrono::minutes(user::UserManager::kDefaultSessionIdleTimeoutMinutes + 2));
    EXPECT_FALSE(userManager->IsAnyUserLoggedIn());

    // Every user column is the user's: name, full name and type.
    std::vector<report::IReportStore::Entry> entries;
    ASSERT_TRUE(store_->GetEntries(entries, true, 0, 0));
    std::vector<std::string> logouts;
    for (const auto& entry : entries) {
        if (entry.message == "Logged out") {
            logouts.push_back(entry.uniqueName + " " + entry.userFirstName + " " + entry.userLastName + " " +
                              std::to_string(entry.userType));
        }
    }
    const auto sysAdmin = std::to_string(static_cast<int>(kesto::UserType::kSysAdmin));
    const auto userAdmin = std::to_string(static_cast<int>(kesto::UserType::kUserAdmin));
    EXPECT_EQ(logouts, (std::vector<std::string>{"ada ada Web " + sysAdmin, "bea bea Web " + sysAdmin,
                                                 "cai cai Web " + userAdmin}));
}

kesto::DateTime RequestClock()
{
    return 1'800'000'000;
}

// A run started over REST is on disk from its answer on, timed from its
// request: cut off before its delay was over, it is recorded at the next start
// as interrupted, with the time it was asked for.
TEST_F(TrailRoutesTest, ARunCutOffBeforeItBeganIsRecordedWithTheTimeOfItsRequest)
{
    WritableSamplingStatus::SetClock(&RequestClock);
    struct ClockBack {
        ~ClockBack() { WritableSamplingStatus::SetClock(nullptr); }
    } clockBack;
    ASSERT_EQ(Call(Get("/api/sampling/start?delay=30&volume=100")).body, "Sampling started");
    Run();
    ASSERT_TRUE(store_->RecordInterruptedRun());  // as the next start does
    const auto last = Call(Get("/api/sampling/last-result"));
    ASSERT_EQ(last.status, 200) << last.body;
    const auto json = Parse(last.body);
    EXPECT_EQ(json["interrupted"], true);
    EXPECT_EQ(json["start_time"].asString(), kesto::DateTimeToUtcString(kesto::LocalTimeAsUtc(RequestClock())));
}

// A run cut off while it drew reads over REST as interrupted, with the volume
// it drew; its record in the trail gives that volume with one decimal.
TEST_F(TrailRoutesTest, AnInterruptedRunReadsAsOneWithTheVolumeItDrew)
{
    WritableSamplingStatus status;
    status.SetParameters(std::chrono::seconds(0), 100.0F, head_->points[0], std::chrono::seconds(0), 0);
    status.Start();
    SamplingSummary run(status, "SN-77", "Lab 3", {"Otto", "Op"}, "otto", "UTC", kesto::UserType::kOperator);
    ASSERT_TRUE(store_->BeginRun(run));
    run.volumeDrawn = 13.3F;
    ASSERT_TRUE(store_->KeepRunProgress(run));
    ASSERT_TRUE(store_->RecordInterruptedRun());  // as the next start does

    const auto last = Call(Get("/api/sampling/last-result"));
    ASSERT_EQ(last.status, 200) << last.body;
    const auto json = Parse(last.body);
    EXPECT_EQ(json["interrupted"], true);
    EXPECT_EQ(json["volume_drawn"].asDouble(), 13.3);
    for (const char* member : {"start_time", "end_time", "timezone", "username", "userrole", "volume", "cycles",
                               "inter_delay", "initial_delay", "flowrate", "lid_type", "sn", "status", "label"}) {
        EXPECT_TRUE(json.isMember(member)) << member;
    }
    EXPECT_THAT(last.body, ::testing::Not(::testing::HasSubstr("13.30000")));

    std::vector<report::IReportStore::Entry> entries;
    ASSERT_TRUE(store_->GetEntries(entries, false, 1, 0));
    EXPECT_EQ(entries.front().message, "Sampling result");
    EXPECT_THAT(entries.front().parameter, ::testing::HasSubstr("\"volume_drawn\" : 13.3\n"));

    // The API document says so.
    const auto document = Parse(Call(Get("/api-docs/oas-3.0.0.json")).body);
    EXPECT_THAT(document["paths"]["/api/sampling/last-result"]["get"]["description"].asString(),
                ::testing::HasSubstr("\"volume_drawn\""));

    // An ordinary run's answer keeps the form clients know.
    ArchiveRun();
    const auto plain = Parse(Call(Get("/api/sampling/last-result")).body);
    EXPECT_FALSE(plain.isMember("interrupted"));
    EXPECT_FALSE(plain.isMember("volume_drawn"));
}

}  // namespace
}  // namespace korvan::web
