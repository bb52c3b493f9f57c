/*
 * Drives the preparation of a sampling run through a real window with simulated key input, touches
 * and time, and checks screens, audit trail, sampling record and current domain. The base fixture
 * wires fakes and real services into the components and a controller; a derived one goes straight
 * to the settings screen. Tests set steps, battery and pending approvals before entering the
 * domain. Because work is queued on a main loop, the helpers settle it after each action, and a
 * scanned code takes effect only after the test clock has moved on.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "core/mixins/MixinUiFixture.h"
#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/domains/StateDomainSamplingRunning.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/local_ui/SamplingSettingsScreen.h"
#include "korvan-logic/sampling/SamplingExporter.h"
#include "korvan-logic/sampling/SamplingSummary.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanPetriDish.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManagementMode.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// A head with two lids, one of them with a broken flow of 0, and a known
// calibration validity.
class CalibratedHead : public FakeHeadController {
public:
    // The head starts out powered and ready, so the initialization that the settings state asks
    // for on entry is skipped and the tests reach the screen without simulating a power-up.
    CalibratedHead()
    {
        power->state = SimpleHeadPowerStateId::Ready;
        power->entered = true;
    }
    std::vector<std::shared_ptr<gas::CalibrationPoint>> GetCalibrationPoints() override
    {
        // The point with flow 0 is there to be filtered out: the settings state must offer
        // STANDARD alone.
        return {std::make_shared<gas::CalibrationPoint>("BROKEN", 0.0F),
                std::make_shared<gas::CalibrationPoint>("STANDARD", 100.0F)};
    }
    std::optional<kesto::TimePeriod> GetRemainingValidity() override { return validity; }
    bool HasLastCalibrationFailed() const override { return false; }

    // Holds a value by default, so the calibration is not reported as invalid for want of one;
    // 86400 * 30 is 2592000.
    std::optional<kesto::TimePeriod> validity = kesto::TimePeriod(0, 86400 * 30);
};

class BatteryPowerManager : public FakePowerManager {
public:
    unsigned GetSamplingsLeft() override { return samplingsLeft; }
    // Above zero, so the battery does not withhold Start unless a test sets this to 0 before the
    // screen is filled.
    unsigned samplingsLeft = 5;
};

// The preparation domain in a real window, with the window's settings, an
// audit trail in memory and the controller of the program.
class SamplingPrepareUiTest : public MixinUiFixture {
protected:
    void SetUp() override
    {
        // The base fixture must run first: the window whose settings are read on the next line
        // comes from it.
        MixinUiFixture::SetUp();
        settings = window->GetFactory()->GetSettings();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.settings = settings;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        // The components share head, power manager and audit trail with the fixture, so a test can
        // change or read them while the program code uses them.
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
    }
    void TearDown() override
    {
        // The controller goes first, and the loop is settled while the base fixture's window still
        // exists, so that work left over from the controller does not run after the teardown.
        controller.reset();
        Settle();
        MixinUiFixture::TearDown();
    }

    void SetStep(const std::string& setting, bool on)
    {
        settings->GetSettingsRepository()->GetSettings().SetValue<bool>(setting, on);
    }
    void EnterPrepare()
    {
        auto domain = std::make_unique<StateDomainSamplingPrepare>(components, controller.get());
        // Ownership passes to the controller two lines below. The raw pointer is kept for looking
        // at the record and is valid only as long as this domain is the current one.
        prepare = domain.get();
        ASSERT_TRUE(controller->ChangeDomain(std::move(domain)));
        Settle();
    }
    void Scan(const std::string& text)
    {
        // Sends one event per character, as a keyboard would; "LID1\r" makes five. The caller
        // supplies the closing Return, which ends the code.
        for (char c : text) {
            window->KeyTextEntered.Emit(std::string(1, c));
        }
        Settle();
    }
    void Accept()
    {
        // An accepted code stays on the screen for 600 ms before the chain goes on. Moving the
        // test clock by that time brings the next state without real waiting.
        mainloop->Advance(600ms);
        Settle();
    }
    std::string State() const { return controller->GetCurrentState()->GetName(); }
    std::string Shown(const std::string& screen) { return repository->GetScreen(screen)->GetFinalSVGData(); }
    std::vector<std::string> Rows() const
    {
        std::vector<std::string> rows;
        for (const auto& entry : audit->Entries()) {
            // A parameter is put in brackets after the message, as in "Agar plate barcode
            // scanned(PLATE1)"; an entry without one is the bare message.
            rows.push_back(entry.message + (entry.hasParameter ? "(" + entry.parameter + ")" : ""));
        }
        return rows;
    }
    // A touch on the plate reminder's OK button, through the screen's touch map.
    void ClickOk()
    {
        repository->GetScreen("InsertPetriScreen")->Callback({238, 184});
        Settle();
    }

    kesto::testing::LogCapture log;
    std::shared_ptr<Settings> settings;
    // The timer reads the loop's clock, so inactivity passes only as far as a test advances it.
    std::shared_ptr<kesto::InactivityTimer> timer =
        std::make_shared<kesto::InactivityTimer>(mainloop, [loop = mainloop.get()]() { return loop->Now(); });
    std::shared_ptr<CalibratedHead> head = std::make_shared<CalibratedHead>();
    std::shared_ptr<BatteryPowerManager> powerManager = std::make_shared<BatteryPowerManager>();
    std::shared_ptr<user::LoginService> loginService = std::make_shared<user::LoginService>();
    std::shared_ptr<GlobalStatus> globalStatus = std::make_shared<GlobalStatus>();
    // The lambda copies globalStatus, so that member has to be declared above this one. Members
    // are initialized in order of declaration, and with the order reversed the lambda would copy a
    // pointer not yet constructed.
    std::shared_ptr<user::UserManager> userManager = std::make_shared<user::UserManager>(
        mainloop, [status = globalStatus] { status->RequestRefresh(); });
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<AppController> controller;
    StateDomainSamplingPrepare* prepare = nullptr;
};

// Straight to the settings screen, every scan switched off.
class SamplingSettingsUiTest : public SamplingPrepareUiTest {
protected:
    // The steps are switched off before the domain is entered, so the chain runs through to the
    // settings without a scan or a touch.
    void EnterSettings()
    {
        for (const char* s : {"BarcodeScanNutrientPlate", "ShowReminderScreenInsertPetriDish", "BarcodeScanLid",
                              "BarcodeScanSamplingLocation"}) {
            SetStep(s, false);
        }
        EnterPrepare();
        Settle();
        ASSERT_EQ(State(), "SamplingSettings");
    }
    std::string Svg() { return Shown("SamplingSettingsScreen"); }
    void Touch(int x, int y)
    {
        repository->GetScreen("SamplingSettingsScreen")->Callback({x, y});
        Settle();
    }
    // Opens a session for a fresh user and logs it in. The last check matters to the callers: the
    // settings state asks loginService for the session, so it must report the one just opened.
    void LogIn(kesto::UserType type)
    {
        userManager->SetLoginService(loginService);
        userManager->AddUser("user", "user-pass", type);
        user::SessionId session = 0;
        // Operators log in at the instrument, everybody else in a browser.
        ASSERT_EQ(type == kesto::UserType::kOperator ? userManager->OpenLoginSessionWithUsername(&session, "user")
                                                     : userManager->OpenLoginSession(&session, "user"),
                  kesto::kNoError);
        ASSERT_EQ(userManager->LogIn(session, "user-pass"), kesto::kNoError);
        ASSERT_EQ(loginService->GetSessionId(), session);
    }
    // A change of a public setting that waits for approval.
    void MakeChangeWaitForApproval()
    {
        auto repository = settings->GetSettingsRepository();
        // Enforcement is switched on before the timeout is changed, so that the change is made
        // under it and has to wait. The final check makes sure that it does, as otherwise the
        // tests built on this would prove nothing.
        repository->GetSettings().SetValue<bool>("ValidationEnforced", true);
        repository->EnableValidation();
        repository->GetSettings().SetValue<int>("InactivityTimeout", 601);
        ASSERT_TRUE(repository->GetSettings().HasUnvalidatedChange());
    }
};

TEST_F(SamplingSettingsUiTest, WithAPoweredHeadTheScreenOffersStartAndOnlyPointsThatCanFlow)
{
    EnterSettings();
    EXPECT_TRUE(log.Contains("Simple head already on. Skipped turning simple head on"));
    EXPECT_TRUE(LayerShown(Svg(), "$[Start]"));
    EXPECT_FALSE(LayerShown(Svg(), "$[InsufficientBattery]"));
    EXPECT_FALSE(LayerShown(Svg(), "$[ApproveSettingsChange]"));
    local_ui::testing::SaveScreenshot(*window, "SamplingSettings-start");
    // Stepping the lid row never reaches the point with flow 0.
    for (int i = 0; i < 3; ++i) {
        // With a single usable point each touch comes round to STANDARD again. If the point
        // without flow were offered too, one of the three touches would land on it.
        Touch(56, 54);
        EXPECT_EQ(window->GetScreen()->GetSamplingSettingsScreen()->GetCalibrationPoint()->GetLidType(), "STANDARD");
    }
}

// One row of the table below: what is set up before the settings screen opens, then the layer that
// must be visible and whether Start is visible beside it. An empty user means that nobody logs in.
struct WithheldCase {
    const char* name;
    unsigned samplingsLeft;
    bool waitingApproval;
    std::optional<kesto::UserType> user;
    const char* layer;
    bool start;
    // Stands last with a default, so rows that do not care about this mode can leave it out.
    bool userless = false;
};

class SamplingSettingsStartUiTest : public SamplingSettingsUiTest,
                                    public ::testing::WithParamInterface<WithheldCase> {};

TEST_P(SamplingSettingsStartUiTest, StartIsWithheldForAnEmptyBatteryAndForAWaitingApproval)
{
    const WithheldCase& c = GetParam();
    powerManager->samplingsLeft = c.samplingsLeft;
    if (c.waitingApproval) {
        // Approval, login and user mode are arranged before EnterSettings, because the screen
        // state works out who may approve only while it fills the screen.
        MakeChangeWaitForApproval();
    }
    if (c.user) {
        LogIn(*c.user);
    }
    if (c.userless) {
        userManager->SetUserManagementMode(user::UserManagementMode::kUserless, false, false);
    }
    EnterSettings();
    EXPECT_TRUE(LayerShown(Svg(), c.layer));
    EXPECT_EQ(LayerShown(Svg(), "$[Start]"), c.start);
    local_ui::testing::SaveScreenshot(*window, std::string("SamplingSettings-") + c.name);
}

// The first row fails on the battery alone. The approval rows have 5 samplings left, so there only
// the waiting change can hold Start back, and only the service engineer gets it, with the approval
// layer still shown. The name field doubles as the test name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SamplingSettingsStartUiTest,
    ::testing::Values(WithheldCase{"EmptyBattery", 0, false, std::nullopt, "$[InsufficientBattery]", false},
                      WithheldCase{"ApprovalNobody", 5, true, std::nullopt, "$[ApproveSettingsChange]", false},
                      WithheldCase{"ApprovalOperator", 5, true, kesto::UserType::kOperator,
                                   "$[ApproveSettingsChange]", false},
                      WithheldCase{"ApprovalServiceEngineer", 5, true, kesto::UserType::kServiceEngineer,
                                   "$[ApproveSettingsChange]", true},
                      // Without users every session may do everything, but nobody is no one to approve.
                      WithheldCase{"ApprovalUserlessNobody", 5, true, std::nullopt, "$[ApproveSettingsChange]",
                                   false, true}),
    [](const ::testing::TestParamInfo<WithheldCase>& info) { return std::string(info.param.name); });

// Userless mode has nobody to approve: switching approval enforcement off and
// on again there, as a browser may, makes no later change wait, and START
// stays offered.
TEST_F(SamplingSettingsUiTest, EnforcementSwitchedOffAndOnInUserlessModeLeavesStartOffered)
{
    userManager->SetUserManagementMode(user::UserManagementMode::kUserless, false, false);
    auto repository = settings->GetSettingsRepository();
    // The order counts: enforcement is taken away and then put back, so the later change is made
    // with enforcement on again.
    for (const bool enforced : {false, true}) {
        ASSERT_TRUE(repository->WriteSettings({"ValidationEnforced"}, Json::Value(enforced)));
        Settle();
    }
    ASSERT_TRUE(repository->WriteSettings({"InactivityTimeout"}, Json::Value(601)));
    // Asked before the screen is opened, so a failure here points to the settings and not to the
    // drawing of the layers.
    EXPECT_FALSE(repository->HasUnvalidatedSettingsChange());
    EnterSettings();
    EXPECT_TRUE(LayerShown(Svg(), "$[Start]"));
    EXPECT_FALSE(LayerShown(Svg(), "$[ApproveSettingsChange]"));
}

// Runs the settings screen with SQS switched on for 3 cycles and a duration of 10, and follows
// those values into the record that the running domain receives.
TEST_F(SamplingSettingsUiTest, StartOnSqsHandsTheRunOverOnceWithItsCyclesAndWait)
{
    auto& tree = settings->GetSettingsRepository()->GetSettings();
    tree["SQSMode"].SetValue<bool>("Enable", true);
    tree["SQSMode"].SetValue<unsigned>("Cycles", 3U);
    tree["SQSMode"].SetValue<int>("Duration", 10);
    EnterSettings();
    // Counts the enabled volumes so that the touches below depend on the settings and not on a
    // fixed number. One touch for each of them steps the volume row past the plain volumes to the
    // SQS entry.
    int enabledVolumes = 0;
    for (const auto& volume : settings->GetVolumes()) {
        enabledVolumes += volume.Enable ? 1 : 0;
    }
    for (int i = 0; i < enabledVolumes; ++i) {
        Touch(160, 54);
    }
    // Two touches before the change of domain is carried out: the second finds
    // the record gone and does nothing.
    repository->GetScreen("SamplingSettingsScreen")->Callback({238, 184});
    // No Settle stands between the two touches on purpose: it would carry out the domain change,
    // and the second touch would no longer reach the settings state.
    repository->GetScreen("SamplingSettingsScreen")->Callback({238, 184});
    Settle();
    ASSERT_EQ(controller->GetCurrentDomainName(), "SamplingRunning");
    // The cast is to a reference, so a domain of another type throws and fails the test instead of
    // giving a null pointer.
    auto& running = dynamic_cast<StateDomainSamplingRunning&>(controller->GetCurrentDomain());
    ASSERT_TRUE(running.GetStatus());
    EXPECT_EQ(running.GetStatus()->GetCycles(), 3);
    // The duration of 10 set above arrives as 10 * 60 = 600 seconds.
    EXPECT_EQ(running.GetStatus()->GetDelayBetweenCycles(), std::chrono::seconds(600));
    EXPECT_EQ(running.GetStatus()->GetCalibrationPoint()->GetLidType(), "STANDARD");
    EXPECT_TRUE(log.Contains("Start ignored"));
}

// START asks the login of its touch: an administrator's login that arrived
// behind the screen (the screen's own road to it is closed) starts no run,
// and the screen goes to that login's menu; an engineer's starts one.
class SamplingStartLoginUiTest : public SamplingSettingsUiTest {
protected:
    // The login comes after the screen has been filled, so the screen was built with nobody logged
    // in and the decision falls in the Start handler. It refuses by asking for the start domain,
    // and for an administrator that ends in the menu.
    void StartWith(kesto::UserType type, const char* domain)
    {
        EnterSettings();
        LogIn(type);
        Touch(238, 184);  // START
        EXPECT_EQ(controller->GetCurrentDomainName(), domain);
    }
};

TEST_F(SamplingStartLoginUiTest, AUserAdministratorsStartStartsNothing)
{
    StartWith(kesto::UserType::kUserAdmin, "MenuScreen");
}

TEST_F(SamplingStartLoginUiTest, ASystemAdministratorsStartStartsNothing)
{
    StartWith(kesto::UserType::kSysAdmin, "MenuScreen");
}

// The counterpart to the two refusals: a login that arrives late does not block Start by itself,
// what counts is whose it is.
TEST_F(SamplingStartLoginUiTest, AServiceEngineersStartStartsTheRun)
{
    StartWith(kesto::UserType::kServiceEngineer, "SamplingRunning");
}

// Walks the full chain with its steps on: plate code, reminder, lid code, location code, settings.
// Layers are checked on the plate screen, and the audit rows and the record are compared at the
// end.
TEST_F(SamplingPrepareUiTest, TheChainRecordsTheThreeCodesAndTheInsertionOnTheirScreens)
{
    EnterPrepare();
    EXPECT_EQ(State(), "ScanNutrientPlate");
    EXPECT_TRUE(LayerShown(Shown("ScanPetriScreen"), "$[Text]"));
    local_ui::testing::SaveScreenshot(*window, "ScanPetriScreen");

    // A bare Return: the error layer, nothing recorded; the next code clears it.
    Scan("\r");
    EXPECT_TRUE(LayerShown(Shown("ScanPetriScreen"), "$[Error]"));
    EXPECT_FALSE(LayerShown(Shown("ScanPetriScreen"), "$[Text]"));
    local_ui::testing::SaveScreenshot(*window, "ScanPetriScreen-error");
    // One second is longer than the 600 ms after which a good code is taken, so a bare Return that
    // was wrongly accepted would have left an entry by now.
    mainloop->Advance(1s);
    EXPECT_TRUE(audit->Entries().empty());

    Scan("PLATE1\r");
    EXPECT_TRUE(LayerShown(Shown("ScanPetriScreen"), "$[Success]"));
    EXPECT_FALSE(LayerShown(Shown("ScanPetriScreen"), "$[Error]"));
    local_ui::testing::SaveScreenshot(*window, "ScanPetriScreen-success");
    // The row list and the record further down prove that this was ignored, as both hold PLATE1
    // and no PLATE2.
    Scan("PLATE2\r");  // within the 600 ms: ignored
    Accept();
    EXPECT_EQ(State(), "InsertNutrientPlate");
    local_ui::testing::SaveScreenshot(*window, "InsertPetriScreen");

    ClickOk();
    Settle();
    EXPECT_EQ(State(), "ScanLid");
    local_ui::testing::SaveScreenshot(*window, "ScanHeadScreen");
    Scan("LID1\r");
    Accept();
    EXPECT_EQ(State(), "ScanSamplingLocation");
    local_ui::testing::SaveScreenshot(*window, "ScanLocationScreen");
    Scan("LOC1\r");
    Accept();
    EXPECT_EQ(State(), "SamplingSettings");

    // The comparison fixes the order of the rows as well as their text, and an additional row
    // would fail it too.
    EXPECT_EQ(Rows(), (std::vector<std::string>{"Agar plate barcode scanned(PLATE1)", "Agar plate inserted",
                                                "Perforated lid barcode scanned(LID1)",
                                                "Sampling location barcode scanned(LOC1)"}));
    for (const auto& entry : audit->Entries()) {
        EXPECT_EQ(entry.category, 5);
    }
    // The record is still with the preparation domain here, since no Start was touched.
    const auto& status = prepare->GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->GetPlateBarcode(), "PLATE1");
    EXPECT_EQ(status->GetLidBarcode(), "LID1");
    EXPECT_EQ(status->GetLocationBarcode(), "LOC1");
}

TEST_F(SamplingPrepareUiTest, AStepSwitchedOffShowsNoScreenAndRecordsNothing)
{
    struct Case {
        const char* setting;
        const char* skippedRow;
    };
    // Each pass leaves out one of the four steps and keeps the other three, pairing the setting
    // with the audit message that must then be missing.
    for (const Case& c : {Case{"BarcodeScanNutrientPlate", "Agar plate barcode scanned"},
                          Case{"ShowReminderScreenInsertPetriDish", "Agar plate inserted"},
                          Case{"BarcodeScanLid", "Perforated lid barcode scanned"},
                          Case{"BarcodeScanSamplingLocation", "Sampling location barcode scanned"}}) {
        SCOPED_TRACE(c.setting);
        audit->Clear();
        for (const char* s : {"BarcodeScanNutrientPlate", "ShowReminderScreenInsertPetriDish", "BarcodeScanLid",
                              "BarcodeScanSamplingLocation"}) {
            // Wrapped in std::string so that the text is compared; two const char pointers would
            // be compared by address.
            SetStep(s, std::string(s) != c.setting);
        }
        // Enters a new domain for each pass, so the record begins empty and codes from the pass
        // before cannot satisfy the checks.
        EnterPrepare();
        // Three steps remain, so three rounds are enough. The limit also ends the loop when the
        // chain hangs, and the check after it then fails instead of the test running forever.
        for (int step = 0; step < 3 && State() != "SamplingSettings"; ++step) {
            if (State() == "InsertNutrientPlate") {
                ClickOk();
                Settle();
            } else {
                Scan("CODE\r");
                Accept();
            }
        }
        EXPECT_EQ(State(), "SamplingSettings");
        EXPECT_EQ(audit->Entries().size(), 3U);
        for (const auto& entry : audit->Entries()) {
            EXPECT_NE(entry.message, c.skippedRow);
        }
        const auto& status = prepare->GetStatus();
        const std::string setting = c.setting;
        // Only a step that was on may leave a code. With BarcodeScanLid off, for example, plate
        // and location have one and the lid has none. The reminder step has no code, so in its
        // pass the three are present.
        EXPECT_EQ(status->GetPlateBarcode().has_value(), setting != "BarcodeScanNutrientPlate");
        EXPECT_EQ(status->GetLidBarcode().has_value(), setting != "BarcodeScanLid");
        EXPECT_EQ(status->GetLocationBarcode().has_value(), setting != "BarcodeScanSamplingLocation");
    }
}

TEST_F(SamplingPrepareUiTest, ScannedMarkupAndControlCharactersReachTheRecordAsCleanText)
{
    EnterPrepare();
    // The escape ends at '>' because that is no hexadecimal digit. A digit or a letter from a to f
    // in its place would be read as part of the character code.
    Scan(std::string("PL<&\x01>\r"));
    Accept();
    ASSERT_EQ(audit->Entries().size(), 1U);
    // The control character is dropped, while '<', '&' and '>' stay as scanned: six characters
    // before the Return become five. Escaping is left to the export.
    EXPECT_EQ(audit->Entries()[0].parameter, "PL<&>");
    EXPECT_EQ(prepare->GetStatus()->GetPlateBarcode(), "PL<&>");

    // The run's XML document carries the code as text an XML parser reads back.
    SamplingSummary summary(*prepare->GetStatus(), "SN1", "Lab", {"Olga", "Admin"}, "olga", "UTC",
                            kesto::UserType::kOperator);
    const std::string xml = ExportSamplingSummaryToXmlString(summary, *settings);
    // An unescaped '<' or '&' would make the document malformed and the result null. The options
    // forbid network access and silence the parser's own messages, since the check below prints
    // the document itself.
    xmlDocPtr document = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "sampling.xml", nullptr,
                                       XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    ASSERT_NE(document, nullptr) << xml;
    std::string plate;
    // Looks at the root's direct children only, so plate_sn has to stand right below the root. If
    // it is missing, plate stays empty and the final check fails.
    for (xmlNodePtr node = xmlDocGetRootElement(document)->children; node != nullptr; node = node->next) {
        if (node->type == XML_ELEMENT_NODE && xmlStrEqual(node->name, BAD_CAST "plate_sn")) {
            xmlChar* text = xmlNodeGetContent(node);
            // The parser returns an allocated copy, so the text goes into the string before
            // xmlFree releases it.
            plate = reinterpret_cast<const char*>(text);
            xmlFree(text);
        }
    }
    // Released before the last check, which needs only the two strings.
    xmlFreeDoc(document);
    EXPECT_EQ(plate, "PL<&>") << xml;
}

TEST_F(SamplingPrepareUiTest, TheWebMayTakeTheInstrumentOnlyWhileNothingIsRecorded)
{
    // The plate step refuses every domain, also before a scan.
    EnterPrepare();
    // Nothing is recorded yet, so this is the milder of the two refusals; after the scan below the
    // message says that sampling has started.
    EXPECT_EQ(controller->RequestDomain("SamplingRunningNonInteractive"),
              "It is not possible to change to SamplingRunningNonInteractive from ScanNutrientPlate in "
              "SamplingPrepare");
    Scan("PLATE1\r");
    Accept();
    ASSERT_EQ(State(), "InsertNutrientPlate");
    EXPECT_EQ(controller->RequestDomain("SamplingRunningNonInteractive"),
              "Sampling has started, it is not possible to change to SamplingRunningNonInteractive from "
              "InsertNutrientPlate in SamplingPrepare");
    // Any value the call would not produce by chance will do: finding 77 again shows that a
    // refused call leaves the caller's session variable alone.
    user::SessionId session = 77;
    EXPECT_EQ(controller->OnWebOpenSession(&session, kesto::Binary{1, 2, 3}), AppState::kOpenSessionNotAllowed);
    EXPECT_EQ(session, 77U);
    EXPECT_EQ(State(), "InsertNutrientPlate");
}

// An administrator's web login while an operator's run is half prepared would
// take the instrument to the menu and drop the scans: refused, at every step
// after the first scan, and the login-ready state says so beforehand.
TEST_F(SamplingPrepareUiTest, AWebLoginLeavesAPreparedRunAlone)
{
    userManager->SetLoginService(loginService);
    // The administrator needs a valid password here, so that the refusal can only come from the
    // state of the run and not from the credentials.
    userManager->AddUser("sa", "sa-pass", kesto::UserType::kSysAdmin);
    EnterPrepare();
    Scan("PLATE1\r");
    Accept();
    // Tries one complete web login at the current step and expects it to fail without a trace:
    // ready state 0, session not logged in, no session at the login service. The step's name is
    // printed with a failure because the lambda runs at several steps.
    const auto refusedHere = [this] {
        EXPECT_EQ(controller->GetLoginReadyState(), 0) << State();
        user::SessionId session = 0;
        ASSERT_EQ(userManager->OpenLoginSession(&session, "sa"), kesto::kNoError) << State();
        EXPECT_EQ(controller->OnWebLogIn(session, "sa-pass"), AppStateLoginAllowed::kLoginNotAllowed) << State();
        EXPECT_FALSE(userManager->IsLoggedIn(session));
        EXPECT_EQ(loginService->GetSessionId(), 0U);
        // Removed again so that the next call starts from the same situation with a session of its
        // own.
        userManager->RemoveLoginSession(session);
    };
    ASSERT_EQ(State(), "InsertNutrientPlate");
    refusedHere();
    ClickOk();
    ASSERT_EQ(State(), "ScanLid");
    refusedHere();
    Scan("LID1\r");
    Accept();
    Scan("LOC1\r");
    Accept();
    ASSERT_EQ(State(), "SamplingSettings");
    refusedHere();
    // A refused login that had still queued a domain change would show its effect now, so the
    // state and the three codes are checked after the loop has settled.
    Settle();
    EXPECT_EQ(State(), "SamplingSettings");
    const auto& status = prepare->GetStatus();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->GetPlateBarcode(), "PLATE1");
    EXPECT_EQ(status->GetLidBarcode(), "LID1");
    EXPECT_EQ(status->GetLocationBarcode(), "LOC1");
}

TEST_F(SamplingPrepareUiTest, WithPlateScanningOffTheWebStartIsTakenAndAForbiddenDomainIsRefused)
{
    // With the plate scan off the chain stops at the reminder with an unused record, the situation
    // in which the guard still lets the web ask for a domain.
    SetStep("BarcodeScanNutrientPlate", false);
    EnterPrepare();
    ASSERT_EQ(State(), "InsertNutrientPlate");
    // A domain the web may not ask for is refused, not silently dropped.
    const auto refusal = controller->RequestDomain("MenuScreen");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, "It is not possible to change to MenuScreen from InsertNutrientPlate in SamplingPrepare");
    // The refused name must not stay behind as a pending request, and settling the loop must not
    // move the instrument either.
    EXPECT_FALSE(controller->GetCurrentDomain().GetRequestedDomain().has_value());
    Settle();
    EXPECT_EQ(State(), "InsertNutrientPlate");

    // A run that waits a minute before it starts, so it is still running when looked at.
    EXPECT_EQ(controller->RequestSamplingDomain("SamplingRunningNonInteractive", DelayedRecord()), std::nullopt);
    Settle();
    EXPECT_EQ(controller->GetCurrentDomain().GetName(), "SamplingRunningNonInteractive");
}

}  // namespace
}  // namespace korvan::core::testing
