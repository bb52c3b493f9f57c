/*
 * Puts an application controller into its error state and checks what the error screen shows, what
 * reaches the audit trail and where the screen's two buttons lead. An error comes in as a plain
 * code, as a head exception handed over directly, or from a simulated head while the start-up
 * checks wait. Changes of state are queued on the main loop, so the tests run it until idle before
 * they look at the result. The first error wins: later ones must alter neither the stored code nor
 * the screen.
 */
#include <filesystem>

#include <gmock/gmock.h>

#include "../../CoreTestSupport.h"
#include "../../mixins/MixinUiFixture.h"
#include "head_generated.h"
#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/states/ErrorStates/AppStateError.h"
#include "korvan-logic/device/SimulatorManager.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"

namespace korvan::core::testing {
namespace {

// Types without a text of their own, here 30 and -1, must give an empty string and not a
// placeholder.
TEST(ErrorStateTextTest, ExceptionTypesAreSpelledOut)
{
    const std::pair<int, const char*> cases[] = {
        {27, "AGAR NOT DETECTED"},
        {7, "EEPROM INVALID CHECKSUM"},
        {3, "FLOW SENSOR1 NOT RESPONDING"},
        {30, ""},
        {-1, ""},
    };
    for (const auto& [type, text] : cases) {
        EXPECT_EQ(AppStateError::SpellOutExceptionType(type), text) << type;
    }
}

// The audit recorder and the power manager are built with the fixture, before SetUp, so each
// controller a test makes can share them and the rows add up in one place.
class ErrorStateTest : public MixinUiFixture {
protected:
    void SetUp() override
    {
        // The base comes first: MakeController reads the main loop, window and screen repository,
        // none of which this class creates.
        MixinUiFixture::SetUp();
        MakeController(nullptr);
    }
    // The controller over the window's screen and the test's audit writer.
    void MakeController(std::shared_ptr<FileRepository> files)
    {
        // The old controller goes before its successor is built, so two of them never work on the
        // one window.
        controller.reset();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.audittrailWriter = audit;
        members.powerManager = powerManager;
        members.fileRepository = std::move(files);
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The controller is released first and the loop then run dry, so that work still queued is
        // done before the base takes its own parts down.
        controller.reset();
        kesto::testing::RunUntilIdle();
        MixinUiFixture::TearDown();
    }
    static void Run() { kesto::testing::RunUntilIdle(); }
    std::shared_ptr<local_ui::SvgScreenHandler> ErrorScreen() { return repository->GetScreen("ErrorScreen"); }
    // at() throws for a key that was never set, so a missing value fails the test instead of
    // passing for an empty text.
    std::string Value(const std::string& key) { return ErrorScreen()->GetValues().at(key); }

    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<FakePowerManager> powerManager = std::make_shared<FakePowerManager>();
    std::shared_ptr<AppController> controller;
};

TEST_F(ErrorStateTest, ShowsTheFirstErrorWithPowerOffAndRestart)
{
    constexpr auto code = static_cast<kesto::ErrorCode>(-93755);
    controller->ChangeToDomainError(code);
    Run();
    Settle();
    local_ui::testing::SaveScreenshot(*window, "ErrorState");
    EXPECT_EQ(Value("number"), "[E-93755]");
    EXPECT_EQ(Value("message"), kesto::GetErrorTitleFirstLine(code));
    EXPECT_TRUE(LayerShown(ErrorScreen()->GetFinalSVGData(), "$[Poweroff]"));
    // One row for the error itself; the count is taken again below to show that the later events
    // add none.
    ASSERT_EQ(audit->Entries().size(), 1U);

    // Later errors, a head error and the power button change nothing.
    controller->OnError(static_cast<kesto::ErrorCode>(-1));
    controller->OnHeadError(gas::Exception{Head::ExceptionType::kAgarNotDetected, {}, "agar", std::nullopt});
    controller->OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->GetErrorCode(), code);
    EXPECT_EQ(Value("number"), "[E-93755]");
    EXPECT_EQ(audit->Entries().size(), 1U);

    // This point is the restart button. Without a file repository it runs the start-up again
    // inside the same program; the test with damaged files touches the same point and gets a
    // request to restart the program instead.
    ErrorScreen()->Callback({238, 210});
    Run();
    // The start-up runs again; with nothing to warn about it reaches the head checks.
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
}

// Files found damaged with their backups are named on the screen (a long name
// broken over the two lines under the message) and in the row; "Re_init" has
// the program start again, since only a new start reads a mended file.
TEST_F(ErrorStateTest, DamagedFilesAreNamedAndRestartStartsTheProgramAgain)
{
    // Two kinds of damage: this file breaks off in the middle of its text and has no backup, while
    // the next is well-formed JSON but a bare array, with an empty backup beside it.
    dir.WriteFile("config/instrument-secret-settings-validation.json", "{\"Sec");
    dir.WriteFile("config/local-user-list.json", "[]");
    dir.WriteFile("config/local-user-list.json.-1", "");
    std::filesystem::create_directories(dir.Path() / "tmp");
    auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir / "tmp", "/nowhere"});
    auto files = std::make_shared<FileRepository>(locator, nullptr, nullptr);
    // The damage is found by reading, so both files are read before the error state is entered;
    // otherwise it would have no names to show.
    files->GetJsonFile("instrument-secret-settings-validation.json", true);
    files->GetJsonFile("local-user-list.json", true);
    // Replaces the controller from SetUp, which was made without a file repository.
    MakeController(files);

    controller->ChangeToDomainError(kesto::JsonFile::kErrorLoadFailed);
    Run();
    Settle();
    local_ui::testing::SaveScreenshot(*window, "ErrorState-damaged-file");
    EXPECT_EQ(Value("number"), "[E-35193]");
    // The 38 characters of the name do not fit one line: the break comes after the hyphen that is
    // character 27, and the second line takes the rest plus "(+1)" for the other damaged file. The
    // audit row has both names in full.
    EXPECT_EQ(Value("detail1"), "instrument-secret-settings-");
    EXPECT_EQ(Value("detail2"), "validation.json (+1)");
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].parameter, "instrument-secret-settings-validation.json, local-user-list.json");

    // Makes sure that the touch below is what raises the request, not the error itself.
    ASSERT_FALSE(window->RestartRequested());
    ErrorScreen()->Callback({238, 210});
    Run();
    EXPECT_TRUE(window->RestartRequested());
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error") << "the screen stays until the program ends";
    EXPECT_EQ(audit->Entries().size(), 1U);
}

// A head exception shows the fixed number 82047 with a general message; only the submessage tells
// which exception it was. The error state writes no row for it, because the head commands write
// their own, as the next test shows.
TEST_F(ErrorStateTest, HeadExceptionIsSpelledOutAndNotAudited)
{
    controller->ChangeToDomainErrorWithHeadException(
        gas::Exception{Head::ExceptionType::kFlowSensor1NotResponding, {}, "flow", std::nullopt});
    Run();
    Settle();
    local_ui::testing::SaveScreenshot(*window, "ErrorState-head");
    EXPECT_EQ(Value("number"), "[E-82047]");
    EXPECT_EQ(Value("message"), "ERROR OCCURRED");
    EXPECT_EQ(Value("submessage"), "FLOW SENSOR1 NOT RESPONDING");
    EXPECT_TRUE(audit->Entries().empty());

    // The other button, at the left, which leads to power-off.
    ErrorScreen()->Callback({82, 210});
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
}

// Follows an exception along its whole way, from the simulator through the simulated head commands
// to the controller, instead of handing it to the controller directly.
TEST_F(ErrorStateTest, SimulatedHeadExceptionDuringTheChecksEndsOnTheErrorScreenOnce)
{
    // The components are put together by hand here, since MakeController has no place for the
    // simulator or a head controller.
    controller.reset();
    // The simulated head gets the same recorder as the controller, so a row written by both would
    // show up as two.
    auto simulated = std::make_shared<gas::SimpleHeadCommandsSim>(mainloop, nullptr, nullptr, audit);
    auto simulator = std::make_shared<SimulatorManager>();
    AppComponents::Members members;
    members.mainloop = mainloop;
    members.mainWindow = window;
    members.screen = window->GetScreen();
    members.svgScreenRepository = repository;
    members.audittrailWriter = audit;
    members.powerManager = powerManager;
    // A head whose power never answers keeps the checks waiting.
    members.simpleHeadController = std::make_shared<FakeHeadController>();
    members.simulatorManager = simulator;
    components = std::make_shared<AppComponents>(std::move(members));
    components->SetSimpleHeadCommands(simulated);
    controller = std::make_shared<AppController>(components, nullptr, nullptr);
    simulator->Initialize(mainloop, {}, simulated);
    // Has to come before the exception is set, or the controller would not hear of it.
    controller->ConnectSimpleHeadCommands(*simulated);
    controller->ChangeToDomainStartupWarnings();
    Run();
    // The exception must strike while the checks are waiting; from any other state the test would
    // prove something else.
    ASSERT_EQ(controller->GetCurrentState()->GetName(), "SimpleHeadChecks");

    // Counts by message and not by total, so rows from the start-up do not disturb the result.
    const auto headErrors = [this] {
        int count = 0;
        for (const auto& entry : audit->Entries()) {
            count += entry.message == "-82047" ? 1 : 0;
        }
        return count;
    };
    simulator->SetHeadException(
        gas::Exception{Head::ExceptionType::kFlowSensor1NotResponding, {}, "flow", std::nullopt});
    Run();
    Settle();
    local_ui::testing::SaveScreenshot(*window, "ErrorState-simulated-head");
    ASSERT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(Value("number"), "[E-82047]");
    EXPECT_EQ(Value("message"), "ERROR OCCURRED");
    EXPECT_EQ(Value("submessage"), "FLOW SENSOR1 NOT RESPONDING");
    EXPECT_EQ(headErrors(), 1) << "the simulated head's own entry only";

    // A second exception changes nothing on screen.
    simulator->SetHeadException(gas::Exception{Head::ExceptionType::kAgarNotDetected, {}, "agar", std::nullopt});
    // A plain error code is tried as well as a head exception: neither may replace the standing
    // error.
    controller->OnError(static_cast<kesto::ErrorCode>(-93755));
    Run();
    EXPECT_EQ(Value("submessage"), "FLOW SENSOR1 NOT RESPONDING");
    EXPECT_EQ(controller->GetErrorCode(), -82047);

    // "Re_init" walks the road again, up to the head checks.
    simulated->ConfirmError();
    ErrorScreen()->Callback({238, 210});
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
}

}  // namespace
}  // namespace korvan::core::testing
