#include <gmock/gmock.h>

#include "../../CoreTestSupport.h"
#include "../../mixins/MixinUiFixture.h"
#include "head_generated.h"
#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/core/states/ErrorStates/AppStateError.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"

namespace korvan::core::testing {
namespace {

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

class ErrorStateTest : public MixinUiFixture {
protected:
    void SetUp() override
    {
        MixinUiFixture::SetUp();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        members.audittrailWriter = audit;
        members.powerManager = powerManager;
        components = std::make_shared<AppComponents>(std::move(members));
        controller = std::make_shared<AppController>(components, nullptr, nullptr);
    }
    void TearDown() override
    {
        controller.reset();
        kesto::testing::RunUntilIdle();
        MixinUiFixture::TearDown();
    }
    static void Run() { kesto::testing::RunUntilIdle(); }
    std::shared_ptr<local_ui::SvgScreenHandler> ErrorScreen() { return repository->GetScreen("ErrorScreen"); }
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
    ASSERT_EQ(audit->Entries().size(), 1U);

    // Later errors, a head error and the power button change nothing.
    controller->OnError(static_cast<kesto::ErrorCode>(-1));
    controller->OnHeadError(gas::Exception{Head::ExceptionType::kAgarNotDetected, {}, "agar", std::nullopt});
    controller->OnPowerButtonPressed();
    Run();
    EXPECT_EQ(controller->GetErrorCode(), code);
    EXPECT_EQ(Value("number"), "[E-93755]");
    EXPECT_EQ(audit->Entries().size(), 1U);

    ErrorScreen()->Callback({238, 210});
    Run();
    // The start-up runs again; with nothing to warn about it reaches the head checks.
    EXPECT_EQ(controller->GetCurrentDomainName(), "SimpleHeadInitialization");
}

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

    ErrorScreen()->Callback({82, 210});
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "PowerOff");
}

}  // namespace
}  // namespace korvan::core::testing
