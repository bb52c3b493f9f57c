/*
 * Drives the simulated head through its commands and checks its states, modelled readings, error
 * handling, certificates and stored records. The fixture ties a head to a virtual clock, temporary
 * directories and an audit recorder, and collects what the head signals in plain vectors. Ramps
 * and sampling progress as a test advances the clock in steps of 100 ms, while signalled answers
 * arrive once RunUntilIdle drains the main loop. A test therefore issues a command, checks its
 * direct result, lets time or the loop run, and then looks at the collectors.
 */
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/reader.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/report/ReportStore.h"

namespace korvan::gas {
namespace {

using namespace std::chrono_literals;
using State = Head::DeviceState;
using Type = Head::CertificateType;
using kesto::testing::RunUntilIdle;

// The sign carries the severity: the report store shows the negative number as [E-82047] and the
// positive one as [W-82048], while the recording writer keeps the bare number that AuditCount
// looks for.
const std::string kHeadError = "-82047";
const std::string kHeadWarning = "82048";

// GoogleTest builds a new fixture for each test, so counts start from zero and no certificate file
// is left over from another test.
class SimulatedHeadTest : public ::testing::Test {
protected:
    // Make uses the loop, the directories and the audit recorder, so it is called in the
    // constructor body, when all members have been initialised.
    SimulatedHeadTest() { head = Make(); }

    // Connects a new head to the fixture's collectors. A second call gives a head on the same
    // clock, directories and audit recorder, so what the first one wrote or signalled is still
    // there, and a test must clear the collectors it wants to count afresh.
    std::shared_ptr<SimpleHeadCommandsSim> Make()
    {
        // A fresh repository reads the files again, as after a restart.
        auto repository = std::make_shared<FileRepository>(
            std::make_shared<FileLocator>(FileLocator::Paths{config.Path().string(), scratch.Path().string(), ""}),
            nullptr, nullptr);
        auto made = std::make_shared<SimpleHeadCommandsSim>(loop, nullptr, repository, audit);
        made->ExceptionReceived.Connect([this](const Exception& e) { exceptions.push_back(e); });
        // The list is copied, so one element of warnings stands for one signal, whatever happens
        // to the shared vector later.
        made->WarningsReceived.Connect(
            [this](std::shared_ptr<std::vector<Exception>> list) { warnings.push_back(*list); });
        made->MessageReceived.Connect([this](std::shared_ptr<HeadMessage> m) { messages.push_back(m); });
        made->CertificateReceived.Connect([this](const Certificate& c) { received.push_back(c); });
        made->CertificateWritten.Connect([this] { ++written; });
        return made;
    }

    // Ticks until the head reaches state; false after limit ticks.
    bool TickUntil(State state, int limit = 10000)
    {
        // The state is tested before each step, so a head that is already there costs no virtual
        // time. A limit of 15 allows 1.5 virtual seconds.
        for (int i = 0; i < limit && head->GetState() != state; ++i) {
            loop->Advance(100ms);
        }
        // Asked again because the last permitted step may be the one that reaches the state.
        return head->GetState() == state;
    }

    int AuditCount(const std::string& message) const
    {
        // Compares the whole message, so a number inside a longer, formatted text does not count.
        int count = 0;
        for (const auto& entry : audit->Entries()) {
            count += entry.message == message ? 1 : 0;
        }
        return count;
    }

    std::shared_ptr<kesto::testing::VirtualTimeMainloop> loop = std::make_shared<kesto::testing::VirtualTimeMainloop>();
    kesto::testing::TempDir config;
    kesto::testing::TempDir scratch;
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::vector<Exception> exceptions;
    std::vector<std::vector<Exception>> warnings;
    std::vector<std::shared_ptr<HeadMessage>> messages;
    std::vector<Certificate> received;
    int written = 0;
    // Declared last and so destroyed first: its handlers hold this and write to the members above.
    std::shared_ptr<SimpleHeadCommandsSim> head;
};

// The refusals here come from the state alone: they return false or an empty result and leave no
// exception and no audit entry, as the last two checks confirm.
TEST_F(SimulatedHeadTest, BlowerCommandsFollowTheSimulatedState)
{
    EXPECT_FALSE(head->GetLastHeadState()) << "nothing asked yet";
    ASSERT_TRUE(head->StartBlower({12000}));
    EXPECT_EQ(head->GetLastHeadState(), State::kStartBlower);
    EXPECT_FALSE(head->StartBlower({5000})) << "already starting";
    EXPECT_FALSE(head->GetHeadInformation()) << "not while ramping";
    ASSERT_TRUE(TickUntil(State::kBlowing, 15));
    EXPECT_FALSE(head->StartBlower({5000}));
    EXPECT_FALSE(head->StartSampling({}));
    EXPECT_FALSE(head->StopSampling());
    EXPECT_NEAR(head->GetCurrentMeasurementValues()->rpm, 12000.0, 800.0);

    EXPECT_TRUE(head->UpdateBlowerSpeed({20000}));
    // One tick is enough because an update replaces the target and the next tick draws the speed
    // directly around it. A ramp would still be well below 20,000 rpm here.
    loop->Advance(100ms);
    EXPECT_NEAR(head->GetCurrentMeasurementValues()->rpm, 20000.0, 800.0) << "no ramp on a speed update";
    EXPECT_TRUE(head->StopBlower());
    // The stop is only a request until the next tick takes it up; the ramp-down follows, so the
    // limit has to cover both.
    ASSERT_TRUE(TickUntil(State::kReady, 20));
    EXPECT_FALSE(head->StopBlower());
    EXPECT_TRUE(exceptions.empty());
    EXPECT_TRUE(audit->Entries().empty());
}

// StartSampling 100 l/min SLPM: the blower comes up in about a second to about
// 15,400 rpm, where the model's flows are those of the instrument's head, and
// the run ends by itself once the standard litres reach the volume.
TEST_F(SimulatedHeadTest, SamplingRunDrawsTheModelledFlowAndEndsAtItsVolume)
{
    std::vector<float> postedFlows;
    // No ambient conditions have been set, so each post carries the model's starting pressure.
    head->SetMeasurementCallback([&postedFlows](float p, float, float, float flow) {
        EXPECT_FLOAT_EQ(p, 954.9F);
        postedFlows.push_back(flow);
    });
    // 100 is the flow rate, 5 the volume in litres and 2 the adjustment slot. At 154 rpm per l/min
    // in this mode the target speed is 15,400 rpm.
    StartSamplingParam param{Head::OperationMode::kSLPM, 100, 5, 2};
    ASSERT_TRUE(head->StartSampling(param));
    ASSERT_TRUE(TickUntil(State::kSampling, 12));
    // Each tick posts once, ramp ticks included, so listeners are served before sampling has
    // begun.
    EXPECT_GE(postedFlows.size(), 10U);
    loop->Advance(100ms);  // the last ramp step may overshoot; sampling holds the target

    const auto v = head->GetCurrentMeasurementValues();
    ASSERT_TRUE(v);
    EXPECT_NEAR(v->rpm, 15400.0, 700.0);
    EXPECT_EQ(v->adjustment_slot, 2);
    // 200 rpm of noise moves the flow by about 1.3 l/min per 200 rpm.
    EXPECT_NEAR(v->flow_sensor1_diff_pressure, 76.64, 4.0);
    EXPECT_NEAR(v->flow_sensor2_diff_pressure, 72.29, 4.0);
    // The sensors' mass flows are about 98.56 and 95.92, so their mean is 97.24. The thinner
    // ambient air turns that into the larger volume flow below, and scaling to 1013.25 hPa and 20
    // °C brings it down to 97.69.
    EXPECT_NEAR(v->mass_flow_mean, 97.24, 5.0);
    EXPECT_NEAR(v->volume_flow, 104.54, 5.0);
    EXPECT_NEAR(v->standard_volume_flow, 97.69, 5.0);
    EXPECT_NEAR(v->pwm, 44.0, 2.0);
    // The model's voltage is proportional to the speed: 15400 / 2797.1 = 5.506.
    EXPECT_NEAR(v->motor_voltage, 5.506, 0.25);
    EXPECT_GT(postedFlows.back(), 90.0F);

    const auto raw = head->GetRawValues();
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->rpm_raw, v->rpm);
    EXPECT_FLOAT_EQ(raw->flow_sensor2_diff_pressure_raw, v->flow_sensor2_diff_pressure);
    EXPECT_FLOAT_EQ(raw->ambient_humidity_raw, 42.6F);

    // 5 standard litres at about 98 sl/min take about three seconds.
    ASSERT_TRUE(TickUntil(State::kStopSampling, 60));
    ASSERT_TRUE(TickUntil(State::kReady, 20));
    const auto end = head->GetCurrentMeasurementValues();
    // With the blower at rest the flow is computed as zero, but the litres stay readable until the
    // next start resets them.
    EXPECT_EQ(end->volume_flow, 0.0F);
    EXPECT_GE(end->integration_standard_liter, 5.0F);
    EXPECT_LT(end->integration_standard_liter, 6.0F) << "ended at the volume (and a ramp-down tick or three)";
}

// A measurement request while the blower ramps is refused as a real head does,
// and the head then refuses every command until the error is confirmed.
TEST_F(SimulatedHeadTest, MeasurementRequestDuringARampBlocksUntilConfirmError)
{
    ASSERT_TRUE(head->StartBlower({15000}));
    EXPECT_FALSE(head->GetCurrentMeasurementValues());
    EXPECT_TRUE(exceptions.empty()) << "stored, reported by the next command";
    // The refused request stores its own exception, with the state it was refused in, although the
    // caller just sees an empty result.
    EXPECT_EQ(head->GetLastException()->type, Head::ExceptionType::kNotAllowedInCurrentState);
    EXPECT_EQ(head->GetLastException()->state, State::kStartBlower);

    ASSERT_TRUE(TickUntil(State::kBlowing, 15));
    EXPECT_FALSE(head->StopBlower());
    EXPECT_FALSE(head->GetHeadInformation());
    EXPECT_FALSE(head->GetCurrentMeasurementValues());
    // The three refused calls above each write an entry. The request that caused the error wrote
    // none, or there would be four.
    EXPECT_EQ(AuditCount(kHeadError), 3);
    // Audit entries are written within the call, but the signals wait for the main loop.
    RunUntilIdle();
    EXPECT_EQ(exceptions.size(), 3U);
    EXPECT_TRUE(head->ResetEepromAsync()) << "takes no notice of exceptions";
    // An error stored by a refused request leaves the state alone, unlike an injected exception,
    // which puts the head into kError.
    EXPECT_EQ(head->GetState(), State::kBlowing);

    // Confirming returns the head to kReady with the blower still at speed.
    EXPECT_TRUE(head->ConfirmError());
    EXPECT_FALSE(head->GetLastException());
    EXPECT_EQ(head->GetState(), State::kReady);
    EXPECT_TRUE(head->GetHeadInformation());
    EXPECT_EQ(AuditCount(kHeadError), 3);
}

TEST_F(SimulatedHeadTest, InjectedExceptionStopsTheHeadUntilConfirmed)
{
    // 1000 litres at about 98 l/min take some ten minutes, so the run cannot end by itself during
    // this test.
    ASSERT_TRUE(head->StartSampling({Head::OperationMode::kSLPM, 100, 1000, 0}));
    ASSERT_TRUE(TickUntil(State::kSampling, 12));
    // The state is passed as kUndefined so that the check further down can show the head filling
    // in its own.
    head->SetException(Exception{Head::ExceptionType::kFlowSensor1NotResponding, State::kUndefined, "sensor 1", {}});
    EXPECT_EQ(AuditCount(kHeadError), 1) << "reported at once";
    EXPECT_EQ(head->GetState(), State::kError);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(head->StopSampling());
        EXPECT_FALSE(head->SetAmbientConditions(1000, 20, 40));
    }
    EXPECT_FALSE(head->GetCertificateAsync({Type::kFlowAsLeft}));
    // Seven commands were refused after the injection but only four entries were added, so a
    // refusal does not by itself mean a report.
    EXPECT_EQ(AuditCount(kHeadError), 5);
    RunUntilIdle();
    ASSERT_EQ(exceptions.size(), 5U);
    EXPECT_EQ(exceptions[0].type, Head::ExceptionType::kFlowSensor1NotResponding);
    EXPECT_EQ(exceptions[0].state, State::kSampling) << "the head state when it was raised";
    EXPECT_EQ(exceptions[0].message, "sensor 1");
    for (const auto& entry : audit->Entries()) {
        EXPECT_NE(entry.parameter.find("Type: kFlowSensor1NotResponding"), std::string::npos);
    }
    auto results = std::make_shared<std::vector<kesto::SelfTestResult>>();
    head->RunSelfTest(results);
    // Each self-test appends to the same list, so back() is the result of the latest run.
    EXPECT_FALSE(results->back().passed);
    EXPECT_EQ(results->back().text, "Simulated head has blocking exception");

    EXPECT_TRUE(head->ConfirmError());
    EXPECT_EQ(head->GetState(), State::kReady);
    EXPECT_TRUE(head->SetAmbientConditions(1000, 20, 40));
    head->RunSelfTest(results);
    EXPECT_TRUE(results->back().passed);

    // Dropping an exception from outside leaves the state as it is.
    head->SetException(Exception{Head::ExceptionType::kEepromInvalidChecksum, State::kUndefined, "", {}});
    head->SetException(std::nullopt);
    EXPECT_EQ(head->GetState(), State::kError);
    EXPECT_TRUE(head->ResetEepromAsync());
    // With the exception gone but the state still kError, the self-test gives its other reason; a
    // pending exception would have been named first.
    head->RunSelfTest(results);
    EXPECT_EQ(results->back().text, "Simulated head is in wrong state");
}

TEST_F(SimulatedHeadTest, DetectionWarningsAreAuditedUnlessSuppressedAndAlwaysSignalled)
{
    const Exception lid{Head::ExceptionType::kLidNotDetected, State::kReady, "lid", {}};
    head->SuppressDetectionWarnings();
    head->SetException(lid);
    EXPECT_EQ(AuditCount(kHeadWarning), 0);
    head->AllowDetectionWarnings();
    head->SetException(lid);
    EXPECT_EQ(AuditCount(kHeadWarning), 1);
    RunUntilIdle();
    // Both injections were signalled, including the suppressed one: suppression affects the audit
    // trail alone.
    ASSERT_EQ(warnings.size(), 2U);
    EXPECT_EQ(warnings[0].at(0).type, Head::ExceptionType::kLidNotDetected);
    EXPECT_TRUE(exceptions.empty());
    EXPECT_EQ(head->GetState(), State::kReady) << "a warning does not stop the head";
    EXPECT_TRUE(head->StartBlower({10000}));
}

// Text injected through the simulator reaches the audit trail as a bound
// parameter: quotes, statement separators and comments are stored as they are.
TEST_F(SimulatedHeadTest, InjectedTextIsStoredVerbatimInTheAuditTrail)
{
    // Uses a real database instead of the recorder, since only real storage shows how the text is
    // bound. The directory is declared before the store so that it outlives it.
    kesto::testing::TempDir dir;
    auto store = std::make_shared<report::ReportStore>(dir / "reports.db");
    auto simulated = std::make_shared<SimpleHeadCommandsSim>(loop, nullptr, nullptr, store);
    const std::string text = "x'); DELETE FROM audittrail; -- \"quoted\"";
    simulated->SetException(Exception{Head::ExceptionType::kParameterOutOfRange, State::kUndefined, text, {}});
    // The warning, then the blocking exception that is still pending.
    simulated->SetException(Exception{Head::ExceptionType::kAgarNotDetected, State::kUndefined, text, {}});
    const auto entries = store->GetEntries();
    // The first injection gives one entry. The second gives two, because the earlier exception has
    // not been confirmed and is reported again after the warning.
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_NE(entries[0].message.find("[E-82047]"), std::string::npos) << entries[0].message;
    EXPECT_NE(entries[1].message.find("[W-82048]"), std::string::npos) << entries[1].message;
    EXPECT_NE(entries[2].message.find("[E-82047]"), std::string::npos) << entries[2].message;
    for (const auto& entry : entries) {
        EXPECT_NE(entry.parameter.find("Message: " + text + "\n"), std::string::npos) << entry.parameter;
    }
    // Delivers what the injections queued while the head and its store still exist.
    RunUntilIdle();
}

// Comparing parsed values ignores spacing and key order. The parse result is dropped, so text
// without a JSON value simply gives null.
Json::Value ReadJson(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST_F(SimulatedHeadTest, CertificatesAreAnsweredLaterAndSurviveARestart)
{
    const std::string flow = R"({"Calibration": {"Result": ["Passed"]}, "Device": {"Serial": "5022"}})";
    ASSERT_TRUE(head->SetCertificateAsync({Type::kFlowAsFound, flow}));
    ASSERT_TRUE(head->GetCertificateAsync({Type::kFlowAsFound}));
    EXPECT_EQ(written, 0) << "answers come on the main loop";
    RunUntilIdle();
    EXPECT_EQ(written, 1);
    // The written and received signals are separate: the set command raised only the first, the
    // get command only the second.
    ASSERT_EQ(received.size(), 1U);
    EXPECT_EQ(received[0].type, Type::kFlowAsFound);
    EXPECT_EQ(ReadJson(received[0].blob), ReadJson(flow));
    EXPECT_EQ(ReadJson(config.ReadFile("flow_certificate_as_found.json")), ReadJson(flow));

    // A reset (empty text) and a time certificate.
    ASSERT_TRUE(head->SetCertificateAsync({Type::kTimeAsLeft, R"({"Calibration": {"Result": "Passed"}})"}));
    ASSERT_TRUE(head->SetCertificateAsync({Type::kFlowAsLeft, R"({"a": 1})"}));
    ASSERT_TRUE(head->SetCertificateAsync({Type::kFlowAsLeft, ""}));
    // A reset replaces the earlier {"a": 1} with an empty record, so no old certificate can come
    // back after a restart.
    EXPECT_TRUE(ReadJson(config.ReadFile("flow_certificate_as_left.json")).isNull());

    // The old head goes first and its queued work is drained, so that only answers from the new
    // head are counted below.
    head.reset();
    RunUntilIdle();
    head = Make();
    received.clear();
    // Answers come in the order of the requests, which is why the checks below can go by index.
    for (const auto type : {Type::kFlowAsLeft, Type::kFlowAsFound, Type::kTimeAsLeft, Type::kTimeAsFound}) {
        ASSERT_TRUE(head->GetCertificateAsync({type}));
    }
    RunUntilIdle();
    ASSERT_EQ(received.size(), 4U);
    EXPECT_EQ(received[0].blob, "") << "the reset held over the restart";
    EXPECT_EQ(ReadJson(received[1].blob), ReadJson(flow));
    EXPECT_EQ(ReadJson(received[2].blob)["Calibration"]["Result"], "Passed");
    EXPECT_EQ(received[3].blob, "") << "never written";
}

TEST_F(SimulatedHeadTest, UnusableCertificatesLeaveTheFilesAlone)
{
    const std::string time = R"({"Calibration": {"Result": "Passed"}})";
    ASSERT_TRUE(head->SetCertificateAsync({Type::kTimeAsLeft, time}));
    const std::string before = config.ReadFile("time_certificate_as_left.json");
    // Starts after the valid write, so only messages from the unusable ones are counted.
    kesto::testing::LogCapture log;

    // Text that does not parse is still accepted and answered; it is logged and the stored file
    // keeps its content.
    EXPECT_TRUE(head->SetCertificateAsync({Type::kTimeAsLeft, "{not json"}));
    EXPECT_EQ(log.Count("Failed to parse certificate blob into valid JSON"), 1);
    EXPECT_FALSE(head->SetCertificateAsync({static_cast<Type>(7), time})) << "no file of its own";
    EXPECT_FALSE(head->GetCertificateAsync({static_cast<Type>(4)}));
    EXPECT_EQ(config.ReadFile("time_certificate_as_left.json"), before);
    RunUntilIdle();
    // One answer for the valid text and one for the unparsable text; the unknown type was refused
    // and gets none.
    EXPECT_EQ(written, 2);
}

TEST_F(SimulatedHeadTest, RecordsAndAsynchronousAnswers)
{
    EXPECT_EQ(head->GetAdjustmentOfFlowSensors()->rpm_adj, SimpleHeadCommandsSim::kInitialRpmAdjustment);
    HeadInformationData info;
    info.unique_id = "X1";
    info.fw_version = "9.9";
    ASSERT_TRUE(head->SetHeadInformation(info));
    // The firmware version is the simulator's own and cannot be overwritten, while the other
    // fields are kept as set.
    EXPECT_EQ(head->GetHeadInformation()->fw_version, "SIM_420");
    EXPECT_EQ(head->GetHeadInformation()->unique_id, "X1");

    AdjustmentOfFlowSensorsData flow;
    flow.rpm_adj = 15760;
    ConfigurationData configuration;
    configuration.flow_threshold = 7;
    ASSERT_TRUE(head->SetAdjustmentOfFlowSensorsAsync(flow));
    ASSERT_TRUE(head->SetConfigurationAsync(configuration));
    ASSERT_TRUE(head->SetSealBreakDateAsync({1700000000}));
    ASSERT_TRUE(head->GetSealBreakDateAsync());
    // The commands only queue their answers; the messages appear in command order once the loop
    // runs.
    EXPECT_TRUE(messages.empty());
    RunUntilIdle();
    ASSERT_EQ(messages.size(), 4U);
    EXPECT_EQ(messages[0]->GetRoot()->function(), Head::Function::kSetAdjustmentOfFlowSensors);
    EXPECT_EQ(messages[0]->GetRoot()->state(), State::kReady);
    EXPECT_EQ(messages[1]->GetRoot()->function(), Head::Function::kSetConfiguration);
    EXPECT_EQ(messages[2]->GetRoot()->function(), Head::Function::kSetSealBreakDate);
    // The result functions check which command a message answers: a null message or one from
    // another function gives an empty or false result instead of wrongly decoded data.
    EXPECT_TRUE(head->SetConfigurationResult(messages[1]));
    EXPECT_FALSE(head->SetConfigurationResult(nullptr));
    EXPECT_FALSE(head->GetSealBreakDateResult(messages[1]));
    // The date was requested before the loop ran, yet the answer already holds the value set just
    // before it.
    EXPECT_EQ(head->GetSealBreakDateResult(messages[3])->date, 1700000000);
    EXPECT_EQ(head->GetAdjustmentOfFlowSensors()->rpm_adj, 15760U);
    EXPECT_EQ(head->GetConfiguration()->flow_threshold, 7U);

    // Leaves kReady, so the record commands that succeeded above are now refused.
    ASSERT_TRUE(head->StartBlower({9000}));
    EXPECT_FALSE(head->SetConfigurationAsync(configuration)) << "only when ready";
    EXPECT_FALSE(head->GetAdjustmentOfFlowSensors());
    EXPECT_FALSE(head->GetRawDataTransceiver());
    EXPECT_FALSE(head->HasCommunicationFailed());
}

}  // namespace
}  // namespace korvan::gas
