// The command set against a scripted head on a pty; asynchronous answers and the
// watchdog run on the real GLib loop with virtual timers.
#include "korvan-logic/gas/SimpleHeadCommands.h"

#include <poll.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <json/value.h>

#include <map>

#include "gas/testing/ScriptedHead.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/RawDataTransceivers.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"

namespace korvan::gas {
namespace {

using Function = Head::Function;
using testing::AnswerSpec;
using testing::BuildAnswer;
using namespace std::chrono_literals;

// Fixture that joins the code under test to a scripted head through a pseudo terminal: the head
// works on the master side, the transceiver opens the slave side. Start connects the signals to
// the vectors below, so a test issues a command, lets the loop run with Wait and then compares the
// vectors, the audit rows, the log and the requests the head has seen.
class CommandsTest : public ::testing::Test {
protected:
    using Script = testing::ScriptedHead::Script;

    // The head answers every request with success in state Ready, unless the
    // script has its own answer for that function.
    void Start(std::map<Function, std::function<std::vector<std::string>(const Head::Message&)>> answers = {})
    {
        head = std::make_unique<testing::ScriptedHead>(
            pty.Master(), [answers = std::move(answers)](const Head::Message& request) {
                // A script may also return an empty list. That still counts as its own answer, so
                // the head stays silent instead of falling back to the default success below.
                const auto found = answers.find(request.function());
                if (found != answers.end()) {
                    return found->second(request);
                }
                return std::vector<std::string>{BuildAnswer(AnswerSpec(request.function()))};
            });
        const auto transceiver = std::make_shared<RawUARTDataTransceiver>(
            pty.SlavePath(), kesto::UartBaudrate::Baud115200, 1, std::nullopt);
        transceiver->SetTimeout(2000);
        // A busy test machine may take its time to pass the head's acknowledgement on.
        config["HeadCommunication"]["HeadAcknowledgeTimeoutMilliseconds"] = acknowledgeTimeout;
        // The section works on the fixture's own config and fills in values that are absent, which
        // is why the acknowledge timeout is set first and why tests can read the defaults from
        // config afterwards.
        settings::configuration::gascontrol::HeadCommunication section(config, "SimpleHeadController",
                                                                        "HeadCommunication");
        commands = std::make_shared<SimpleHeadCommands>(section, mainloop, nullptr, transceiver, audit);
        // These handlers write to fixture members and run from the loop, so a test has to Wait for
        // an entry even when the command itself has already returned.
        commands->ExceptionReceived.Connect([this](const Exception& e) { exceptions.push_back(e); });
        commands->ErrorOccurred.Connect([this](kesto::ErrorCode c) { errors.push_back(static_cast<int>(c)); });
        // Keeps just the function of each announced message, which is enough to tell whether an
        // answer was passed on here or was consumed by the command that waited for it.
        commands->MessageReceived.Connect(
            [this](std::shared_ptr<HeadMessage> m) { received.push_back(m->GetRoot()->function()); });
    }

    void TearDown() override
    {
        // The commands go before the head, so the user of the line is gone before its far end. The
        // loop then runs what is still queued while the fixture's members exist. Calling this
        // twice is harmless, since resetting an empty pointer does nothing; the ConfirmError test
        // relies on that.
        commands.reset();
        head.reset();
        kesto::testing::RunUntilIdle();
    }

    // Turns the loop until the predicate holds, for at most ten seconds. It does not move the
    // virtual clock: timers on mainloop need Advance.
    template <class P>
    bool Wait(P predicate)
    {
        return kesto::testing::RunUntil(predicate, 10s);
    }

    // Compares the whole message, which is the error number as text such as "-82018". The details
    // of a row are in its parameter and are not looked at here.
    int AuditCount(const std::string& message) const
    {
        int count = 0;
        for (const auto& entry : audit->Entries()) {
            count += entry.message == message ? 1 : 0;
        }
        return count;
    }

    // Start copies this into config, so a test that wants another value must assign it before
    // calling Start.
    int acknowledgeTimeout = 2000;
    kesto::testing::LogCapture log;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    // Shared with the commands, so the rows stay readable whatever happens to them. Rows
    // accumulate over a test unless it calls Clear.
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    Json::Value config;
    // Declared before head and commands, so that it is destroyed after them: both use its two
    // ends.
    testing::PtyPair pty;
    std::unique_ptr<testing::ScriptedHead> head;
    std::shared_ptr<SimpleHeadCommands> commands;
    std::vector<Exception> exceptions;
    std::vector<int> errors;
    std::vector<Function> received;
};

// Start sets nothing but the acknowledge timeout, so the 8 attempts and the 4000 ms answer timeout
// found in config were put there while the section and the commands were built.
TEST_F(CommandsTest, StateAndDefaultsWrittenBack)
{
    Start();
    EXPECT_EQ(commands->GetState(), Head::DeviceState::kReady);
    EXPECT_EQ(commands->GetLastHeadState(), Head::DeviceState::kReady);
    EXPECT_TRUE(log.Contains("Received from head: 2"));
    EXPECT_EQ(config["HeadCommunication"]["MaxSendAttempts"].asUInt(), 8U);
    EXPECT_EQ(config["HeadCommunication"]["HeadAnswerTimeoutMilliseconds"].asUInt(), 4000U);
    EXPECT_EQ(commands->GetWatchdogPeriod(), 400U);
}

// Sends the same warning with each answer: the log gets a line each time, the audit trail a row
// for the first one alone.
TEST_F(CommandsTest, NewWarningsAreAuditedOnce)
{
    Start({{Function::kStartSampling, [](const Head::Message&) {
                AnswerSpec spec{Function::kStartSampling, Head::DeviceState::kSampling};
                spec.warnings = {{Head::ExceptionType::kLidNotDetected, "lid open"}};
                return std::vector<std::string>{BuildAnswer(spec)};
            }}});
    const StartSamplingParam param{Head::OperationMode::kSLPM, 100, 1000, 1};
    EXPECT_TRUE(commands->StartSampling(param));
    EXPECT_TRUE(commands->StartSampling(param));
    EXPECT_EQ(AuditCount("-82018"), 1);
    EXPECT_EQ(log.Count("Warning from the Head: "), 2);
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].category, report::IAudittrailWriter::kCategoryWarning);
    EXPECT_EQ(audit->Entries()[0].parameter,
              "Exception:\nFunction: kStartSampling\nHead State: kSampling\nType: kLidNotDetected\nMessage: lid open\n");

    // Clearing forgets that the warning was already audited, so the next one would be due for a
    // row again. Without this call the unchanged count below would prove nothing about the
    // suppression.
    commands->ClearRegisteredWarnings();
    commands->SuppressDetectionWarnings();
    EXPECT_TRUE(commands->StartSampling(param));
    EXPECT_EQ(AuditCount("-82018"), 1);
}

// Three ways to fail are kept apart: an answer that carries an exception, an answer with an error
// result but no exception, and bytes that cannot be read as a message. Values out of range form a
// fourth, which never reaches the head.
TEST_F(CommandsTest, ExceptionsErrorsAndRefusedValues)
{
    Start({{Function::kStopBlower,
            [](const Head::Message&) {
                AnswerSpec spec{Function::kStopBlower, Head::DeviceState::kError};
                spec.data = testing::ExceptionData(Head::ExceptionType::kBlowerOverHeat, "too hot");
                return std::vector<std::string>{BuildAnswer(spec)};
            }},
           {Function::kStartBlower,
            [](const Head::Message&) {
                return std::vector<std::string>{BuildAnswer({Function::kStartBlower, Head::DeviceState::kReady,
                                                             Head::Result::kError})};
            }},
           {Function::kGetRawValues, [](const Head::Message&) {
                // The length is passed because the literal contains zero bytes, at which a plain
                // conversion from a C string would stop. It is 4 leading bytes plus 21 characters
                // of text, 25 in all.
                return std::vector<std::string>{std::string("\x20\x00\x00\x00garbage-not-a-message", 25)};
            }}});

    EXPECT_FALSE(commands->StopBlower());
    // StopBlower has returned by now, but the signal is delivered through the loop and has to be
    // waited for.
    ASSERT_TRUE(Wait([this] { return !exceptions.empty(); }));
    EXPECT_EQ(exceptions[0].type, Head::ExceptionType::kBlowerOverHeat);
    EXPECT_EQ(AuditCount("-82047"), 1);
    EXPECT_NE(audit->Entries().back().parameter.find("Message: too hot\n"), std::string::npos);
    ASSERT_TRUE(commands->GetLastException().has_value());

    // The head answered, but refused: not a success.
    EXPECT_FALSE(commands->StartBlower({8000}));
    // The count is taken after the last command that was really sent. An unchanged count
    // afterwards shows that the refusals happen before anything goes on the line. 65536 is the
    // smallest value that no longer fits an unsigned 16-bit number, 70000 is well beyond it.
    const auto sent = head->Requests().size();
    EXPECT_FALSE(commands->StartBlower({70000}));
    EXPECT_FALSE(commands->UpdateBlowerSpeed({65536}));
    EXPECT_FALSE(commands->StartSampling({Head::OperationMode::kSLPM, 70000, 10, 0}));
    EXPECT_EQ(head->Requests().size(), sent);

    // Bytes that are no message count as a failed receive.
    audit->Clear();
    EXPECT_EQ(commands->GetRawValues(), std::nullopt);
    EXPECT_TRUE(commands->HasCommunicationFailed());
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].parameter, "ill formatted data");
}

// Writes a certificate of 2500 bytes and reads it back. At 1024 bytes a chunk that makes offsets
// 0, 1024 and 2048, the last chunk holding 452 bytes. The head's side keeps what it was sent and
// serves the read from it, so both directions must agree.
TEST_F(CommandsTest, CertificateTravelsInChunks)
{
    // The handlers run on the head's thread and copy these pointers, so the data lives as long as
    // the script does. Each access to the text or the offsets has to hold the mutex.
    auto stored = std::make_shared<std::string>();
    auto offsets = std::make_shared<std::vector<unsigned>>();
    auto mutex = std::make_shared<std::mutex>();
    Start({{Function::kSetCertificate,
            [=](const Head::Message& request) {
                const auto* chunk = request.data_as_CertificateData();
                std::lock_guard<std::mutex> lock(*mutex);
                offsets->push_back(chunk->offset());
                // Cutting back to the chunk's offset before appending makes a repeated chunk
                // replace its first copy: a second chunk at 1024 shortens the text to 1024 bytes
                // again. A gap would be filled with zero bytes and show up in the final
                // comparison.
                stored->resize(chunk->offset());
                *stored += chunk->data()->str();
                return std::vector<std::string>{BuildAnswer({Function::kSetCertificate})};
            }},
           {Function::kGetCertificate, [=](const Head::Message& request) {
                const auto* asked = request.data_as_CertificateData();
                std::string text;
                {
                    std::lock_guard<std::mutex> lock(*mutex);
                    // The start is limited to the size because substr throws when it lies beyond
                    // the end; at the end itself it yields an empty string.
                    text = stored->substr(std::min<std::size_t>(asked->offset(), stored->size()), 1024);
                }
                // With 2500 bytes stored, offset 1024 gives 2048 and more is to come, while offset
                // 2048 gives 3072 and ends the transfer. A text of exactly 2048 bytes would
                // already end at offset 1024.
                const bool last = asked->offset() + 1024U >= stored->size();
                AnswerSpec spec{Function::kGetCertificate};
                spec.data = [text, last](flatbuffers::FlatBufferBuilder& b) {
                    // The text is passed as a C string and so ends at its first zero byte. The
                    // letters used as the certificate contain none.
                    return std::make_pair(Head::Data::CertificateData,
                                          Head::CreateCertificateDataDirect(b, Head::CertificateType::kTimeAsLeft,
                                                                            text.c_str(), 0, last)
                                              .Union());
                };
                return std::vector<std::string>{BuildAnswer(spec)};
            }}});

    std::string blob(2500, 'c');
    for (std::size_t i = 0; i < blob.size(); ++i) {
        // The alphabet does not divide 1024 evenly, so the chunks begin with different letters,
        // 'a', 'k' and 'u'. Swapped or doubled chunks therefore change the result.
        blob[i] = static_cast<char>('a' + i % 26);
    }
    int written = 0;
    commands->CertificateWritten.Connect([&written] { ++written; });
    std::optional<Certificate> read;
    commands->CertificateReceived.Connect([&read](const Certificate& c) { read = c; });

    ASSERT_TRUE(commands->SetCertificateAsync({Head::CertificateType::kTimeAsLeft, blob}));
    ASSERT_TRUE(Wait([&] { return written > 0; }));
    // Lets a surplus signal arrive before the count is compared; waiting for the first one alone
    // would miss a second.
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(written, 1);
    {
        // Written on the head's thread: read under the same lock.
        std::lock_guard<std::mutex> lock(*mutex);
        EXPECT_EQ(*offsets, (std::vector<unsigned>{0, 1024, 2048}));
    }

    ASSERT_TRUE(commands->GetCertificateAsync({Head::CertificateType::kTimeAsLeft}));
    ASSERT_TRUE(Wait([&] { return read.has_value(); }));
    EXPECT_EQ(read->blob, blob);
    EXPECT_EQ(read->type, Head::CertificateType::kTimeAsLeft);
    // The answers to the single chunks belong to the transfer and are not announced through
    // MessageReceived.
    EXPECT_TRUE(received.empty());
}

// Without a last chunk the reading would go on for ever, so it has to end at kMaxCertificateSize.
// It then reports an error and one audit row, and hands no partial certificate to the listener.
TEST_F(CommandsTest, CertificateTransfersStayWithinTheirBound)
{
    // A head that never marks the last chunk.
    Start({{Function::kGetCertificate, [](const Head::Message&) {
                AnswerSpec spec{Function::kGetCertificate};
                spec.data = [](flatbuffers::FlatBufferBuilder& b) {
                    const std::string text(1024, 'x');
                    return std::make_pair(
                        Head::Data::CertificateData,
                        Head::CreateCertificateDataDirect(b, Head::CertificateType::kTimeAsLeft, text.c_str(), 0, false)
                            .Union());
                };
                return std::vector<std::string>{BuildAnswer(spec)};
            }}});
    bool read = false;
    commands->CertificateReceived.Connect([&read](const Certificate&) { read = true; });
    ASSERT_TRUE(commands->GetCertificateAsync({Head::CertificateType::kTimeAsLeft}));
    ASSERT_TRUE(Wait([this] { return !errors.empty(); }));
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(errors, std::vector<int>{-74782});
    EXPECT_FALSE(read);
    // Each answer brings 1024 bytes, so the number of requests shows that reading stopped exactly
    // at the bound.
    EXPECT_EQ(head->Requests().size(), SimpleHeadCommands::kMaxCertificateSize / 1024);
    EXPECT_EQ(AuditCount("-82047"), 1);

    // Longer than the wire's offsets can carry: refused before anything is sent.
    const auto sent = head->Requests().size();
    EXPECT_FALSE(commands->SetCertificateAsync({Head::CertificateType::kTimeAsLeft, std::string(70000, 'c')}));
    EXPECT_TRUE(log.Contains("Failed to send certificate to head (async)"));
    EXPECT_EQ(head->Requests().size(), sent);
}

// Follows one reason through three windows of a minute: the first occurrence gets a row at once,
// later ones are counted, and the count is written when the window ends.
TEST_F(CommandsTest, RefusedMessagesAreAuditedOncePerReasonAndMinuteWithTheirCount)
{
    Start({{Function::kGetRawValues, [](const Head::Message&) {
                return std::vector<std::string>{std::string("\x20\x00\x00\x00garbage-not-a-message", 25)};
            }}});
    // A failed exchange leaves the head in doubt: the next command is not sent
    // until the probe behind it has been answered.
    EXPECT_EQ(commands->GetRawValues(), std::nullopt);
    // Returns without a request, because the failed exchange before it has not been cleared yet.
    // That is why the head sees kGetRawValues just once below, and why this call does not add to
    // the audited count.
    EXPECT_EQ(commands->GetRawValues(), std::nullopt);
    // The probe is a kGetState request, which the default script answers properly. Its answer
    // clears the failure and lets commands through again.
    ASSERT_TRUE(Wait([this] { return !commands->HasCommunicationFailed(); }));
    const auto functions = head->Functions();
    EXPECT_EQ(std::count(functions.begin(), functions.end(), Function::kGetRawValues), 1);
    EXPECT_EQ(functions.back(), Function::kGetState);
    // Waiting in each round makes sure that the next request really reaches the head. With the
    // first failure that makes five, so one row is written and four are left to count.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(commands->GetRawValues(), std::nullopt);
        ASSERT_TRUE(Wait([this] { return !commands->HasCommunicationFailed(); }));
    }
    ASSERT_EQ(audit->Entries().size(), 1U);
    EXPECT_EQ(audit->Entries()[0].parameter, "ill formatted data");

    // 61 seconds take the virtual clock past the end of the one minute window, which writes the
    // count.
    mainloop->Advance(61s);
    kesto::testing::RunUntilIdle();
    ASSERT_EQ(audit->Entries().size(), 2U);
    EXPECT_EQ(audit->Entries()[1].message, "-82047");
    EXPECT_EQ(audit->Entries()[1].parameter, "ill formatted data (4 more in the last minute)");

    // The summary opened a new window; a quiet window writes nothing more.
    EXPECT_EQ(commands->GetRawValues(), std::nullopt);
    ASSERT_TRUE(Wait([this] { return !commands->HasCommunicationFailed(); }));
    mainloop->Advance(61s);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(audit->Entries().size(), 3U);
    EXPECT_EQ(audit->Entries()[2].parameter, "ill formatted data (1 more in the last minute)");
    mainloop->Advance(61s);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(audit->Entries().size(), 3U);
}

// A head that reports its fault in every answer is audited like refused
// messages: once per kind of fault and minute, the first row in its words,
// however the state it reports changes from answer to answer.
TEST_F(CommandsTest, ReportedFaultsAreAuditedOncePerKindAndMinuteWithTheirCount)
{
    // Odd answers report kCriticalError, even ones kError, and the number makes each text
    // different. Neither difference may turn the same type of exception into a new reason.
    int answer = 0;
    Start({{Function::kStopBlower, [&answer](const Head::Message&) {
                ++answer;
                AnswerSpec spec{Function::kStopBlower,
                                answer % 2 == 0 ? Head::DeviceState::kError : Head::DeviceState::kCriticalError};
                spec.data = testing::ExceptionData(Head::ExceptionType::kBlowerOverHeat,
                                                   "too hot #" + std::to_string(answer));
                return std::vector<std::string>{BuildAnswer(spec)};
            }}});
    // No waiting for a probe between the calls: an answer with an exception is still a valid
    // answer and does not put the communication in doubt.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(commands->StopBlower());
    }
    ASSERT_TRUE(Wait([this] { return exceptions.size() == 5; }));
    ASSERT_EQ(AuditCount("-82047"), 1);
    EXPECT_NE(audit->Entries().back().parameter.find("Message: too hot #1\n"), std::string::npos);

    mainloop->Advance(61s);
    kesto::testing::RunUntilIdle();
    // The first row quotes the head with "#1". The summary names the type instead, since the four
    // counted answers all had other texts.
    ASSERT_EQ(AuditCount("-82047"), 2);
    EXPECT_EQ(audit->Entries().back().parameter,
              "Exception from the head: kBlowerOverHeat (4 more in the last minute)");
}

// A head that reports another fault in every answer: a few reasons in their own
// words, all further ones in one row, and each window's counts in one row each.
TEST_F(CommandsTest, AHeadWithANewFaultInEveryAnswerFillsOnlyAFewRowsAMinute)
{
    int answer = 0;
    Start({{Function::kStopBlower, [&answer](const Head::Message&) {
                AnswerSpec spec{Function::kStopBlower, Head::DeviceState::kError};
                // The remainder is taken before the addition, so the types run from 2 to 29 and
                // then start again at 2. The 56 calls thus bring 28 different types, each exactly
                // twice.
                spec.data = testing::ExceptionData(static_cast<Head::ExceptionType>(2 + answer++ % 28), "fault");
                return std::vector<std::string>{BuildAnswer(spec)};
            }}});
    for (int i = 0; i < 56; ++i) {
        EXPECT_FALSE(commands->StopBlower());
    }
    ASSERT_TRUE(Wait([this] { return exceptions.size() == 56; }));
    // One row for each reason up to the limit, and a single one shared by all types beyond it.
    EXPECT_EQ(AuditCount("-82047"), static_cast<int>(SimpleHeadCommands::kMaxAuditedReasons) + 1);
    EXPECT_EQ(audit->Entries().back().parameter, SimpleHeadCommands::kFurtherReasons);

    mainloop->Advance(61s);
    kesto::testing::RunUntilIdle();
    // Each of the reasons in their own words and the further ones came again.
    EXPECT_EQ(AuditCount("-82047"), 2 * (static_cast<int>(SimpleHeadCommands::kMaxAuditedReasons) + 1));
    // Each reason with its own row takes 2 of the 56 answers, and the shared row itself stands for
    // one more. Were the limit 5, that would leave 56 - 10 - 1 = 45 to be counted.
    EXPECT_EQ(audit->Entries().back().parameter,
              std::string(SimpleHeadCommands::kFurtherReasons) + " (" +
                  std::to_string(56 - 2 * SimpleHeadCommands::kMaxAuditedReasons - 1) + " more in the last minute)");
}

// An asynchronous command without an answer ends with an error from the watchdog, which counts in
// periods of 400 ms on the virtual clock. How long it waits depends on the command.
TEST_F(CommandsTest, WatchdogEndsAsynchronousCommandsWithoutAnswer)
{
    auto silent = [](const Head::Message&) { return std::vector<std::string>{}; };
    Start({{Function::kGetSealBreakDate, silent}, {Function::kResetEeprom, silent}});
    ASSERT_TRUE(commands->GetSealBreakDateAsync());
    // The request must have reached the head first, so that the unrelated answer pushed next
    // arrives while the command is waiting.
    Wait([this] { return head->Requests().size() == 1; });
    // An answer to something else does not end the wait.
    head->Push(BuildAnswer({Function::kGetState}));
    ASSERT_TRUE(Wait([this] { return received.size() == 1; }));
    // Nine periods of 400 ms stay below the answer timeout of 4000 ms; the tenth reaches it and
    // raises the error.
    mainloop->Advance(3600ms);
    kesto::testing::RunUntilIdle();
    EXPECT_TRUE(errors.empty());
    mainloop->Advance(400ms);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(errors, std::vector<int>{-74782});
    EXPECT_TRUE(log.Contains("Watchdog Time has expired!"));

    errors.clear();
    ASSERT_TRUE(commands->ResetEepromAsync());
    // Resetting the EEPROM is given far longer: 112 periods, 44800 ms, pass without an error and
    // the 113th ends the wait at 45200 ms.
    mainloop->Advance(44800ms);
    kesto::testing::RunUntilIdle();
    EXPECT_TRUE(errors.empty());
    mainloop->Advance(400ms);
    kesto::testing::RunUntilIdle();
    EXPECT_EQ(errors, std::vector<int>{-74782});
}

// The boot loader borrows the line while the link still waits for a silent
// head: lending does not wait for that step, and the waiter hears when the
// step has ended.
TEST_F(CommandsTest, LendingTheLineDoesNotWaitForTheLinksStep)
{
    // Must come before Start. The longer timeout keeps the link's step going while the line is
    // lent and the callback registered.
    acknowledgeTimeout = 4000;
    Start();
    head.reset();  // nobody reads or acknowledges any more
    ASSERT_TRUE(commands->GetSealBreakDateAsync());
    // The master side becomes readable once the link has written its request. Polling leaves the
    // bytes where they are, so the request stays unacknowledged; it waits 10000 ms at most.
    struct pollfd sent {pty.Master(), POLLIN, 0};
    ASSERT_EQ(::poll(&sent, 1, 10000), 1) << "the link began its step";
    const auto lent = commands->GetRawDataTransceiver();
    ASSERT_TRUE(lent);
    bool quiet = false;
    // The callback refers to a local variable, so the Wait at the end also sees to it that it has
    // run before the test returns.
    commands->WhenLineQuiet([&quiet] { quiet = true; });
    EXPECT_FALSE(quiet) << "the step was still under way when the line was lent";
    EXPECT_TRUE(Wait([&quiet] { return quiet; }));
}

TEST_F(CommandsTest, AnswerToAnotherCommandIsNotTakenAsTheAnswer)
{
    Start({{Function::kGetState, [](const Head::Message&) {
                // A late answer to an earlier asynchronous command comes first.
                AnswerSpec late{Function::kSetConfiguration};
                // Both answers are sent for the one request. The late one has the default state
                // kReady, so mistaking it for the answer would make GetState return that instead
                // of kBlowing.
                return std::vector<std::string>{BuildAnswer(late),
                                                BuildAnswer({Function::kGetState, Head::DeviceState::kBlowing})};
            }}});
    EXPECT_EQ(commands->GetState(), Head::DeviceState::kBlowing);
    ASSERT_TRUE(Wait([this] { return !received.empty(); }));
    // The late answer is still announced to listeners, while the one GetState was waiting for is
    // not.
    EXPECT_EQ(received, std::vector<Function>{Function::kSetConfiguration});
}

// What ConfirmError sends depends on the last exception: a pressure fault leads to a self check
// and a query of its result, a humidity fault to a plain kConfirmError. Afterwards the stored
// exception is gone in both cases.
TEST_F(CommandsTest, ConfirmErrorRunsTheSelfCheckForSensorFaults)
{
    auto exceptionAnswer = [](Head::ExceptionType type) {
        // The type is captured by value because the handler is called long after this function has
        // returned.
        return [type](const Head::Message&) {
            AnswerSpec spec{Function::kGetCurrentMeasurementValues, Head::DeviceState::kError};
            spec.data = testing::ExceptionData(type, "fault");
            return std::vector<std::string>{BuildAnswer(spec)};
        };
    };
    for (const auto& [type, expected] :
         std::vector<std::pair<Head::ExceptionType, std::vector<Function>>>{
             {Head::ExceptionType::kAmbientPressureOutOfSpecs,
              {Function::kStartSelfCheck, Function::kGetSelfCheckResult}},
             {Head::ExceptionType::kHumidityOutOfSpecs, {Function::kConfirmError}}}) {
        SCOPED_TRACE(static_cast<int>(type));
        Start({{Function::kGetCurrentMeasurementValues, exceptionAnswer(type)},
               {Function::kStartSelfCheck, [](const Head::Message&) {
                    return std::vector<std::string>{
                        BuildAnswer({Function::kStartSelfCheck, Head::DeviceState::kSelfCheck})};
                }}});
        EXPECT_EQ(commands->GetCurrentMeasurementValues(), std::nullopt);
        ASSERT_TRUE(commands->GetLastException().has_value());
        // Requests up to here served to provoke the fault. The comparison below covers everything
        // sent after them, so an extra request would fail it as well.
        const auto before = head->Requests().size();
        EXPECT_TRUE(commands->ConfirmError());
        EXPECT_FALSE(commands->GetLastException().has_value());
        const auto functions = head->Functions();
        EXPECT_EQ(std::vector<Function>(functions.begin() + static_cast<long>(before), functions.end()), expected);
        // Ends this round's commands and head before the next Start builds new ones on the same
        // terminal, so no state of one fault reaches the next.
        TearDown();
    }
}

// The default script answers the start request with success but in state kReady. That does not
// count as a started self check, so the run ends at once with a single failed result and an audit
// row.
TEST_F(CommandsTest, SelfTestThatDoesNotStart)
{
    Start();
    auto results = std::make_shared<std::vector<kesto::SelfTestResult>>();
    commands->RunSelfTest(results);
    ASSERT_EQ(results->size(), 1U);
    EXPECT_FALSE((*results)[0].passed);
    EXPECT_EQ((*results)[0].text, "Failed to start head self check");
    EXPECT_EQ(AuditCount("-82047"), 1);
}

}  // namespace
}  // namespace korvan::gas
