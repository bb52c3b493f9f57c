// The memory and clock warning screens in a real window, in English and in
// German (the longest language): their layers, their buttons and how they look.
#include <libintl.h>

#include <clocale>
#include <cstdlib>

#include "../../CoreTestSupport.h"
#include "../../mixins/MixinUiFixture.h"
#include "korvan-logic/clock/ClockMonitor.h"
#include "korvan-logic/core/states/StartupWarningsStates/AppStateClockWarning.h"
#include "korvan-logic/core/states/StartupWarningsStates/AppStateFlashWarning.h"
#include "korvan-logic/flash/FlashMonitor.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace korvan::core::testing {
namespace {

// The parameter is the LANGUAGE value, so each test body runs once per language. Both monitors
// read freeFlash and now through lambdas that capture this, so a test changes what they see by
// assigning the member.
class StartupWarningScreensTest : public MixinUiFixture, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override
    {
        MixinUiFixture::SetUp();
        // After the window, which binds the catalogues of its own search path.
        bindtextdomain("kesto-translations", KORVAN_UI_LOCALE_DIR);
        bind_textdomain_codeset("kesto-translations", "utf8");
        textdomain("kesto-translations");
        // gettext disregards LANGUAGE while the message locale is plain "C", so another locale has
        // to be selected for the parameter to count.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", GetParam(), 1);
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.audittrailWriter = audit;
        members.powerManager = powerManager;
        members.flashMonitor = flashMonitor;
        members.clockMonitor = clockMonitor;
        members.globalStatus = globalStatus;
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, nullptr);
    }
    void TearDown() override
    {
        // The controller goes first and the loop is then drained, so work it left queued runs
        // while the window and loop of the base fixture still exist.
        controller.reset();
        kesto::testing::RunUntilIdle();
        MixinUiFixture::TearDown();
        // Environment and locale belong to the whole process and would otherwise carry over into
        // later tests.
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }
    static void Run() { kesto::testing::RunUntilIdle(); }
    // Keeps the languages from sharing a name: "MemoryScreen-lock" becomes
    // "MemoryScreen-lock-de_DE".
    std::string Shot(const std::string& name) const { return name + "-" + GetParam(); }
    std::shared_ptr<local_ui::SvgScreenHandler> Screen(const char* name) { return repository->GetScreen(name); }
    // An element text that still starts with the _( marker was never replaced. This proves that a
    // replacement took place, not which language it came from.
    static void ExpectTranslated(const std::shared_ptr<local_ui::SvgScreenHandler>& screen)
    {
        EXPECT_EQ(screen->GetFinalSVGData().find(">_("), std::string::npos);
    }

    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<FakePowerManager> powerManager = std::make_shared<FakePowerManager>();
    // The tests use three levels: 600000 shows the warning layer, 100000 the lock layer, and 1U <<
    // 30 skips the memory screen.
    std::uint64_t freeFlash = 600000;
    std::shared_ptr<FlashMonitor> flashMonitor = std::make_shared<FlashMonitor>(
        [this](const std::string&) { return std::optional<std::uint64_t>(freeFlash); });
    kesto::DateTime now = 1'700'000'000;
    std::shared_ptr<ClockMonitor> clockMonitor = std::make_shared<ClockMonitor>([this] { return now; });
    std::shared_ptr<GlobalStatus> globalStatus = std::make_shared<GlobalStatus>();
    std::shared_ptr<AppController> controller;
};

TEST_P(StartupWarningScreensTest, WarningLockAndClockScreensLeadOnThroughTheirButtons)
{
    // The monitor is given 1'700'000'060 while its clock keeps answering 1'700'000'000, so the
    // clock lies 60 behind. The clock warning expected further down rests on this.
    clockMonitor->Init(now + 60);
    controller->Start("1.0");
    Run();
    Settle();
    const auto memory = Screen(AppStateFlashWarning::kScreen);
    EXPECT_TRUE(LayerShown(memory->GetFinalSVGData(), "$[Warning]"));
    EXPECT_FALSE(LayerShown(memory->GetFinalSVGData(), "$[Lock]"));
    ExpectTranslated(memory);
    local_ui::testing::SaveScreenshot(*window, Shot("MemoryScreen-warning"));

    // Less flash: the next update locks.
    freeFlash = 100000;
    // Advancing by the state's own constant keeps the test in step if the interval is changed.
    mainloop->Advance(AppStateFlashWarning::kUpdateInterval);
    Run();
    Settle();
    EXPECT_FALSE(LayerShown(memory->GetFinalSVGData(), "$[Warning]"));
    EXPECT_TRUE(LayerShown(memory->GetFinalSVGData(), "$[Lock]"));
    local_ui::testing::SaveScreenshot(*window, Shot("MemoryScreen-lock"));

    memory->Callback({238, 184});  // "Continue"
    Run();
    Settle();
    EXPECT_TRUE(globalStatus->flashWarning);
    EXPECT_EQ(controller->GetCurrentState()->GetName(), AppStateClockWarning::kName);
    const auto clock = Screen(AppStateClockWarning::kScreen);
    ExpectTranslated(clock);
    local_ui::testing::SaveScreenshot(*window, Shot("ClockWarningScreen"));

    clock->Callback({82, 184});  // "Turn Off"
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
    // Turning off does not acknowledge the warning, so the flag stays clear; the Continue button
    // in the next test sets it.
    EXPECT_FALSE(globalStatus->clockWarning);
}

TEST_P(StartupWarningScreensTest, ContinueOnTheClockWarningGoesOnToTheHead)
{
    freeFlash = 1U << 30;
    clockMonitor->Init(now + 60);
    controller->Start("1.0");
    Run();
    // An assertion rather than an expectation, because the touch below makes sense only if the
    // memory screen was skipped.
    ASSERT_EQ(controller->GetCurrentState()->GetName(), AppStateClockWarning::kName);
    Screen(AppStateClockWarning::kScreen)->Callback({238, 184});
    Run();
    EXPECT_TRUE(globalStatus->clockWarning);
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
}

INSTANTIATE_TEST_SUITE_P(Languages, StartupWarningScreensTest, ::testing::Values("en_US", "de_DE"));

}  // namespace
}  // namespace korvan::core::testing
