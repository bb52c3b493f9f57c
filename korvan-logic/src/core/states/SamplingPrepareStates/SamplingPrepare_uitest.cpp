#include <chrono>
#include <string>
#include <vector>

#include "core/CoreTestSupport.h"
#include "core/mixins/MixinUiFixture.h"
#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/states/SamplingPrepareStates/AppStateScanPetriDish.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;

// The preparation domain in a real window, with the window's settings, an
// audit trail in memory and the controller of the program.
class SamplingPrepareUiTest : public MixinUiFixture {
protected:
    void SetUp() override
    {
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
        prepare = domain.get();
        ASSERT_TRUE(controller->ChangeDomain(std::move(domain)));
        Settle();
    }
    void Scan(const std::string& text)
    {
        for (char c : text) {
            window->KeyTextEntered.Emit(std::string(1, c));
        }
        Settle();
    }
    void Accept()
    {
        mainloop->Advance(600ms);
        Settle();
    }
    std::string State() const { return controller->GetCurrentState()->GetName(); }
    std::string Shown(const std::string& screen) { return repository->GetScreen(screen)->GetFinalSVGData(); }
    std::vector<std::string> Rows() const
    {
        std::vector<std::string> rows;
        for (const auto& entry : audit->Entries()) {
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

    std::shared_ptr<Settings> settings;
    std::shared_ptr<kesto::InactivityTimer> timer =
        std::make_shared<kesto::InactivityTimer>(mainloop, [loop = mainloop.get()]() { return loop->Now(); });
    std::shared_ptr<FakeHeadController> head = std::make_shared<FakeHeadController>();
    std::shared_ptr<FakePowerManager> powerManager = std::make_shared<FakePowerManager>();
    std::shared_ptr<user::LoginService> loginService = std::make_shared<user::LoginService>();
    std::shared_ptr<GlobalStatus> globalStatus = std::make_shared<GlobalStatus>();
    std::shared_ptr<user::UserManager> userManager = std::make_shared<user::UserManager>(mainloop, globalStatus);
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    std::shared_ptr<AppController> controller;
    StateDomainSamplingPrepare* prepare = nullptr;
};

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
    mainloop->Advance(1s);
    EXPECT_TRUE(audit->Entries().empty());

    Scan("PLATE1\r");
    EXPECT_TRUE(LayerShown(Shown("ScanPetriScreen"), "$[Success]"));
    EXPECT_FALSE(LayerShown(Shown("ScanPetriScreen"), "$[Error]"));
    local_ui::testing::SaveScreenshot(*window, "ScanPetriScreen-success");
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

    EXPECT_EQ(Rows(), (std::vector<std::string>{"Agar plate barcode scanned(PLATE1)", "Agar plate inserted",
                                                "Perforated lid barcode scanned(LID1)",
                                                "Sampling location barcode scanned(LOC1)"}));
    for (const auto& entry : audit->Entries()) {
        EXPECT_EQ(entry.category, 5);
    }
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
    for (const Case& c : {Case{"BarcodeScanNutrientPlate", "Agar plate barcode scanned"},
                          Case{"ShowReminderScreenInsertPetriDish", "Agar plate inserted"},
                          Case{"BarcodeScanLid", "Perforated lid barcode scanned"},
                          Case{"BarcodeScanSamplingLocation", "Sampling location barcode scanned"}}) {
        SCOPED_TRACE(c.setting);
        audit->Clear();
        for (const char* s : {"BarcodeScanNutrientPlate", "ShowReminderScreenInsertPetriDish", "BarcodeScanLid",
                              "BarcodeScanSamplingLocation"}) {
            SetStep(s, std::string(s) != c.setting);
        }
        EnterPrepare();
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
        EXPECT_EQ(status->GetPlateBarcode().has_value(), setting != "BarcodeScanNutrientPlate");
        EXPECT_EQ(status->GetLidBarcode().has_value(), setting != "BarcodeScanLid");
        EXPECT_EQ(status->GetLocationBarcode().has_value(), setting != "BarcodeScanSamplingLocation");
    }
}

TEST_F(SamplingPrepareUiTest, ScannedMarkupAndControlCharactersReachTheRecordAsCleanText)
{
    EnterPrepare();
    Scan(std::string("PL<&\x01>\r"));
    Accept();
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].parameter, "PL<&>");
    EXPECT_EQ(prepare->GetStatus()->GetPlateBarcode(), "PL<&>");
}

TEST_F(SamplingPrepareUiTest, TheWebMayTakeTheInstrumentOnlyWhileNothingIsRecorded)
{
    // The plate step refuses every domain, also before a scan.
    EnterPrepare();
    EXPECT_EQ(controller->RequestDomain("SamplingRunningNonInteractive"),
              "It is not possible to change to SamplingRunningNonInteractive from ScanNutrientPlate in "
              "SamplingPrepare");
    Scan("PLATE1\r");
    Accept();
    ASSERT_EQ(State(), "InsertNutrientPlate");
    EXPECT_EQ(controller->RequestDomain("SamplingRunningNonInteractive"),
              "Sampling has started, it is not possible to change to SamplingRunningNonInteractive from "
              "InsertNutrientPlate in SamplingPrepare");
    user::SessionId session = 77;
    EXPECT_EQ(controller->OnWebOpenSession(&session, kesto::Binary{1, 2, 3}), AppState::kOpenSessionNotAllowed);
    EXPECT_EQ(session, 77U);
    EXPECT_EQ(State(), "InsertNutrientPlate");
}

TEST_F(SamplingPrepareUiTest, WithPlateScanningOffTheWebStartIsTakenAndAForbiddenDomainIsRefused)
{
    SetStep("BarcodeScanNutrientPlate", false);
    EnterPrepare();
    ASSERT_EQ(State(), "InsertNutrientPlate");
    // A domain the web may not ask for is refused, not silently dropped.
    const auto refusal = controller->RequestDomain("MenuScreen");
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(*refusal, "It is not possible to change to MenuScreen from InsertNutrientPlate in SamplingPrepare");
    EXPECT_FALSE(controller->GetCurrentDomain().GetRequestedDomain().has_value());
    Settle();
    EXPECT_EQ(State(), "InsertNutrientPlate");

    EXPECT_EQ(controller->RequestSamplingDomain("SamplingRunningNonInteractive",
                                                std::make_unique<WritableSamplingStatus>()),
              std::nullopt);
    Settle();
    EXPECT_EQ(controller->GetCurrentDomain().GetName(), "SamplingRunningNonInteractive");
}

}  // namespace
}  // namespace korvan::core::testing
