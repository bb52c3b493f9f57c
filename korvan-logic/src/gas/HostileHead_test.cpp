// The head link on the real GLib loop against a head gone bad on a pty: the loop
// keeps turning, an unanswered command ends with the watchdog's error, and the
// audit trail gets one row per reason, not one per refused message.
#include <gtest/gtest.h>

#include <json/value.h>

#include <map>

#include "gas/testing/HostileHead.h"
#include "gas/testing/PtyHead.h"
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

class HostileHeadTest : public ::testing::TestWithParam<Misbehaviour> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(pty.IsOpen());
        config["HeadCommunication"]["HeadAnswerTimeoutMilliseconds"] = static_cast<unsigned>(kAnswerTimeout.count());
        auto transceiver = std::make_shared<RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200,
                                                                    1, std::nullopt);
        transceiver->SetTimeout(150);
        settings::configuration::gascontrol::HeadCommunication section(config, "SimpleHeadController",
                                                                        "HeadCommunication");
        commands = std::make_shared<SimpleHeadCommands>(section, mainloop, nullptr, transceiver, audit);
        commands->ErrorOccurred.Connect([this](kesto::ErrorCode c) { errors.push_back(static_cast<int>(c)); });
    }
    void TearDown() override
    {
        commands.reset();
        kesto::testing::RunUntilIdle();
    }

    void Run(std::chrono::milliseconds span)
    {
        kesto::testing::RunUntil([] { return false; }, span);
    }

    std::map<std::string, int> RowsPerReason() const
    {
        std::map<std::string, int> rows;
        for (const auto& entry : audit->Entries()) {
            ++rows[entry.message + " " + entry.parameter];
        }
        return rows;
    }

    std::shared_ptr<kesto::glib::Mainloop> mainloop = std::make_shared<kesto::glib::Mainloop>();
    testing::LoopTurnMeter meter{mainloop};
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    Json::Value config;
    testing::PtyPair pty;
    std::shared_ptr<SimpleHeadCommands> commands;
    std::vector<int> errors;
};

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
    const auto unasked = meter.Longest();

    // A synchronous command waits at most its answer time-out.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(commands->GetState(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswerTimeout + 1s);

    // Polled as a screen polls it, the head holds the loop no more.
    meter.Reset();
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
    const auto polled = meter.Longest();

    // Generous against a busy machine; without the link thread the loop stood
    // still for whole answer time-outs.
    EXPECT_LT(unasked, kAnswerTimeout / 4) << unasked.count() << " us";
    EXPECT_LT(polled, kAnswerTimeout / 4) << polled.count() << " us";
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

}  // namespace
}  // namespace korvan::gas
