// The head link on the real GLib loop against a head gone bad on a pty: the loop
// keeps turning, an unanswered command ends with the watchdog's error, the first
// command after the loss costs no more than any other turn, and the audit trail
// gets one row per reason, not one per refused message.
#include <gtest/gtest.h>

#include <json/value.h>

#include <map>
#include <optional>
#include <thread>

#include "gas/testing/HostileHead.h"
#include "gas/testing/PtyHead.h"
#include "gas/testing/ScriptedHead.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"

namespace korvan::gas {
namespace {

using namespace std::chrono_literals;
using testing::Misbehaviour;

constexpr auto kAnswerTimeout = 2000ms;

class HeadLinkLoopTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }
    void TearDown() override
    {
        commands.reset();
        kesto::testing::RunUntilIdle();
    }

    // Without an acknowledgement time-out the default holds.
    void Open(std::optional<unsigned> acknowledgeMilliseconds = std::nullopt, unsigned silenceMilliseconds = 150)
    {
        commands.reset();
        ASSERT_TRUE(pty.IsOpen());
        config["HeadCommunication"]["HeadAnswerTimeoutMilliseconds"] = static_cast<unsigned>(kAnswerTimeout.count());
        if (acknowledgeMilliseconds) {
            config["HeadCommunication"]["HeadAcknowledgeTimeoutMilliseconds"] = *acknowledgeMilliseconds;
        }
        auto transceiver = std::make_shared<RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200,
                                                                    1, std::nullopt);
        transceiver->SetTimeout(silenceMilliseconds);
        settings::configuration::gascontrol::HeadCommunication section(config, "SimpleHeadController",
                                                                        "HeadCommunication");
        commands = std::make_shared<SimpleHeadCommands>(section, mainloop, nullptr, transceiver, audit);
        commands->ErrorOccurred.Connect([this](kesto::ErrorCode c) { errors.push_back(static_cast<int>(c)); });
    }

    void Run(std::chrono::milliseconds span)
    {
        kesto::testing::RunUntil([] { return false; }, span);
    }

    // Runs one state query as a task of the loop, so that the meter counts it.
    std::optional<Head::DeviceState> GetStateOnTheLoop()
    {
        std::optional<std::optional<Head::DeviceState>> state;
        auto once = mainloop->CreateIdleTask([this, &state] {
            state = commands->GetState();
            return false;
        });
        EXPECT_TRUE(kesto::testing::RunUntil([&state] { return state.has_value(); }, 5 * kAnswerTimeout));
        Run(100ms);  // the meter sees the turn once the loop comes round again
        return state.value_or(std::nullopt);
    }

    std::map<std::string, int> RowsPerReason() const
    {
        std::map<std::string, int> rows;
        for (const auto& entry : audit->Entries()) {
            ++rows[entry.message + " " + entry.parameter];
        }
        return rows;
    }

    static std::vector<std::string> Ready(const Head::Message& request)
    {
        return {testing::BuildAnswer(testing::AnswerSpec(request.function()))};
    }

    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    testing::LoopTurnMeter meter{mainloop};
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    Json::Value config;
    testing::PtyPair pty;
    std::shared_ptr<SimpleHeadCommands> commands;
    std::vector<int> errors;
};

class HostileHeadTest : public HeadLinkLoopTest, public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(HostileHeadTest, TheLoopKeepsTurningTheWatchdogReportsAndEachReasonIsAuditedOnce)
{
    SCOPED_TRACE(testing::NameOf(GetParam()));
    testing::HostileHead head(pty.Master(), GetParam());
    // Unasked, the misbehaviour is read off the loop; an asynchronous command ends
    // with the watchdog's error.
    Run(kAnswerTimeout / 2);
    ASSERT_TRUE(commands->GetSealBreakDateAsync());
    ASSERT_TRUE(kesto::testing::RunUntil([this] { return !errors.empty(); }, 5 * kAnswerTimeout));
    Run(kAnswerTimeout / 2);
    EXPECT_EQ(errors, std::vector<int>{SimpleHeadCommands::kHeadTimeoutCode});

    // The first synchronous command after the loss, and a screen polling the state
    // after it, run on the loop like everything else and are measured with it.
    EXPECT_EQ(GetStateOnTheLoop(), std::nullopt);
    int polls = 0;
    auto poll = mainloop->CreateTimerTask(
        [this, &polls] {
            ++polls;
            commands->GetState();
            return true;
        },
        100ms);
    // Counted, not timed: a busy machine may turn the loop fewer times a second.
    EXPECT_TRUE(kesto::testing::RunUntil([&polls] { return polls >= 4; }, 20 * kAnswerTimeout));
    poll.reset();
    const auto longest = meter.Longest();

    // Without the link thread the loop stood still for whole answer time-outs,
    // and the first command after the loss for one answer time-out: a turn that
    // waited for an answer takes the time-out or more. A busy machine stretches
    // a plain turn far less (716 ms at a load of 38 on 8 cores).
    EXPECT_LT(longest, kAnswerTimeout) << longest.count() << " us";
    EXPECT_GE(polls, 4);
    for (const auto& [reason, rows] : RowsPerReason()) {
        EXPECT_EQ(rows, 1) << reason;
    }
    EXPECT_TRUE(commands->HasCommunicationFailed());
}

INSTANTIATE_TEST_SUITE_P(Misbehaviours, HostileHeadTest,
                         ::testing::Values(Misbehaviour::kStrayBytes, Misbehaviour::kRepeatedSegments,
                                           Misbehaviour::kBadHeaders, Misbehaviour::kStrayAcks,
                                           Misbehaviour::kSilence, Misbehaviour::kFramedGarbage));

// A head that answered a moment ago and is gone now: the first command finds out
// within the acknowledgement time-out, not the answer time-out, the next ones are
// not sent, and the head is taken back as soon as it answers a probe.
TEST_F(HeadLinkLoopTest, AHeadLostSinceItsLastAnswerCostsTheFirstCommandOnlyItsAcknowledgement)
{
    // A slow line: left to itself, the data link would give up only after seconds.
    // The acknowledgement time-out is one a busy machine meets, and still far
    // below the answer time-out the first command used to cost.
    Open(250, 1000);
    auto head = std::make_unique<testing::ScriptedHead>(pty.Master(), &Ready);
    ASSERT_EQ(commands->GetState(), Head::DeviceState::kReady);
    head.reset();
    meter.Reset();
    EXPECT_EQ(GetStateOnTheLoop(), std::nullopt);
    // Waiting for the answer, the first command held the loop for the answer
    // time-out; the acknowledgement's wait and a busy machine take far less.
    EXPECT_LT(meter.Longest(), kAnswerTimeout) << meter.Longest().count() << " us";
    EXPECT_EQ(commands->GetState(), std::nullopt) << "sent again before the head answered";

    pty.DropUnheard();
    head = std::make_unique<testing::ScriptedHead>(pty.Master(), &Ready);
    // Polled as a screen polls it: each refused command starts a probe when none runs.
    EXPECT_TRUE(kesto::testing::RunUntil(
        [this] { return commands->GetState() == Head::DeviceState::kReady; }, 10 * kAnswerTimeout));
}

// A head that acknowledges at once and answers well after the acknowledgement
// time-out (but within the line's silence time-out) is still waited for.
TEST_F(HeadLinkLoopTest, AnAcknowledgedCommandWaitsForItsLateAnswer)
{
    Open(300, 2000);
    testing::ScriptedHead head(pty.Master(), [](const Head::Message& request) {
        std::this_thread::sleep_for(800ms);
        return Ready(request);
    });
    EXPECT_EQ(commands->GetState(), Head::DeviceState::kReady);
}

}  // namespace
}  // namespace korvan::gas
