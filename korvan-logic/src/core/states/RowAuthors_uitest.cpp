// Rows written after the act they belong to (at a later touch, a later read,
// by a timer, as the power state changes) name the act's author, through the
// whole program on the simulated head: a run's and a procedure's rows their
// starter, whoever is logged in when they are written; the instrument's own
// rows nobody. Never whoever holds the login at the moment of writing.
#include <cctype>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "core/states/ServiceProgramFixture.h"
#include "korvan-logic/SelfTest.h"
#include "korvan-logic/core/mixins/AppStateBarcodeScan.h"
#include "korvan-logic/core/states/SamplingRunningStates/AppStateRemovePetriDish.h"
#include "korvan-logic/report/LaterRows.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/settings/SettingsSchema.h"
#include "korvan-logic/user/LocalUserStore.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;
using report::later_rows::Author;
using report::later_rows::LaterRow;

// What has happened to the author's login by the time the row is written.
enum class Lapse {
    kAtAct,            // still logged in
    kLoginEnded,       // logged out, nobody logged in
    kAnotherLoggedIn,  // logged out, and another person logged in on the web
};

constexpr const char* kStarter = "sa";
constexpr const char* kOther = "ua";

class RowAuthorsUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override
    {
        // A flow calibration of the simulated head's: a run needs one.
        dir.WriteFile("flow_certificate_as_left.json",
                      R"({"Calibration": {"CalibrationDate": )" + std::to_string(std::time(nullptr)) +
                          R"(, "Result": ["Passed"]}, "Measurements": {"Slot": [1], "LidType": ["Lid 1"],)"
                          R"( "TargetFlow": [100.0], "OperationMode": "NLPM"}})");
        StartProgram("{}");
        // Users are managed, as in a lab; the menu again, as after a login.
        Users()->SetUserManagementMode(user::UserManagementMode::kUserManagementEnabled, false, false);
        Advance(1s);
        Controller().ChangeToDomainMenuScreen();
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "MenuScreen"; }, 30s)) << Domain();
        const auto repository = Repository();
        repository->FindSetting<SettingsSchema::CalibrationSlotList>("SamplingCalibrationSlots")
            ->GetElement(1)
            .SetValue(kesto::CalibrationSlot{1, true});
        ASSERT_TRUE(repository->GetSettings().GetValue<bool>("ShowReminderScreenRemovePetriDish")) << "the default";
        Head()->InitCertificateDataAsync();
        ASSERT_TRUE(AdvanceUntil([this] { return !Head()->IsAsyncJobRunning() && Head()->IsSamplingAllowed(); }, 30s));
    }

    std::shared_ptr<SettingsRepository> Repository() const
    {
        return factory->GetAppComponents()->GetSettings()->GetSettingsRepository();
    }
    std::shared_ptr<user::UserManager> Users() const { return factory->GetAppComponents()->GetUserManager(); }

    // The authors of the rows of message, oldest first: "name (type)", or
    // "nobody" for a row that names none.
    std::vector<std::string> AuthorsOf(const std::string& message) const
    {
        std::vector<report::IReportStore::Entry> entries;
        factory->GetReportStore()->GetEntries(entries, true, 0, 0);
        std::vector<std::string> authors;
        for (const auto& entry : entries) {
            if (entry.message != message) {
                continue;
            }
            const bool nobody = entry.uniqueName.empty() && entry.userType == 0 && entry.userFirstName == "None";
            authors.push_back(nobody ? "nobody" : entry.uniqueName + " (" + std::to_string(entry.userType) + ")");
        }
        return authors;
    }

    // The starter's login ends as lapse says (a logout asked while a run is
    // under way waits for its end), and another person logs in on the web
    // once the instrument takes a web login again: their Bearer header line.
    std::string LetLapse(Lapse lapse, user::SessionId starter)
    {
        if (lapse == Lapse::kAtAct) {
            return {};
        }
        if (Users()->IsLoggedIn(starter)) {
            LogOut(starter);
        }
        EXPECT_FALSE(Users()->IsLoggedIn(starter));
        if (lapse != Lapse::kAnotherLoggedIn) {
            return {};
        }
        EXPECT_TRUE(AdvanceUntil([this] { return Controller().GetLoginReadyState() == 1; }, 60s))
            << Domain() << " " << State();
        return LogIn(kOther, kesto::UserType::kUserAdmin);
    }

    // The plate reminder's OK, touched at the screen.
    void TakeThePlateOut()
    {
        ASSERT_EQ(State(), "RemovePetriDish");
        AsTouch([this] {
            const auto removal =
                std::dynamic_pointer_cast<core::AppStateRemovePetriDish>(Controller().GetCurrentState());
            ASSERT_TRUE(removal);
            removal->OnPlateRemoved();
        });
        ASSERT_TRUE(AdvanceUntil([this] { return State() == "ShowQRResults"; }, 30s)) << State();
    }

    // The starter runs a sample over REST; by the plate reminder their login
    // has lapsed (a logout asked during the run is carried out there); then
    // the plate is taken out at the screen.
    void RestRunToItsResult(Lapse lapse)
    {
        const std::string bearer = LogIn(kStarter, kesto::UserType::kSysAdmin);
        const user::SessionId session = lastSession;
        ASSERT_EQ(Get("/api/sampling/start?delay=0&volume=50", bearer).body, "Sampling started");
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "SamplingRunningNonInteractive"; }, 5s));
        if (lapse != Lapse::kAtAct) {
            EXPECT_EQ(Post("/api/user-manager/logout-session", "", bearer).status, 429) << "the run is under way";
        }
        ASSERT_TRUE(AdvanceUntil([this] { return State() == "RemovePetriDish"; }, 180s)) << State();
        if (lapse != Lapse::kAtAct) {
            ASSERT_TRUE(AdvanceUntil([&] { return !Users()->IsLoggedIn(session); }, 60s));
        }
        LetLapse(lapse, session);
        TakeThePlateOut();
    }

    // The starter triggers a self test; its results are first read by the
    // starter, by a client without a session, or by the next user.
    void SelfTestReadFirst(Lapse lapse)
    {
        const std::string bearer = LogIn(kStarter, kesto::UserType::kSysAdmin);
        const user::SessionId session = lastSession;
        ASSERT_EQ(Post("/api/service/self-test", "", bearer).status, 200);
        const auto selfTest = factory->GetAppComponents()->GetSelfTest();
        ASSERT_TRUE(AdvanceUntil([&] { return !Audited("Self test was triggered").empty(); }, 10s));
        Advance(5s);
        ASSERT_TRUE(selfTest->IsSelfTestFinished());
        EXPECT_TRUE(AuthorsOf(report::later_rows::kSelfTestFinished).empty()) << "written as it is first read";
        const std::string other = LetLapse(lapse, session);
        const std::string reader = lapse == Lapse::kAtAct ? bearer : other;
        const auto answer = Get("/api/service/self-test", reader);
        ASSERT_EQ(answer.status, 200) << answer.body;
        EXPECT_NE(answer.body.find("\"passed\""), std::string::npos) << answer.body;
    }

    // The starter starts the cleaning at the screen; it ends by its count
    // down, or as the starter's login ends.
    void CleaningToItsEnd(Lapse lapse)
    {
        LogIn(kStarter, kesto::UserType::kSysAdmin);
        const user::SessionId session = lastSession;
        AsTouch([this] { Controller().ChangeToDomainCleaningMode(); });
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "CleaningMode"; }, 5s)) << Domain();
        LetLapse(lapse, session);
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() != "CleaningMode"; }, 60s));
    }

    // A burst of sessions opened from the network while the starter is
    // logged in; the count of those without a row of their own is written a
    // minute later.
    void CountOfUnrowedOpens(Lapse lapse)
    {
        EXPECT_EQ(Users()->AddUser("asker", "Secret-Pass-1", kesto::UserType::kUserAdmin, "A", "Sker"), 0);
        LogIn(kStarter, kesto::UserType::kSysAdmin);
        const user::SessionId session = lastSession;
        for (int i = 0; i < 30; ++i) {
            user::SessionId opened = 0;
            EXPECT_EQ(Users()->OpenLoginSession(&opened, "asker"), 0);
        }
        LetLapse(lapse, session);
        EXPECT_TRUE(AuthorsOf(report::later_rows::kUnrowedWebOpens).empty()) << "written by its timer";
        Advance(90s);
    }
};

class LaterRowAuthorUiTest : public RowAuthorsUiTest,
                             public ::testing::WithParamInterface<std::tuple<std::size_t, Lapse>> {};

// Each row of the code's list is written at its act, after its author's login
// ended and after another person logged in: its author is the same each time.
TEST_P(LaterRowAuthorUiTest, ARowWrittenAfterItsActNamesTheActsAuthor)
{
    const LaterRow row = report::later_rows::kLaterRows[std::get<0>(GetParam())];
    const Lapse lapse = std::get<1>(GetParam());
    const std::map<std::string, std::function<void()>> acts{
        {report::later_rows::kSamplingResult, [&] { RestRunToItsResult(lapse); }},
        {report::later_rows::kPlateRemoved, [&] { RestRunToItsResult(lapse); }},
        {report::later_rows::kDefaultPowerMode, [&] { RestRunToItsResult(lapse); }},
        {report::later_rows::kSelfTestFinished, [&] { SelfTestReadFirst(lapse); }},
        {report::later_rows::kCleaningEnded, [&] { CleaningToItsEnd(lapse); }},
        {report::later_rows::kUnrowedWebOpens, [&] { CountOfUnrowedOpens(lapse); }},
    };
    const auto act = acts.find(row.message);
    ASSERT_NE(act, acts.end()) << "no act that writes \"" << row.message << "\"";
    act->second();
    if (HasFatalFailure()) {
        return;
    }
    const std::string expected =
        row.author == Author::kStarter ? std::string(kStarter) + " (" + std::to_string(static_cast<int>(
                                                                            kesto::UserType::kSysAdmin)) + ")"
                                       : "nobody";
    const auto authors = AuthorsOf(row.message);
    ASSERT_FALSE(authors.empty()) << row.message << "\n" << AllAudited();
    for (const auto& author : authors) {
        EXPECT_EQ(author, expected) << row.message;
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<std::size_t, Lapse>>& info)
{
    std::string name;
    for (const char c : std::string(report::later_rows::kLaterRows[std::get<0>(info.param)].message)) {
        if (std::isalnum(static_cast<unsigned char>(c)) != 0) {
            name += c;
        }
    }
    static const char* const lapses[] = {"AtItsAct", "AfterTheLoginEnded", "AfterAnotherLoggedIn"};
    return name + "_" + lapses[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(EachRow, LaterRowAuthorUiTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, report::later_rows::kLaterRows.size()),
                                            ::testing::Values(Lapse::kAtAct, Lapse::kLoginEnded,
                                                              Lapse::kAnotherLoggedIn)),
                         CaseName);

// Runs started at the screen: the preparation's screens ask for nothing, the
// first volume is 50 litres.
class ScreenRunAuthorsUiTest : public RowAuthorsUiTest {
protected:
    void SetUp() override
    {
        RowAuthorsUiTest::SetUp();
        auto& settings = Repository()->GetSettings();
        for (const char* key : {"BarcodeScanNutrientPlate", "ShowReminderScreenInsertPetriDish", "BarcodeScanLid",
                                "BarcodeScanSamplingLocation"}) {
            settings.SetValue<bool>(key, false);
        }
        Repository()->FindSetting<SettingsSchema::VolumeList>("Volumes")->GetElement(0).SetValue(
            kesto::Volume{true, 50.0F});
        Repository()->FindSetting<SettingsSchema::DelayList>("Delays")->GetElement(0).SetValue(
            kesto::Delay{true, 0});
    }

    // START at the sampling settings screen, reached as the menu reaches it;
    // the run draws until its plate reminder.
    void StartAtTheScreen()
    {
        AsTouch([this] { Controller().ChangeToDomainSamplingPrepare(); });
        ASSERT_TRUE(AdvanceUntil([this] { return State() == "SamplingSettings"; }, 10s)) << State();
        Touch("SamplingSettingsScreen", 238, 184);
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "SamplingRunning"; }, 10s)) << Domain();
    }

    std::string NewestRunsUser() const
    {
        std::vector<SamplingSummary> newest;
        EXPECT_TRUE(factory->GetReportStore()->GetSamplings(newest, false, 1, 0));
        return newest.empty() ? std::string() : newest.front().GetUserText();
    }
};

// A run nobody logged in for (operators do not log in, as shipped): a system
// administrator logs in on the web at its plate reminder, and the plate is
// taken out. The run's rows name nobody, as its record does.
TEST_F(ScreenRunAuthorsUiTest, AnAnonymousRunsRowsNameNobodyWhoeverLogsInAtItsReminder)
{
    StartAtTheScreen();
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "RemovePetriDish"; }, 180s)) << State();
    ASSERT_TRUE(NextUserLogsInWithin(kStarter, kesto::UserType::kSysAdmin, 60s));
    TakeThePlateOut();
    for (const char* row : {report::later_rows::kSamplingResult, report::later_rows::kPlateRemoved}) {
        EXPECT_EQ(AuthorsOf(row), std::vector<std::string>{"nobody"}) << row;
    }
    EXPECT_EQ(AuthorsOf("Start Sampling"), std::vector<std::string>{"nobody"});
    EXPECT_EQ(NewestRunsUser().find(kStarter), std::string::npos) << NewestRunsUser();
}

// An operator's run at the screen: while it runs, her record is blocked
// elsewhere (as a change arriving from the site is applied: by no act here)
// and her login ends at once; the run goes on, a user administrator logs in on
// the web at the reminder and the plate is taken out. Every row of the run
// names her.
TEST_F(ScreenRunAuthorsUiTest, AnOperatorsRunKeepsHerNameAfterHerLoginEndedFromElsewhere)
{
    Repository()->GetSettings().SetValue<int>("OperatorAccess", 1);
    ASSERT_EQ(Users()->AddUser("olga", "Secret-Pass-1", kesto::UserType::kOperator, "Olga", "Operator"), 0);
    user::SessionId session = 0;
    ASSERT_EQ(Users()->OpenLoginSessionWithUsername(&session, "olga"), 0);
    ASSERT_EQ(Users()->LogIn(session, "Secret-Pass-1"), 0);
    StartAtTheScreen();
    ASSERT_NE(State(), "RemovePetriDish");
    ASSERT_EQ(Users()->GetLocalUserStore()->BlockUser("olga"), kesto::kNoError);
    Advance(0s);
    EXPECT_FALSE(Users()->IsLoggedIn(session));
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "RemovePetriDish"; }, 180s)) << State();
    ASSERT_TRUE(NextUserLogsInWithin(kOther, kesto::UserType::kUserAdmin, 60s));
    TakeThePlateOut();
    const std::string olga = "olga (" + std::to_string(static_cast<int>(kesto::UserType::kOperator)) + ")";
    for (const char* row : {"Start Sampling", report::later_rows::kSamplingResult, report::later_rows::kPlateRemoved}) {
        EXPECT_EQ(AuthorsOf(row), std::vector<std::string>{olga}) << row << "\n" << AllAudited();
    }
    EXPECT_NE(NewestRunsUser().find("olga"), std::string::npos) << NewestRunsUser();
}

// A code scanned at the screen is accepted a moment after the key that ended
// it, by a timer: its row names the operator who scanned it.
TEST_F(ScreenRunAuthorsUiTest, AScanAtTheScreenNamesTheOperatorWhoScannedIt)
{
    Repository()->GetSettings().SetValue<int>("OperatorAccess", 1);
    Repository()->GetSettings().SetValue<bool>("BarcodeScanNutrientPlate", true);
    ASSERT_EQ(Users()->AddUser("olga", "Secret-Pass-1", kesto::UserType::kOperator, "Olga", "Operator"), 0);
    user::SessionId session = 0;
    ASSERT_EQ(Users()->OpenLoginSessionWithUsername(&session, "olga"), 0);
    ASSERT_EQ(Users()->LogIn(session, "Secret-Pass-1"), 0);
    AsTouch([this] { Controller().ChangeToDomainSamplingPrepare(); });
    ASSERT_TRUE(AdvanceUntil([this] { return State() == "ScanNutrientPlate"; }, 10s)) << State();
    AsTouch([this] {
        auto* scan = dynamic_cast<core::AppStateBarcodeScan*>(&*Controller().GetCurrentState());
        ASSERT_NE(scan, nullptr);
        for (const char c : std::string("PLATE1\r")) {
            scan->OnTextReceived(std::string(1, c));
        }
    });
    ASSERT_TRUE(AdvanceUntil([this] { return State() != "ScanNutrientPlate"; }, 10s)) << State();
    const std::string olga = "olga (" + std::to_string(static_cast<int>(kesto::UserType::kOperator)) + ")";
    EXPECT_EQ(AuthorsOf("Agar plate barcode scanned"), std::vector<std::string>{olga}) << AllAudited();
}

}  // namespace
}  // namespace korvan::testing
