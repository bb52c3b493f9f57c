/*
 * Feeds a scripted charger voltage through estimator, controller and manager, and checks the
 * battery figures the manager answers with. The controller is first left uninitialised, then set
 * up, and the charger is stepped once before the values are read.
 */
#include "kesto-power/PowerManager.h"

#include <gtest/gtest.h>

#include "testing/ScriptedCharger.h"

namespace kesto {
namespace {

// Terminal voltage whose steady estimate is percent state of charge.
float VoltsForPercent(float percent)
{
    // For 85 percent this is 6.7 + 0.75 / 0.9 * 1.6, about 8.03 V.
    return 6.7F + (percent / 100.0F - 0.1F) / 0.9F * 1.6F;
}

TEST(PowerManagerBatteryTest, AnswersFromTheBatteryStatus)
{
    struct Case {
        float critical;
        unsigned expected;
    };
    // The threshold becomes a percentage limited to 0 through 60: 0.75 gives 60 and -0.1 gives 0.
    for (const Case& c : {Case{0.75F, 60}, Case{0.42F, 42}, Case{-0.1F, 0}}) {
        auto charger = std::make_shared<testing::ScriptedCharger>();
        charger->adc.vbat = VoltsForPercent(85.0F);
        auto estimator = std::make_shared<ChargeEstimator>();
        auto controller = std::make_shared<BatteryController>(estimator, nullptr);
        PowerManager manager{PowerManager::Config{}};
        manager.Initialize(std::make_shared<PowerContext>(controller, nullptr, nullptr, nullptr,
                                                          PowerContext::VoltageMonitorMap{}, nullptr, nullptr),
                           nullptr);
        EXPECT_FLOAT_EQ(0.0F, manager.GetBatteryData().charge) << "nothing measured yet";

        BatteryController::Config config;
        config.ChargeEstimatorConfig.CriticalBatteryHealthThreshold = c.critical;
        controller->Initialize({}, charger, config, nullptr, nullptr, nullptr, nullptr);
        charger->Step();
        manager.Process();
        EXPECT_FLOAT_EQ(0.85F, manager.GetStateOfCharge());
        EXPECT_EQ(33U, manager.GetSamplingsLeft());  // (59.5 Wh - 10 Wh) / 1.5 Wh
        const BatterySnapshot data = manager.GetBatteryData();
        EXPECT_FLOAT_EQ(85.0F, data.charge);
        EXPECT_EQ(100U, data.batteryHealth);
        EXPECT_EQ(c.expected, data.criticalBatteryHealth);
        // An invalid reading must give the marker -1, not the last good voltage.
        charger->adc.valid = false;
        EXPECT_FLOAT_EQ(-1.0F, manager.GetBatteryVoltage());
    }
}

}  // namespace
}  // namespace kesto
