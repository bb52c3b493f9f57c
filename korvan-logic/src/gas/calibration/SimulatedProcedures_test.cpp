// Calibration and adjustment end to end against the simulated head and the
// simulated anemometer that follows its blower, as in the desktop configuration.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "gas/testing/SimulatedInstrument.h"
#include "korvan-logic/gas/calibration/AdjustmentProcedure.h"
#include "korvan-logic/gas/calibration/CalibrationProcedure.h"

namespace korvan::gas {
namespace {

using namespace std::chrono_literals;
using kesto::testing::RunUntilIdle;

class SimulatedProceduresTest : public ::testing::Test, protected testing::SimulatedInstrument {
protected:
    template <class Procedure, class Status>
    void Run(Procedure& procedure, const std::shared_ptr<Status>& status,
             const std::shared_ptr<CalibrationPoint>& point, kesto::Duration limit = 30min)
    {
        steps.clear();
        errors.clear();
        done = 0;
        bool ended = false;
        procedure.Start(
            status, 0, point, [this](unsigned index) { steps.push_back(index); },
            [this, &ended](kesto::ErrorCode code) {
                errors.push_back(code);
                ended = true;
            },
            [](const Exception& e) { ADD_FAILURE() << "head exception " << ToString(e); },
            [this, &ended] {
                ++done;
                ended = true;
            });
        for (auto spent = kesto::Duration(0); spent < limit && !ended; spent += 100ms) {
            loop->Advance(100ms);
        }
        RunUntilIdle();
    }

    std::shared_ptr<CalibrationStatus> Calibrate(float flow)
    {
        auto status = std::make_shared<CalibrationStatus>(0, 0.00025F, 0.0005F);
        Run(calibration, status, std::make_shared<CalibrationPoint>("L", flow, 0, 0));
        return status;
    }

    const settings::configuration::SimpleHeadController& section = configurations->GetSimpleHeadController();
    CalibrationProcedure calibration{section, nullptr, controller, anemometer, loop, nullptr, nullptr};
    AdjustmentProcedure adjustment{section, controller, anemometer, loop};
    std::vector<unsigned> steps;
    std::vector<kesto::ErrorCode> errors;
    int done = 0;
};

TEST_F(SimulatedProceduresTest, CalibrationPointsReportTheModelsDeviation)
{
    // 28 l/min SLPM asks for about 4,300 rpm, where the model moves no air.
    auto low = Calibrate(28.3F);
    ASSERT_EQ(done, 1) << (errors.empty() ? 0 : errors[0]);
    EXPECT_EQ(steps, (std::vector<unsigned>{0, 1, 2, 3, 4, 5}));
    EXPECT_NEAR(low->GetOperationFlowDeviationPercent(), -100.0F, 0.01F);
    EXPECT_FALSE(low->IsWithinTolerance());
    EXPECT_EQ(head->GetState(), Head::DeviceState::kReady);

    // At 100 l/min the model's standard flow is about 97.7 sl/min.
    auto high = Calibrate(100.0F);
    ASSERT_EQ(done, 1) << (errors.empty() ? 0 : errors[0]);
    EXPECT_EQ(steps.size(), 6U);
    // The simulated anemometer's noise has a mean of minus one deviation: it
    // reads flow 1 %, pressure 3 % and temperature 0.5 % low. Its 97.7 sl/min
    // (-2.3 %) at the head's own conditions therefore show as about -6 %.
    EXPECT_NEAR(high->GetMeanRefPressure(), 954.9F * 0.97F, 10.0F);
    EXPECT_NEAR(high->GetOperationFlowDeviationPercent(), -6.1F, 0.8F);
    EXPECT_NEAR(high->GetMeanHeadVolumeFlow(), 104.54F, 2.0F);
    EXPECT_FALSE(head->GetLastException());
}

// As the desktop configuration asks: the ideal head draws the point's flow and
// the accurate anemometer reads it, so the point passes the tolerance of a
// few hundredths of a percent, also after the adjustment has moved the head.
TEST_F(SimulatedProceduresTest, AgreeingInstrumentsPassTheCalibrationAroundAnAdjustment)
{
    simulation->SetInstrumentsAgree(true);
    simulation->EnableAnemometerSimulator();
    // The controller's exchange with the fresh simulator completes first.
    loop->Advance(1s);
    RunUntilIdle();
    for (int pass = 0; pass < 2; ++pass) {
        auto point = Calibrate(100.0F);
        ASSERT_EQ(done, 1) << (errors.empty() ? 0 : errors[0]);
        EXPECT_FLOAT_EQ(point->GetOperationFlowDeviationPercent(), 0.0F) << pass;
        EXPECT_TRUE(point->IsWithinTolerance()) << pass;
        if (pass == 0) {
            auto first = std::make_shared<CalibrationPoint>("L", 100.0F, 1, 0);
            first->SetFirstCalibrationPoint();
            Run(adjustment, std::make_shared<AdjustmentStatus>(), first, 60min);
            ASSERT_EQ(done, 1) << (errors.empty() ? 0 : errors[0]);
        }
    }
}

// The leak test's blower on a capped inlet: the sensor model alone shows the
// pressure of free flow (a certain failure against 3 Pa); agreeing instruments
// cap the inlet while the anemometer is off, and no air passes.
TEST_F(SimulatedProceduresTest, ACappedInletShowsNoFlowPressureOnlyWhenTheInstrumentsAgree)
{
    for (const bool agree : {false, true}) {
        simulation->SetInstrumentsAgree(agree);
        simulation->DisableAnemometerSimulator();
        ASSERT_EQ(controller->StartBlower(8000), kesto::kNoError);
        loop->Advance(5s);
        RunUntilIdle();
        const auto values = controller->GetCurrentMeasurementValues();
        ASSERT_TRUE(values);
        const float pressure = (values->flow_sensor1_diff_pressure + values->flow_sensor2_diff_pressure) * 0.5F;
        if (agree) {
            EXPECT_EQ(pressure, 0.0F);
        } else {
            EXPECT_GT(pressure, 10.0F);
        }
        controller->StopBlower();
        loop->Advance(5s);
        RunUntilIdle();
    }
}

TEST_F(SimulatedProceduresTest, CalibrationWithoutAnemometerStopsBeforeAnyStep)
{
    simulation->DisableAnemometerSimulator();
    Calibrate(28.3F);
    EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{kCalibrationAborted}));
    EXPECT_TRUE(steps.empty());
}

// The first point regulates the blower until the anemometer shows the SLPM
// target and writes that speed into the head. With a true reference the model
// would get there at about 15,760 rpm; the simulated anemometer reads pressure
// 3 % and flow 1 % low, which asks for about 110 l/min and 16,080 rpm.
TEST_F(SimulatedProceduresTest, AdjustmentConvergesOnTheModelAndWritesTheHead)
{
    ASSERT_TRUE(head->SetCertificateAsync({Head::CertificateType::kFlowAsLeft, R"({"Old": true})"}));
    RunUntilIdle();
    auto first = std::make_shared<CalibrationPoint>("L", 100.0F, 1, 0);
    first->SetFirstCalibrationPoint();
    auto status = std::make_shared<AdjustmentStatus>();
    Run(adjustment, status, first, 60min);
    ASSERT_EQ(done, 1) << (errors.empty() ? 0 : errors[0]);
    EXPECT_EQ(steps, (std::vector<unsigned>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_NEAR(status->GetAdjustedRpm(), 16080, 150);

    const auto record = head->GetAdjustmentOfFlowSensors();
    ASSERT_TRUE(record);
    EXPECT_EQ(static_cast<std::int32_t>(record->rpm_adj), status->GetAdjustedRpm());
    EXPECT_EQ(record->lid_adj, "L");
    EXPECT_EQ(record->reference_info.rfind("HWVERSION ", 0), 0U);
    EXPECT_NEAR(record->reference_volume_flow_adj, status->GetTargetFlowRate(), 1.0F);
    // Offsets: the anemometer's low readings against the head's own values.
    const auto ambient = head->GetAdjustmentOfAmbientSensor();
    ASSERT_TRUE(ambient);
    EXPECT_NEAR(ambient->p_offset, -954.9F * 0.03F, 12.0F);
    EXPECT_NEAR(ambient->t_offset, -22.5F * 0.005F, 0.1F);
    std::vector<Certificate> read;
    head->CertificateReceived.Connect([&read](const Certificate& c) { read.push_back(c); });
    ASSERT_TRUE(head->GetCertificateAsync({Head::CertificateType::kFlowAsLeft}));
    RunUntilIdle();
    ASSERT_EQ(read.size(), 1U);
    EXPECT_EQ(read[0].blob, "") << "the first point empties the As-Left certificate";

    // A later point starts from the written speed.
    Run(adjustment, std::make_shared<AdjustmentStatus>(), std::make_shared<CalibrationPoint>("L", 100.0F, 1, 0), 60min);
    EXPECT_EQ(done, 1) << (errors.empty() ? 0 : errors[0]);
    EXPECT_EQ(steps.size(), 6U);
}

TEST_F(SimulatedProceduresTest, AdjustmentWithoutAStoredSpeedFailsAtOnce)
{
    ASSERT_TRUE(head->SetAdjustmentOfFlowSensorsAsync(AdjustmentOfFlowSensorsData{}));
    RunUntilIdle();
    Run(adjustment, std::make_shared<AdjustmentStatus>(), std::make_shared<CalibrationPoint>("L", 100.0F, 1, 0));
    EXPECT_EQ(errors, (std::vector<kesto::ErrorCode>{kCalibrationAborted}));
    EXPECT_EQ(steps, (std::vector<unsigned>{0, 1, 2})) << "refused as the speed is read, before the blower starts";
    EXPECT_EQ(head->GetState(), Head::DeviceState::kReady);
}

}  // namespace
}  // namespace korvan::gas
