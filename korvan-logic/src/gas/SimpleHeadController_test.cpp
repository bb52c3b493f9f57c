// The head controller against a scripted head on a pty, with the real settings
// repository and the application controller of the state machine tests.
#include "korvan-logic/gas/SimpleHeadController.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ctime>
#include <mutex>

#include <sodium.h>

#include "core/CoreTestSupport.h"
#include "gas/testing/ScriptedHead.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/HeldStarts.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/report/ReportStore.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::gas {
namespace {

using Function = Head::Function;
using Job = SimpleHeadControllerAsyncJob;
using testing::AnswerSpec;
using testing::BuildAnswer;
using namespace std::chrono_literals;

// Lets a test switch the sampling state. It begins as false, so StartSampling is refused until the
// test sets it.
class SamplingPowerManager : public core::testing::FakePowerManager {
public:
    bool IsSampling() override { return sampling; }
    bool sampling = false;
};

// Local time of the tests: fixed, so month arithmetic and texts do not follow the machine.
class PinnedZone {
public:
    // Remembers the old TZ and sets the fixed one. The C library takes up the new zone for certain
    // only after tzset. The environment belongs to the whole process, so the old value has to be
    // put back.
    PinnedZone()
    {
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        ::setenv("TZ", "Europe/Zurich", 1);
        ::tzset();
    }
    // An unset TZ is removed again rather than set to an empty text, which the library would treat
    // as a zone setting of its own.
    ~PinnedZone()
    {
        if (old_) {
            ::setenv("TZ", old_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Empty if TZ was not set when the object was made.
    std::optional<std::string> old_;
};

// Midnight of a calendar day in the pinned zone, so a PinnedZone must be alive. struct tm counts
// years from 1900 and months from 0: 1 February 2025 becomes 125, 1 and 1.
kesto::DateTime Local(int year, int month, int day)
{
    std::tm parts{};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    // A negative value lets mktime work out whether summer time applies, so dates in June and in
    // February both come out at local midnight.
    parts.tm_isdst = -1;
    return static_cast<kesto::DateTime>(std::mktime(&parts));
}

// Builds a flow certificate with three slots whose values stand in parallel arrays: slot 3 has
// "Lid3" and a target flow of 150. Result is an array here, whereas a time certificate holds it as
// a plain text.
std::string FlowCertificate(kesto::DateTime date, const std::string& result = "Passed")
{
    Json::Value json;
    json["Calibration"]["CalibrationDate"] = Json::Int64(date);
    json["Calibration"]["Result"].append(result);
    for (const int slot : {1, 2, 3}) {
        json["Measurements"]["Slot"].append(slot);
        json["Measurements"]["LidType"].append("Lid" + std::to_string(slot));
        json["Measurements"]["TargetFlow"].append(50.0 * slot);
    }
    json["Measurements"]["OperationMode"] = "NLPM";
    return json.toStyledString();
}

std::string TimeCertificate(kesto::DateTime date, const std::string& result = "Passed")
{
    Json::Value json;
    json["Calibration"]["CalibrationDate"] = Json::Int64(date);
    json["Calibration"]["Result"] = result;
    return json.toStyledString();
}

// Joins a real controller and its commands to a scripted head. A test first fills stored,
// sealDate, state and, if needed, writer, then calls Start, asks for a job and waits for its
// completion. The head answers by Answer on its own thread, so data that both sides touch while it
// runs belongs under mutex.
class HeadControllerTest : public core::testing::CoreTest {
protected:
    HeadControllerTest()
    {
        auto file = [] { return std::make_shared<kesto::JsonFile>(nullptr); };
        settings = std::make_shared<Settings>(mainloop, file(), file(), file(), file(), audit, nullptr);
        configFile = file();
        configurations = std::make_shared<settings::Configurations>(configFile);
        components->SetAppController(controller);
        power->state = SimpleHeadPowerStateId::Ready;
    }

    // The users go before what they use: controller, commands, then the head. Left to the implicit
    // order, the mutex and the stored certificates, declared after the head, would be destroyed
    // while its callback could still reach them.
    ~HeadControllerTest() override
    {
        headController.reset();
        commands.reset();
        head.reset();
        Run();
    }

    // The head answers from its store of certificates and seal date, and with
    // success in state `state` to everything else.
    void Start()
    {
        head = std::make_unique<testing::ScriptedHead>(pty.Master(), [this](const Head::Message& r) { return Answer(r); });
        auto transceiver = std::make_shared<RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200,
                                                                    1, std::nullopt);
        transceiver->SetTimeout(2000);
        // A busy test machine may take its time to pass the head's acknowledgement on.
        Json::Value link;
        link["HeadCommunication"]["HeadAcknowledgeTimeoutMilliseconds"] = 2000;
        // A test that needs a store on disk sets writer before Start. Otherwise the rows go to
        // audit, where Count looks for them.
        const std::shared_ptr<report::IAudittrailWriter> trail =
            writer ? writer : std::static_pointer_cast<report::IAudittrailWriter>(audit);
        commands = std::make_shared<SimpleHeadCommands>(
            settings::configuration::gascontrol::HeadCommunication(link, "SimpleHeadController", "HeadCommunication"),
            mainloop, power, transceiver, trail);
        headController = std::make_shared<SimpleHeadController>(mainloop, trail, powerManager, configurations,
                                                                 settings->GetSettingsRepository());
        headController->Initialize(commands, components->GetDeviceKeys(), power);
        headController->SetErrorCallback(sigc::mem_fun(*controller, &core::AppController::OnError));
        // The job is kept as its number. The tests below compare with 1 for reading the
        // certificates, 2 for sealing, 3 for unsealing and 4 for a certificate write.
        headController->AsyncJobCompleted.Connect(
            [this](bool ok, Job job) { completions.emplace_back(ok, static_cast<int>(job)); });
        ASSERT_TRUE(commands->GetState().has_value());  // the head has answered once
    }

    // Holds the mutex for the whole answer, the call of onWrite included. An onWrite that locked
    // it again would block the head's thread for good, as std::mutex is not recursive.
    std::vector<std::string> Answer(const Head::Message& request)
    {
        std::lock_guard<std::mutex> lock(mutex);
        AnswerSpec spec(request.function(), state);
        const Function writes[] = {Function::kSetCertificate,           Function::kSetSealBreakDate,
                                   Function::kSetAdjustmentOfAmbientSensor, Function::kSetAdjustmentOfFlowSensors,
                                   Function::kSetConfiguration,         Function::kResetEeprom};
        // Comes before the switch, so onWrite sees the moment at which the head has received the
        // write but neither stored nor answered it.
        if (onWrite && std::find(std::begin(writes), std::end(writes), request.function()) != std::end(writes)) {
            onWrite();
        }
        switch (request.function()) {
        case Function::kGetCertificate: {
            const auto type = request.data_as_CertificateData()->type();
            // An absent type is inserted as an empty text, so the head answers with an empty
            // certificate instead of an error. The lambda below holds its own copy of the text.
            const std::string text = stored[static_cast<int>(type)];
            spec.data = [type, text](flatbuffers::FlatBufferBuilder& b) {
                return std::make_pair(Head::Data::CertificateData,
                                      Head::CreateCertificateDataDirect(b, type, text.c_str(), 0, true).Union());
            };
            break;
        }
        case Function::kSetCertificate:
            // The refusal leaves stored unchanged, so a later read still gives the old
            // certificate.
            if (refuseWrites) {
                spec.result = Head::Result::kError;
                spec.data = testing::ExceptionData(Head::ExceptionType::kParameterOutOfRange, "refused");
            } else {
                stored[static_cast<int>(request.data_as_CertificateData()->type())] =
                    request.data_as_CertificateData()->data() ? request.data_as_CertificateData()->data()->str() : "";
            }
            break;
        case Function::kGetSealBreakDate: {
            const auto date = sealDate;
            spec.data = [date](flatbuffers::FlatBufferBuilder& b) {
                return std::make_pair(Head::Data::SealBreakDateData, Head::CreateSealBreakDateData(b, date).Union());
            };
            break;
        }
        case Function::kStartBlower:
            if (refuseBlower) {
                spec.result = Head::Result::kError;
                spec.data = testing::ExceptionData(Head::ExceptionType::kParameterOutOfRange, "refused");
            }
            break;
        case Function::kSetSealBreakDate:
            sealDate = request.data_as_SealBreakDateData()->date();
            break;
        case Function::kGetCurrentMeasurementValues:
            // The same values serve two tests: 40 standard litres give a remaining time in kSLPM,
            // and the volume flow of 0 gives kRPML no flow to estimate from.
            spec.data = [](flatbuffers::FlatBufferBuilder& b) {
                Head::GetCurrentMeasurementValuesReturnBuilder values(b);
                values.add_integration_standard_liter(40.0F);
                values.add_volume_flow(0.0F);
                return std::make_pair(Head::Data::GetCurrentMeasurementValuesReturn, values.Finish().Union());
            };
            break;
        default:
            break;
        }
        return {BuildAnswer(spec)};
    }

    // Counts all completions since the list was last cleared, refused jobs included. Tests
    // therefore clear it before the act they wait for, or name the total they expect.
    bool WaitForCompletion(std::size_t count = 1)
    {
        return kesto::testing::RunUntil([&] { return completions.size() >= count; }, 10s);
    }

    // Compares whole messages, so a code written to the trail is looked for by its number as text,
    // as with "-74779".
    int Count(const std::string& message) const
    {
        int count = 0;
        for (const auto& e : audit->Entries()) {
            count += e.message == message ? 1 : 0;
        }
        return count;
    }

    // Declared first, so the zone is pinned before the members below are made and given back after
    // they are gone.
    PinnedZone zone;
    std::shared_ptr<SamplingPowerManager> powerManager = std::make_shared<SamplingPowerManager>();
    std::shared_ptr<core::testing::FakeHeadPower> power = std::make_shared<core::testing::FakeHeadPower>();
    std::shared_ptr<Settings> settings;
    std::shared_ptr<kesto::JsonFile> configFile;
    std::shared_ptr<settings::Configurations> configurations;
    testing::PtyPair pty;
    std::unique_ptr<testing::ScriptedHead> head;
    std::shared_ptr<SimpleHeadCommands> commands;
    std::shared_ptr<SimpleHeadController> headController;
    std::vector<std::pair<bool, int>> completions;

    // Guards what Answer reads and changes on the head's thread.
    std::mutex mutex;
    // Sent along with every answer, whatever the function asked for.
    Head::DeviceState state = Head::DeviceState::kReady;
    std::map<int, std::string> stored;
    std::int64_t sealDate = 0;
    // Affects certificate writes alone; the seal date, the adjustments, the configuration and the
    // EEPROM reset still succeed.
    bool refuseWrites = false;
    bool refuseBlower = false;
    // Called on the head's thread as each write (each part of a certificate)
    // reaches it.
    std::function<void()> onWrite;
    // The trail the controller writes into (none: the recording one).
    std::shared_ptr<report::IAudittrailWriter> writer;
};

// Covers the start's refusal by the power state, its parameters, the remaining time, and the
// choice between starting the blower and changing its speed.
TEST_F(HeadControllerTest, SamplingNeedsThePowerManagerInItsSamplingState)
{
    Start();
    const auto sent = head->Requests().size();
    EXPECT_FALSE(headController->StartSampling(100, CalibrationPoint("Lid", 100.9F, 0, 1)));
    EXPECT_EQ(Count("-74779"), 1);
    // The power state is tested before anything is sent, so the head sees no request at all.
    EXPECT_EQ(head->Requests().size(), sent);
    Run();
    EXPECT_EQ(controller->GetCurrentDomainName(), "Error");
    EXPECT_EQ(controller->GetErrorCode(), -74779);

    powerManager->sampling = true;
    EXPECT_TRUE(headController->StartSampling(100, CalibrationPoint("Lid", 100.9F, 0, 1)));
    EXPECT_EQ(Count("Blower started"), 1);
    // Has to outlive start, which points into its bytes.
    const std::string request = head->Requests().back();
    const auto* start = Head::GetMessage(request.data())->data_as_StartSamplingParam();
    // The point's 100.9 arrives cut to 100.
    EXPECT_EQ(start->flow_rate(), 100);
    EXPECT_EQ(start->target_volume(), 100);

    // 40 of 100 litres sampled at 100 l/min: 36 s to go.
    auto countDown = std::make_shared<kesto::CountDown>();
    EXPECT_EQ(static_cast<int>(headController->GetProgress(countDown)), 0);
    // The count-down was not started, so total is the remaining time alone. The 36 s also show
    // that the 40 litres were taken from the standard volume.
    EXPECT_NEAR(std::chrono::duration<double>(countDown->total).count(), 36.0, 0.01);

    state = Head::DeviceState::kBlowing;
    // This poll makes kBlowing the last known head state, on which StartBlower then bases its
    // choice.
    EXPECT_TRUE(commands->GetState().has_value());
    EXPECT_EQ(static_cast<int>(headController->StartBlower(9000)), 0);
    ASSERT_FALSE(audit->Entries().empty());
    EXPECT_EQ(audit->Entries().back().message, "Changed Blower speed");
    EXPECT_EQ(audit->Entries().back().parameter, "9000");
    EXPECT_EQ(head->Functions().back(), Function::kUpdateBlowerSpeed);

    // Stopped, then started again before the next poll: the head's last answer still
    // says blowing, but a stopped blower is started, not sped up.
    EXPECT_EQ(static_cast<int>(headController->StopBlower()), 0);
    EXPECT_EQ(static_cast<int>(headController->StartBlower(9000)), 0);
    EXPECT_EQ(head->Functions().back(), Function::kStartBlower);
    EXPECT_EQ(static_cast<int>(headController->StartBlower(8000)), 0);
    EXPECT_EQ(head->Functions().back(), Function::kUpdateBlowerSpeed) << "running again: sped up";
}

// Asked for while starts are held (a request's work), the blower's row comes
// first and the head hears nothing until the hold lets the start go; dropped,
// it never does.
TEST_F(HeadControllerTest, AHeldBlowerStartWritesItsRowFirstAndSendsOnlyOnceReleased)
{
    Start();
    const auto sent = head->Functions().size();
    {
        // While this object lives, a start is only queued: the call returns 0 and its row is
        // there, but no command goes out.
        kesto::HeldStarts held;
        EXPECT_EQ(static_cast<int>(headController->StartBlower(9000)), 0);
        EXPECT_EQ(Count("Blower started"), 1);
        held.Drop();
    }
    EXPECT_EQ(head->Functions().size(), sent) << "dropped: never sent";
    {
        kesto::HeldStarts held;
        EXPECT_EQ(static_cast<int>(headController->StartBlower(9000)), 0);
        EXPECT_EQ(head->Functions().size(), sent) << "held";
        // An empty result means that no held start was refused.
        EXPECT_EQ(held.Release(), std::nullopt);
    }
    ASSERT_EQ(head->Functions().size(), sent + 1);
    EXPECT_EQ(head->Functions().back(), Function::kStartBlower);

    // A head that refuses the start once it is let go: the hold's refusal,
    // and a row of its own after the start's.
    EXPECT_EQ(static_cast<int>(headController->StopBlower()), 0);
    // Set before the hold, yet StartBlower still returns 0 below, because the head is asked only
    // at the release.
    refuseBlower = true;
    {
        kesto::HeldStarts held;
        EXPECT_EQ(static_cast<int>(headController->StartBlower(9000)), 0);
        // The text is the failure message that StartBlower handed to SendRecorded.
        EXPECT_EQ(held.Release(), std::optional<std::string>("Failed to start blower"));
    }
    EXPECT_EQ(Count("Failed to start blower"), 1);
}

TEST_F(HeadControllerTest, ProgressWithoutFlowLeavesTheCountDown)
{
    configFile->GetJson()["SimpleHeadController"]["OperationMode"] = 3;  // RPML: the measured flow, 0 here
    // Rebuilt from the changed JSON before Start hands it to the controller.
    configurations = std::make_shared<settings::Configurations>(configFile);
    Start();
    auto countDown = std::make_shared<kesto::CountDown>();
    countDown->total = 42s;
    // The code for a failed head communication, returned before total is assigned; the 42 s are
    // there to show that.
    EXPECT_EQ(static_cast<int>(headController->GetProgress(countDown)), -82923);
    EXPECT_EQ(countDown->total, kesto::Duration(42s));
}

TEST_F(HeadControllerTest, InitCertificateDataReadsAllCertificatesAndTheSealDate)
{
    const auto now = Local(2025, 2, 1);
    // The keys are the certificate types: 0 and 1 for flow as left and as found, 2 and 3 for time.
    // The second text cannot be parsed, which leaves that certificate empty but does not fail the
    // job.
    stored = {{0, FlowCertificate(now)}, {1, "not json"}, {2, TimeCertificate(now)}, {3, TimeCertificate(now)}};
    sealDate = Local(2024, 3, 1);
    Start();
    headController->InitCertificateDataAsync();
    // A second job while the first runs is refused and sends nothing. The first
    // job's own requests may still be going out, so count them by kind at the end.
    headController->SealDeviceAsync();
    headController->InitCertificateDataAsync();
    // Two refusals and the end of the first job make three completions.
    ASSERT_TRUE(WaitForCompletion(3));
    Run();
    const auto functions = head->Functions();
    const auto sentOf = [&](Function f) { return std::count(functions.begin(), functions.end(), f); };
    EXPECT_EQ(sentOf(Function::kGetCertificate), 4);
    EXPECT_EQ(sentOf(Function::kGetSealBreakDate), 1);
    EXPECT_EQ(sentOf(Function::kSetSealBreakDate), 0);
    // The refusals come first, as they are emitted within the calls, while the job that was
    // running needs five answers before it ends.
    EXPECT_EQ(completions, (std::vector<std::pair<bool, int>>{{false, 2}, {false, 1}, {true, 1}}));
    EXPECT_TRUE(headController->GetFlowCertificateAsLeft().has_value());
    EXPECT_FALSE(headController->GetFlowCertificateAsFound().has_value());
    EXPECT_TRUE(headController->GetTimeCertificateAsLeft().has_value());
    EXPECT_TRUE(headController->GetTimeCertificateAsFound().has_value());
    EXPECT_EQ(headController->GetSealBreakDate(), sealDate);
    EXPECT_FALSE(headController->IsAsyncJobRunning());

    // Seal break 1 March 2024, 12 validity months, asked on 1 February 2025.
    headController->SetClock([now] { return now; });
    const auto period = headController->GetRemainingSealBreakTime();
    ASSERT_TRUE(period.has_value());
    EXPECT_EQ(period->GetStart(), now);
    // Twelve months after the break on 1 March 2024.
    EXPECT_EQ(period->GetEnd(), Local(2025, 3, 1));
}

// Unseals with a limit of 6 months, once after it and once within it, and checks the date in the
// head, the cached date and the warning.
TEST_F(HeadControllerTest, UnsealAfterTheDelayDatesTheBreakAtTheDelaysEnd)
{
    settings->GetSettingsRepository()->GetSettings().SetValue<int>("MaxSealBreakDelayMonths", 6);
    const auto now = Local(2025, 6, 15);
    struct Case {
        int monthsBack;
        kesto::DateTime expected;
        int warnings;
    };
    // 15 October 2024, so the limit ends on 15 April 2025 and the break is dated then. In the
    // second case 3 months have passed, which is below 6: the break is dated now and no warning is
    // written.
    const auto calibration8 = kesto::AddMonths(now, -8);
    for (const auto& c : std::vector<Case>{{8, kesto::AddMonths(calibration8, 6), 1}, {3, now, 0}}) {
        SCOPED_TRACE(c.monthsBack);
        stored = {{0, FlowCertificate(kesto::AddMonths(now, -c.monthsBack))}};
        sealDate = 0;
        completions.clear();
        audit->Clear();
        Start();
        headController->SetClock([now] { return now; });
        // Reads the certificate into the cache first; without a calibration date the unsealing
        // would count from 1970.
        headController->InitCertificateDataAsync();
        ASSERT_TRUE(WaitForCompletion());
        completions.clear();
        // Works without force because the head's date of 0 leaves the device sealed.
        headController->UnsealDeviceAsync(false);
        ASSERT_TRUE(WaitForCompletion());
        EXPECT_EQ(completions.back(), std::make_pair(true, 3));
        EXPECT_EQ(sealDate, c.expected);
        EXPECT_EQ(headController->GetSealBreakDate(), c.expected);
        EXPECT_EQ(Count("Seal was broken after maximum seal break delay time"), c.warnings);
        if (c.warnings > 0) {
            // The warning is the last row, since it follows the send and a confirmed unsealing
            // adds none.
            EXPECT_EQ(audit->Entries().back().parameter, kesto::DateTimeToLocalString(c.expected));
        }
        // Taken down in the destructor's order before the next case starts a new head on the same
        // pty.
        headController.reset();
        commands.reset();
        head.reset();
        Run();
    }
}

TEST_F(HeadControllerTest, CalibrationPointsFollowTheEnabledSlots)
{
    auto* slots = settings->GetSettingsRepository()->FindSetting<SettingsSchema::CalibrationSlotList>(
        "SamplingCalibrationSlots");
    ASSERT_NE(slots, nullptr);
    // Slots 1 and 3 are enabled, slot 2 is not, although the certificate holds values for all
    // three.
    slots->GetElement(1).SetValue({1, true});
    slots->GetElement(3).SetValue({3, true});
    stored = {{0, FlowCertificate(Local(2025, 1, 1))}};
    Start();
    headController->InitCertificateDataAsync();
    ASSERT_TRUE(WaitForCompletion());
    const auto points = headController->GetCalibrationPoints();
    ASSERT_EQ(points.size(), 2U);
    EXPECT_EQ(points[0]->GetAdjustmentSlot(), 1);
    EXPECT_EQ(points[0]->GetLidType(), "Lid1");
    EXPECT_EQ(points[1]->GetAdjustmentSlot(), 3);
    // The certificate's target flow for slot 3, 50 * 3.
    EXPECT_EQ(points[1]->GetFlowRate(), 150.0F);
    // The number for the certificate's "NLPM".
    EXPECT_EQ(points[1]->GetOperationMode(), 2);
}

TEST_F(HeadControllerTest, LastCalibrationFailed)
{
    const auto left = Local(2025, 1, 1);
    struct Case {
        const char* name;
        std::map<int, std::string> certificates;
        bool failed;
    };
    // A failed as-found result counts only if it is newer than the as-left one; the cases lie one
    // day, 86400 s, before and after it. Missing as-found certificates do no harm, but a missing
    // as-left one counts as a failed calibration.
    const std::vector<Case> cases{
        {"all passed", {{0, FlowCertificate(left)}, {1, FlowCertificate(left)}, {2, TimeCertificate(left)},
                        {3, TimeCertificate(left)}}, false},
        {"older as-found failed", {{0, FlowCertificate(left)}, {1, FlowCertificate(left - 86400, "Failed")},
                                   {2, TimeCertificate(left)}}, false},
        {"newer as-found failed", {{0, FlowCertificate(left)}, {1, FlowCertificate(left + 86400, "Failed")},
                                   {2, TimeCertificate(left)}}, true},
        {"no time as left", {{0, FlowCertificate(left)}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        stored = c.certificates;
        completions.clear();
        Start();
        headController->InitCertificateDataAsync();
        ASSERT_TRUE(WaitForCompletion());
        EXPECT_EQ(headController->HasLastCalibrationFailed(), c.failed);
        headController.reset();
        commands.reset();
        head.reset();
        Run();
    }
    // Comes from the case without a time certificate as left.
    EXPECT_TRUE(log.Contains("Not all certificate as left available"));
}

// The cached certificate may change only with the head's consent: it stays after a refusal and is
// replaced after a confirmed write.
TEST_F(HeadControllerTest, RefusedCertificateWriteKeepsTheCachedOne)
{
    stored = {{0, FlowCertificate(Local(2025, 1, 1))}};
    Start();
    headController->InitCertificateDataAsync();
    ASSERT_TRUE(WaitForCompletion());
    const auto before = headController->GetFlowCertificateAsLeft();
    completions.clear();
    refuseWrites = true;
    // The refusal is answered with an error state too, as the scripted head sends state with each
    // answer.
    state = Head::DeviceState::kError;
    const auto replacement = FlowCertificateData::FromJsonString(FlowCertificate(Local(2025, 5, 5)));
    headController->SetCertificateAsync(*replacement, Head::CertificateType::kFlowAsLeft);
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_EQ(completions.back(), std::make_pair(false, 4));
    EXPECT_EQ(headController->GetFlowCertificateAsLeft(), before);

    // Accepted: the cache follows once the head confirmed.
    refuseWrites = false;
    state = Head::DeviceState::kReady;
    // The refusal left the head in an error, which is confirmed before the next write is tried.
    ASSERT_TRUE(commands->ConfirmError());
    completions.clear();
    headController->SetCertificateAsync(*replacement, Head::CertificateType::kFlowAsLeft);
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_EQ(completions.back(), std::make_pair(true, 4));
    EXPECT_EQ(headController->GetFlowCertificateAsLeft(), replacement->GetJson());
}

// Signs a certificate with a fresh key pair, checks the stored text against the public key, then
// alters one signed value and expects the signer's name to be gone.
TEST_F(HeadControllerTest, SigningAddsTheDeviceSignatureAndAChangedCertificateReadsUnsigned)
{
    kesto::Binary publicKey(crypto_sign_PUBLICKEYBYTES);
    kesto::Binary privateKey(crypto_sign_SECRETKEYBYTES);
    // libsodium takes the public key first, whereas DeviceKeys below takes the private one first.
    crypto_sign_keypair(publicKey.data(), privateKey.data());
    core::AppComponents::Members members;
    members.mainloop = mainloop;
    members.audittrailWriter = audit;
    members.powerManager = powerManager;
    members.deviceKeys = std::make_shared<settings::DeviceKeys>(privateKey, publicKey);
    // Replaced before Start, because that hands the device keys of components to the controller.
    components = std::make_shared<core::AppComponents>(std::move(members));
    components->SetAppController(controller);
    stored = {{0, FlowCertificate(Local(2025, 1, 1))}};
    Start();
    headController->InitCertificateDataAsync();
    ASSERT_TRUE(WaitForCompletion());
    completions.clear();
    headController->SignCertificateAsync(Head::CertificateType::kFlowAsLeft, {"Ann", "Lee"});
    ASSERT_TRUE(WaitForCompletion());
    std::string text;
    {
        // The head's thread writes stored, so the test reads it under the lock.
        std::lock_guard<std::mutex> lock(mutex);
        text = stored[0];
    }
    const auto read = FlowCertificateData::FromJsonString(text, {publicKey});
    ASSERT_TRUE(read);
    EXPECT_EQ(read->GetString("Calibration", "UserName"), "Ann Lee");
    EXPECT_TRUE(read->GetJson()["Calibration"].isMember("DeviceSignature"));

    auto changed = read->GetJson();
    // Changes 50 to 51 and leaves the signature as it was, so the two no longer match.
    changed["Measurements"]["TargetFlow"][0] = 51.0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stored[0] = changed.toStyledString();
    }
    completions.clear();
    headController->InitCertificateDataAsync();
    ASSERT_TRUE(WaitForCompletion());
    const auto cached = headController->GetFlowCertificateAsLeft();
    ASSERT_TRUE(cached);
    // The certificate is still read into the cache, but its user name comes back empty.
    EXPECT_EQ((*cached)["Calibration"]["UserName"].asString(), "");
}

// A signed certificate stands in the head only with its row: killed while the
// head takes the write, the next start finds "Certificate signed" and a row
// saying the write was not confirmed, in the signer's trail; once the head
// confirmed it, nothing is left to tell. A write the head refuses is told
// after the row at once.
TEST_F(HeadControllerTest, ASignedCertificateKilledWhileTheHeadTakesItIsToldAtTheNextStart)
{
    kesto::testing::TempDir dir;
    const auto store = std::make_shared<report::ReportStore>(dir / "audit.db");
    // Set before Start, so that the controller finds an IReportStore behind its writer and keeps
    // its marks on disk.
    writer = store;
    const std::filesystem::path killed = dir.Path() / "killed";
    std::filesystem::create_directories(killed);
    std::atomic<bool> copied{false};
    onWrite = [&] {
        // Lets only the first write take the copy. The flag is atomic because it is set on the
        // head's thread and read by the test.
        if (copied.exchange(true)) {
            return;
        }
        // Recent rows may still be in the write-ahead log, so the database alone could lack them.
        // Errors are ignored because a file may not exist, such as the mark when no write is under
        // way.
        for (const char* name : {"audit.db", "audit.db-wal", "certificate-signing-in-progress.json"}) {
            std::error_code ignored;
            std::filesystem::copy_file(dir.Path() / name, killed / name, ignored);
        }
    };
    // Plays the next start on a copied directory: opens the store, lets it record what was
    // interrupted, and returns the messages in their order.
    const auto told = [](const std::filesystem::path& copy) {
        report::ReportStore next((copy / "audit.db").string());
        EXPECT_TRUE(next.RecordInterruptedProcedure());
        std::vector<std::string> messages;
        for (const auto& entry : next.GetEntries()) {
            messages.push_back(entry.message);
        }
        return messages;
    };
    stored = {{0, FlowCertificate(Local(2025, 1, 1))}};
    Start();
    headController->InitCertificateDataAsync();
    ASSERT_TRUE(WaitForCompletion());
    completions.clear();
    headController->SignCertificateAsync(Head::CertificateType::kFlowAsLeft, {"Ann", "Lee"});
    ASSERT_TRUE(WaitForCompletion());
    ASSERT_EQ(completions.back(), std::make_pair(true, static_cast<int>(Job::SetCertificate)));
    ASSERT_TRUE(copied);
    // The completion's deliveries (the rows an act writes on it) first.
    Run();
    const auto atTheWrite = told(killed);
    const auto signedRow = std::find(atTheWrite.begin(), atTheWrite.end(), "Certificate signed");
    ASSERT_NE(signedRow, atTheWrite.end());
    // The search begins at the signed row, so this also proves that the unconfirmed row comes
    // after it.
    EXPECT_NE(std::find(signedRow, atTheWrite.end(), "Certificate signing not confirmed"), atTheWrite.end());

    // Confirmed by the head: a start now tells nothing of it.
    const std::filesystem::path later = dir.Path() / "later";
    std::filesystem::create_directories(later);
    for (const char* name : {"audit.db", "audit.db-wal", "certificate-signing-in-progress.json"}) {
        std::error_code ignored;
        std::filesystem::copy_file(dir.Path() / name, later / name, ignored);
    }
    const auto afterIt = told(later);
    EXPECT_EQ(std::count(afterIt.begin(), afterIt.end(), "Certificate signing not confirmed"), 0);

    // Refused by the head: told after the row, at once.
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Gives the as-found type something to sign; the read that follows brings it into the
        // cache.
        stored[1] = FlowCertificate(Local(2025, 2, 2));
    }
    completions.clear();
    headController->InitCertificateDataAsync();
    ASSERT_TRUE(WaitForCompletion());
    completions.clear();
    refuseWrites = true;
    headController->SignCertificateAsync(Head::CertificateType::kFlowAsFound, {"Ann", "Lee"});
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_FALSE(completions.back().first);
    Run();
    std::vector<std::string> rows;
    for (const auto& entry : store->GetEntries()) {
        rows.push_back(entry.message);
    }
    ASSERT_GE(rows.size(), 2U);
    // Written by EndJob once the refusal has come in, so it stands after the row of the signing.
    EXPECT_EQ(rows.back(), "Failed to sign flow certificate");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "certificate-signing-in-progress.json"));
    std::lock_guard<std::mutex> lock(mutex);
    // The function refers to locals of this test. It is removed under the lock, when the head's
    // thread cannot be inside it.
    onWrite = nullptr;
}

// Every other write into the head a user's act makes stands only with its
// record too: killed while the head takes it, the next start tells it as not
// confirmed, in the act's trail; once the head answered and the rows the act
// writes on it were delivered, nothing is left to tell.
TEST_F(HeadControllerTest, EachHeadWriteKilledWhileTheHeadTakesItIsToldAtTheNextStart)
{
    const auto flow = FlowCertificateData::FromJsonString(FlowCertificate(Local(2025, 5, 5)));
    const auto time = TimeCertificateData::FromJsonString(TimeCertificate(Local(2025, 5, 5)));
    ASSERT_TRUE(flow && time);
    struct Case {
        const char* name;
        std::function<void(SimpleHeadController&)> write;
        const char* told;
    };
    // One entry for each way to write. The three certificate entries share a text because they all
    // run as Job::SetCertificate, and the seal break uses force so that it does not depend on the
    // seal's state.
    const std::vector<Case> cases = {
        {"flow certificate",
         [&](SimpleHeadController& h) { h.SetCertificateAsync(*flow, Head::CertificateType::kFlowAsFound); },
         "Certificate write not confirmed"},
        {"time certificate",
         [&](SimpleHeadController& h) { h.SetCertificateAsync(*time, Head::CertificateType::kTimeAsLeft); },
         "Certificate write not confirmed"},
        {"certificate reset",
         [](SimpleHeadController& h) { h.ResetCertificateAsync(Head::CertificateType::kFlowAsFound); },
         "Certificate write not confirmed"},
        {"seal", [](SimpleHeadController& h) { h.SealDeviceAsync(); }, "Instrument sealing not confirmed"},
        {"seal break", [](SimpleHeadController& h) { h.UnsealDeviceAsync(true); },
         "Instrument unsealing not confirmed"},
        {"ambient sensors' adjustment",
         [](SimpleHeadController& h) { h.SetAdjustmentOfAmbientSensorAsync(AdjustmentOfAmbientSensorData{}); },
         "Adjustment of ambient sensors not confirmed"},
        {"flow sensors' adjustment",
         [](SimpleHeadController& h) { h.SetAdjustmentOfFlowSensorsAsync(AdjustmentOfFlowSensorsData{}); },
         "Adjustment of flow sensors not confirmed"},
        {"configuration", [](SimpleHeadController& h) { h.SetConfigurationAsync(ConfigurationData{}); },
         "Head configuration not confirmed"},
        {"EEPROM reset", [](SimpleHeadController& h) { h.ResetEepromAsync(); }, "EEPROM reset not confirmed"},
    };
    const char* files[] = {"audit.db", "audit.db-wal", "certificate-signing-in-progress.json"};
    const auto copyTo = [&files](const std::filesystem::path& from, const std::filesystem::path& to) {
        std::filesystem::create_directories(to);
        for (const char* name : files) {
            std::error_code ignored;
            std::filesystem::copy_file(from / name, to / name, ignored);
        }
    };
    // How often the next start from a copy of the files tells message.
    const auto told = [](const std::filesystem::path& copy, const std::string& message) {
        report::ReportStore next((copy / "audit.db").string());
        EXPECT_TRUE(next.RecordInterruptedProcedure());
        int count = 0;
        for (const auto& entry : next.GetEntries()) {
            count += entry.message == message ? 1 : 0;
        }
        return count;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory and store of its own for each case, so that the counts below can come from
        // no other write.
        kesto::testing::TempDir dir;
        writer = std::make_shared<report::ReportStore>(dir / "audit.db");
        std::atomic<bool> copied{false};
        onWrite = [&] {
            // Copies at the first write only, when the mark is on disk and the head has not
            // answered yet.
            if (!copied.exchange(true)) {
                copyTo(dir.Path(), dir.Path() / "killed");
            }
        };
        Start();
        completions.clear();
        c.write(*headController);
        ASSERT_TRUE(WaitForCompletion());
        EXPECT_TRUE(completions.back().first);
        ASSERT_TRUE(copied);
        EXPECT_EQ(told(dir.Path() / "killed", c.told), 1);
        // The mark goes when the completion is delivered, so the second copy is taken only after
        // this.
        Run();
        copyTo(dir.Path(), dir.Path() / "later");
        EXPECT_EQ(told(dir.Path() / "later", c.told), 0);
        onWrite = nullptr;
        headController.reset();
        commands.reset();
        head.reset();
        // Releases the fixture's hold on the store before this round's directory is removed.
        writer.reset();
        Run();
    }
}

}  // namespace
}  // namespace korvan::gas

namespace korvan::gas {
namespace {

// Two writes in a row, the first answered and its rows delivered, the second
// cut off while the head takes it: the next start tells the second alone, in
// its own words, with its own start. A write the head answers with an error
// leaves nothing to tell, and a row says it failed.
TEST_F(HeadControllerTest, OnlyTheWriteCutOffIsToldAndARefusedWriteLeavesNothing)
{
    kesto::testing::TempDir dir;
    writer = std::make_shared<report::ReportStore>(dir / "audit.db");
    // The file in which the store keeps the start of a procedure under way; the checks below
    // follow its presence and its text.
    const std::filesystem::path mark = dir / "certificate-signing-in-progress.json";
    Start();
    completions.clear();
    headController->SealDeviceAsync();
    ASSERT_TRUE(WaitForCompletion());
    ASSERT_TRUE(completions.back().first);
    Run();
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the confirmed seal leaves no mark";

    std::string atTheWrite;
    onWrite = [&] {
        // Keeps the mark as it was at the first write. If there is no file, "(none)" is stored,
        // which the checks below then show as their failure text.
        if (atTheWrite.empty()) {
            atTheWrite = kesto::ReadFileToString(mark.string()).value_or("(none)");
        }
    };
    completions.clear();
    headController->ResetEepromAsync();
    ASSERT_TRUE(WaitForCompletion());
    onWrite = nullptr;
    EXPECT_NE(atTheWrite.find("EEPROM reset not confirmed"), std::string::npos) << atTheWrite;
    // The seal's wording must be gone, or the next start would tell a write that the head had
    // confirmed.
    EXPECT_EQ(atTheWrite.find("sealing"), std::string::npos) << atTheWrite;

    // Refused by the head: the mark goes, a row tells the failure.
    const auto flow = FlowCertificateData::FromJsonString(FlowCertificate(Local(2025, 5, 5)));
    ASSERT_TRUE(flow);
    // The certificate is used here because the scripted head refuses no other of these writes.
    refuseWrites = true;
    completions.clear();
    headController->SetCertificateAsync(*flow, Head::CertificateType::kFlowAsFound);
    ASSERT_TRUE(WaitForCompletion());
    EXPECT_FALSE(completions.back().first);
    // Without this delivery the mark would still be there, as a refusal is also just noted as
    // answered until then.
    Run();
    refuseWrites = false;
    EXPECT_FALSE(std::filesystem::exists(mark));
    const auto store = std::dynamic_pointer_cast<report::ReportStore>(writer);
    std::string rows;
    for (const auto& entry : store->GetEntries()) {
        rows += entry.message + "\n";
    }
    EXPECT_NE(rows.find("Error occurred in head"), std::string::npos) << rows;
}

// A mark the medium tore (or anything unreadable in its place) is not lost at
// the next start: a row tells it and it is set aside, so that the next write
// under way does not write over it.
TEST_F(HeadControllerTest, ATornMarkIsToldAndKeptAtTheNextStart)
{
    kesto::testing::LogCapture quiet;
    kesto::testing::TempDir dir;
    const std::string mark = dir / "certificate-signing-in-progress.json";
    // Cut off in the middle of a key, so it cannot be parsed as JSON.
    const std::string torn = R"({"Started": 1765900000000, "UserType": 2, "FirstName": "Ann", "Mess)";
    ASSERT_TRUE(kesto::ReplaceFileDurably(mark, torn));
    {
        // The inner scope closes this store before the next one opens the same database.
        report::ReportStore next(dir / "audit.db");
        next.RecordInterruptedProcedure();
        const auto entries = next.GetEntries();
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().message, "Unreadable procedure left under way");
        EXPECT_EQ(entries.back().parameter, "Kept as certificate-signing-in-progress.json.damaged: a procedure or a "
                                            "write into the head may have been cut off");
    }
    EXPECT_FALSE(std::filesystem::exists(mark));
    // The damaged text is moved aside byte for byte, so what it still tells can be read later.
    EXPECT_EQ(kesto::ReadFileToString(mark + ".damaged").value_or(""), torn);

    // The next write keeps its own mark; the torn one stays aside.
    writer = std::make_shared<report::ReportStore>(dir / "audit.db");
    Start();
    completions.clear();
    // A full write makes and removes a mark under the usual name, which must leave the damaged
    // copy alone.
    headController->ResetEepromAsync();
    ASSERT_TRUE(WaitForCompletion());
    Run();
    EXPECT_EQ(kesto::ReadFileToString(mark + ".damaged").value_or(""), torn);
}

}  // namespace
}  // namespace korvan::gas
