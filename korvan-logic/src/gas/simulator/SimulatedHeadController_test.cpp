// The head controller of the desktop configuration, driving the simulated head.
#include <gtest/gtest.h>
#include <json/reader.h>

#include "gas/testing/SimulatedInstrument.h"
#include "korvan-logic/gas/calibration/FlowCertificateData.h"

namespace korvan::gas {
namespace {

using Job = SimpleHeadControllerAsyncJob;
using kesto::testing::RunUntilIdle;

// The instrument is a base class so that tests reach controller, head, jobs and config directly.
// An entry in jobs pairs the success of a finished job with its kind.
class SimulatedHeadControllerTest : public ::testing::Test, protected testing::SimulatedInstrument {};

TEST_F(SimulatedHeadControllerTest, IdentifiesAsTheSimulatedFirmware)
{
    // Answers at once with 0 for success; the data is then fetched separately.
    EXPECT_EQ(controller->DownloadHeadInformationData(), 0);
    const auto info = controller->GetHeadInformationData();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fw_version, "SIM_420");
    EXPECT_EQ(info->unique_id, "SIM1243");
    EXPECT_LT(info->hw_version, 16U);
}

TEST_F(SimulatedHeadControllerTest, FlowCertificateWrittenThroughTheControllerSurvivesARestart)
{
    Json::Value document;
    document["Device"]["SerialNumber"] = "5022";
    document["Calibration"]["Result"].append("Passed");
    controller->SetCertificateAsync(FlowCertificateData(document), Head::CertificateType::kFlowAsFound);
    // The Async calls report their end through the loop, so jobs is looked at after it has run
    // idle.
    RunUntilIdle();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0], std::make_pair(true, Job::SetCertificate));

    Json::Value inFile;
    ASSERT_TRUE(Json::Reader().parse(config.ReadFile("flow_certificate_as_found.json"), inFile));
    EXPECT_EQ(inFile["Device"]["SerialNumber"], "5022");

    // The restart drops what the controller holds in memory, so the certificate read below must
    // come from storage.
    Stop();
    Start();
    // Leaves just the jobs of the restarted controller to be counted.
    jobs.clear();
    EXPECT_FALSE(controller->GetFlowCertificateAsFound()) << "nothing read yet";
    controller->InitCertificateDataAsync();
    RunUntilIdle();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_EQ(jobs[0], std::make_pair(true, Job::InitCertificateData));
    const auto read = controller->GetFlowCertificateAsFound();
    ASSERT_TRUE(read);
    EXPECT_EQ((*read)["Device"]["SerialNumber"], "5022");
    EXPECT_EQ((*read)["Calibration"]["Result"][0], "Passed");
    // Only the as-found certificate was written, so the as-left one stays empty.
    EXPECT_FALSE(controller->GetFlowCertificateAsLeft());
}

// An injected head fault ends a controller job and is audited as a head error.
TEST_F(SimulatedHeadControllerTest, InjectedFaultRefusesJobsUntilConfirmed)
{
    head->SetException(Exception{Head::ExceptionType::kFlowSensor1NotResponding, Head::DeviceState::kUndefined,
                                 "injected", {}});
    controller->InitCertificateDataAsync();
    RunUntilIdle();
    // The number of entries is left open here; what counts is that the last one failed.
    ASSERT_FALSE(jobs.empty());
    EXPECT_FALSE(jobs.back().first);
    EXPECT_EQ(controller->GetHeadErrorCode(), static_cast<kesto::ErrorCode>(-82047));
    // Confirming resets the error code to 0, after which the same job succeeds.
    EXPECT_TRUE(controller->ConfirmHeadError());
    EXPECT_EQ(controller->GetHeadErrorCode(), 0);
    jobs.clear();
    controller->InitCertificateDataAsync();
    RunUntilIdle();
    ASSERT_EQ(jobs.size(), 1U);
    EXPECT_TRUE(jobs[0].first);
}

}  // namespace
}  // namespace korvan::gas
