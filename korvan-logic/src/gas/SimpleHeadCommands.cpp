/*
 * Turns calls into messages for a measuring head and its answers into records, success flags or
 * signals. Blocking commands go through ExecuteCommand, which waits on the link thread; async ones
 * are queued by SendAsync, and their answers come back as events that a main loop task hands to
 * HandleLinkEvents. Both paths end in EvaluateMessage, which keeps the head state, warnings and
 * last exception. One pending slot, counted down by Watchdog, covers async answers. A lost
 * exchange marks the head silent, after which blocking commands fail at once until an answer, such
 * as one to a background probe, clears the mark.
 */
#include "korvan-logic/gas/SimpleHeadCommands.h"

#include <algorithm>
#include <typeinfo>

#include "gas/HeadLinkThread.h"
#include "kesto-simplehead/comm/DataLink.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/HeadMessages.h"

namespace korvan::gas {
namespace {

using report::IAudittrailWriter;

constexpr unsigned kCertificateChunk = 1024;
constexpr unsigned kMaxWireValue = 0xFFFF;
// Below this an answer time-out leaves no room for the watchdog's tenths.
constexpr unsigned kMinAnswerTimeout = 10;

kesto::ErrorCode Code(int code)
{
    return static_cast<kesto::ErrorCode>(code);
}

std::string Name(Head::Function function)
{
    return std::string(Head::EnumNameFunction(function)).substr(1);
}

// The transceiver while someone other than the link talks to the head through it.
class LentTransceiver : public kesto::IRawDataTransceiver {
public:
    // Reserves the link for as long as the object lives. Both pointers are shared, so line and
    // link stay alive while the borrower still holds this, even if the commands object has gone.
    LentTransceiver(std::shared_ptr<kesto::IRawDataTransceiver> line, std::shared_ptr<HeadLinkThread> link) :
        line_(std::move(line)), link_(std::move(link))
    {
        link_->Reserve();
    }
    ~LentTransceiver() override { link_->Release(); }

    bool Write(const std::string& bytes) override { return line_->Write(bytes); }
    bool Write(std::uint8_t byte) override { return line_->Write(byte); }
    std::string Read(std::size_t n) override { return line_->Read(n); }
    bool SetTimeout(unsigned milliseconds) override { return line_->SetTimeout(milliseconds); }
    bool SetBaudrate(kesto::UartBaudrate rate) override { return line_->SetBaudrate(rate); }
    bool SetParityBit(kesto::UartParityBit parity) override { return line_->SetParityBit(parity); }
    std::optional<kesto::UartBaudrate> GetBaudrate() override { return line_->GetBaudrate(); }
    std::optional<kesto::UartParityBit> GetParityBit() override { return line_->GetParityBit(); }
    bool Write(const std::vector<std::uint8_t>& bytes) override { return line_->Write(bytes); }
    std::vector<std::uint8_t> ReadBytes(std::size_t n) override { return line_->ReadBytes(n); }
    unsigned GetTimeout() override { return line_->GetTimeout(); }
    bool Flush() override { return line_->Flush(); }
    int GetFileDescriptor() override { return line_->GetFileDescriptor(); }

private:
    std::shared_ptr<kesto::IRawDataTransceiver> line_;
    std::shared_ptr<HeadLinkThread> link_;
};

unsigned CheckedTimeout(const char* key, unsigned value, unsigned fallback)
{
    if (value < kMinAnswerTimeout) {
        LOG(ERROR) << "Configuration value " << key << " of " << value << " ms is too short <- using " << fallback;
        return fallback;
    }
    return value;
}

}  // namespace

SimpleHeadCommands::SimpleHeadCommands(const settings::configuration::gascontrol::HeadCommunication& section,
                                       std::shared_ptr<kesto::IMainloop> mainloop,
                                       std::shared_ptr<ISimpleHeadPower> headPower,
                                       std::shared_ptr<kesto::IRawDataTransceiver> transceiver,
                                       std::shared_ptr<report::IAudittrailWriter> writer) :
    ISimpleHeadCommands(mainloop),
    mainloop_(std::move(mainloop)),
    headPower_(std::move(headPower)),
    writer_(std::move(writer)),
    transceiver_(std::move(transceiver))
{
    // The arguments were moved into the members above, so the body has to use transceiver_ and
    // mainloop_; the parameters they came from are empty by now.
    const auto link = std::make_shared<kesto::DataLink>(transceiver_, static_cast<int>(section.GetMaxSendAttempts()));
    transport_ = std::make_shared<kesto::Transport>(link);
    answerTimeout_ =
        CheckedTimeout("HeadAnswerTimeoutMilliseconds", section.GetHeadAnswerTimeoutMilliseconds(), 4000);
    slowAnswerTimeout_ = CheckedTimeout("HeadAnswerTimeoutForSlowCommandsMilliseconds",
                                        section.GetHeadAnswerTimeoutForSlowCommandsMilliseconds(), 45000);
    // Ten ticks make up the normal time-out: 4000 ms gives a tick of 400 ms. The slow time-out is
    // counted in the same ticks, 45000 ms taking 113 of them.
    watchdogPeriod_ = answerTimeout_ / 10;
    acknowledgeTimeout_ = CheckedTimeout("HeadAcknowledgeTimeoutMilliseconds",
                                         section.GetHeadAcknowledgeTimeoutMilliseconds(), 40);
    if (transceiver_) {
        // An unknown rate becomes the enum's zero value, and AcknowledgeWait then adds no time for
        // the wire.
        lineRate_ = static_cast<unsigned>(transceiver_->GetBaudrate().value_or(kesto::UartBaudrate{}));
        link_ = std::make_shared<HeadLinkThread>(transceiver_, transport_, std::chrono::milliseconds(answerTimeout_));
        dataPresentTask_ = mainloop_->CreateFileDescriptorTask(
            [this](Glib::IOCondition) {
                HandleLinkEvents();
                return true;
            },
            link_->GetEventDescriptor());
    }
    watchdogTask_ = mainloop_->CreateTimerTask([this] { return Watchdog(); },
                                               std::chrono::milliseconds(watchdogPeriod_));
}

SimpleHeadCommands::~SimpleHeadCommands()
{
    // The task goes first because its callback uses link_; after that no event can reach
    // HandleLinkEvents while the link is torn down.
    dataPresentTask_.reset();
    link_.reset();
    // Failures still being counted are not lost when the instrument stops.
    FlushLinkFailures(true);
    refusals_.Flush(true);
}

std::string SimpleHeadCommands::ToString(kesto::comm::ErrorCode code)
{
    switch (code) {
    case kesto::comm::kSuccess:
        return "success";
    case kesto::comm::kCommunicationError:
        return "communication error";
    case kesto::comm::kInvalidCheckSum:
        return "invalid check sum";
    case kesto::comm::kNoConnection:
        return "no connection";
    case kesto::comm::kTimeout:
        return "timeout";
    case kesto::comm::kPayloadTooLarge:
        return "payload too large";
    case kesto::comm::kPackageLoss:
        return "package loss";
    case kesto::comm::kIllFormattedData:
        return "ill formatted data";
    }
    LOG(ERROR) << "Unexpected error code";
    return "unknown error";
}

// A borrower gets a wrapper that reserves the link until its last holder lets go. Without a link
// there is nobody to share the line with, so the bare transceiver, possibly null, is returned.
std::shared_ptr<kesto::IRawDataTransceiver> SimpleHeadCommands::GetRawDataTransceiver()
{
    if (!transceiver_ || !link_) {
        return transceiver_;
    }
    return std::make_shared<LentTransceiver>(transceiver_, link_);
}

// Runs the action at once when the line is idle or there is no link, otherwise keeps it until a
// kQuiet event finds the line idle. So the action may run before this call returns.
void SimpleHeadCommands::WhenLineQuiet(std::function<void()> then)
{
    if (!link_ || link_->IsQuiet()) {
        then();
        return;
    }
    quietWaiters_.push_back(std::move(then));
}

void SimpleHeadCommands::RunQuietWaiters()
{
    if (quietWaiters_.empty() || !link_->IsQuiet()) {
        return;
    }
    // The list is moved out first, since an action may call WhenLineQuiet again; its new entry
    // then goes into the emptied member and not into the list being walked.
    auto waiters = std::move(quietWaiters_);
    quietWaiters_.clear();
    for (auto& then : waiters) {
        then();
    }
}

void SimpleHeadCommands::ReportSendFailure(kesto::comm::ErrorCode code)
{
    const std::string text = ToString(code);
    AuditLinkFailure(text);
    refusals_.Refuse("Error while sending message to head: " + text);
    communicationFailed_ = true;
}

// A time-out is left out of the audit trail, while other codes are counted there with their own
// text as the reason. Both kinds set communicationFailed_, which stays until an answer without a
// fault or a successful ConfirmError.
void SimpleHeadCommands::ReportReceiveFailure(kesto::comm::ErrorCode code)
{
    if (code == kesto::comm::kTimeout) {
        refusals_.Refuse("Timeout while receiving message from head, suppressing AuditTrail entry to avoid flooding");
    } else {
        const std::string text = ToString(code);
        refusals_.Refuse("Error while receiving message from head: " + text);
        AuditLinkFailure(text);
    }
    communicationFailed_ = true;
}

// Queues a message without waiting. True means handed to the link thread, not sent or answered.
// headSilent_ is not looked at here, so an async command still goes out while the blocking ones
// are refused.
bool SimpleHeadCommands::SendMessage(const flatbuffers::FlatBufferBuilder& builder)
{
    if (headPower_) {
        headPower_->UpdateActivityTime();
    }
    if (!link_) {
        ReportSendFailure(kesto::comm::kNoConnection);
        return false;
    }
    // The link thread sends; a failure comes back as an event, and the command's
    // deadline ends the wait for its answer.
    link_->Send(std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
    return true;
}

// Sends a request and blocks until the answer or a deadline. Null stands for no link, a silent
// head, a failed exchange, an unreadable answer, or an answer whose body is an exception; each has
// been reported before the return. A non-null answer can still carry a result other than success,
// which ExecuteBool and ConfirmError check for themselves.
std::shared_ptr<HeadMessage> SimpleHeadCommands::ExecuteCommand(const flatbuffers::FlatBufferBuilder& builder)
{
    const auto function = Head::GetMessage(builder.GetBufferPointer())->function();
    if (headPower_) {
        headPower_->UpdateActivityTime();
    }
    if (!link_) {
        ReportSendFailure(kesto::comm::kNoConnection);
        return nullptr;
    }
    std::string request(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize());
    if (headSilent_) {
        // Waiting again would hold the screen once more for nothing; a probe finds
        // out in the background when the head answers again.
        refusals_.Refuse("Head does not answer, command not sent", Name(function));
        communicationFailed_ = true;
        StartProbe();
        return nullptr;
    }
    // Both deadlines count from the same instant, so the wait for the acknowledgement is part of
    // the answer time and not added to it. The size is taken before the request is moved away.
    const auto now = HeadLinkThread::Clock::now();
    const auto acknowledgeWait = AcknowledgeWait(request.size());
    const auto outcome = link_->Execute(std::move(request), function, now + acknowledgeWait,
                                        now + std::chrono::milliseconds(answerTimeout_));
    if (outcome.sent != kesto::comm::kSuccess) {
        if (outcome.unacknowledged) {
            refusals_.Refuse("Head did not acknowledge a command in time",
                             Name(function) + " within " + std::to_string(acknowledgeWait.count()) + " ms");
        }
        ReportSendFailure(outcome.sent);
        LoseHead();
        return nullptr;
    }
    if (outcome.received == kesto::comm::kCommunicationError) {
        refusals_.Refuse("No answer among the messages from the head", Name(function));
        communicationFailed_ = true;
        LoseHead();
        return nullptr;
    }
    if (outcome.received != kesto::comm::kSuccess) {
        ReportReceiveFailure(outcome.received);
        LoseHead();
        return nullptr;
    }
    // Bytes that answer the request show that the head is there, so the mark is lifted even if
    // they turn out to be unreadable below.
    headSilent_ = false;
    auto message = HeadMessage::FromBytes(outcome.answer);
    if (!message) {
        ReportReceiveFailure(kesto::comm::kIllFormattedData);
        return nullptr;
    }
    LOG(INFO) << "Message Received from Head:\n" << gas::ToString(*message);
    if (EvaluateMessage(message->GetRoot())) {
        return nullptr;
    }
    return message;
}

std::chrono::milliseconds SimpleHeadCommands::AcknowledgeWait(std::size_t requestSize) const
{
    // The request and its acknowledgement must cross the line first: ten bits a
    // byte, with the packet's five bytes of framing and the three of the answer.
    const auto bits = static_cast<std::uint64_t>(requestSize + 8) * 10;
    // Rounded up to whole milliseconds: 100 bytes at 115200 baud make 1080 bits with framing,
    // 9.375 ms, counted as 10. With an acknowledge time-out of 40 ms the wait is 50 ms.
    const std::uint64_t wire = lineRate_ > 0 ? (bits * 1000 + lineRate_ - 1) / lineRate_ : 0;
    return std::chrono::milliseconds(acknowledgeTimeout_ + wire);
}

void SimpleHeadCommands::LoseHead()
{
    // Whatever went wrong, the head is not known to be there until it answers
    // again: the next commands fail at once instead of waiting on it.
    headSilent_ = true;
    StartProbe();
}

// Asks for the state in the background, one probe at a time; the result arrives in
// HandleLinkEvents. A probe that ends unanswered leaves headSilent_ set, and the next blocking
// command, refused for that reason, starts another.
void SimpleHeadCommands::StartProbe()
{
    if (probing_ || !link_) {
        return;
    }
    probing_ = true;
    const auto probe = CreateCommandMessage(Head::Function::kGetState);
    link_->Probe(std::string(reinterpret_cast<const char*>(probe.GetBufferPointer()), probe.GetSize()),
                 Head::Function::kGetState);
}

// Null means the exchange failed. When the body has a different type the returned object is not
// null but its GetData() is, so callers have to test both, as Query does.
template <class T>
std::shared_ptr<SpecificHeadMessage<T>> SimpleHeadCommands::ExecuteCommand(
    const flatbuffers::FlatBufferBuilder& builder)
{
    const auto message = ExecuteCommand(builder);
    if (!message) {
        return nullptr;
    }
    auto typed = SpecificHeadMessage<T>::From(*message);
    if (typed->GetData() == nullptr) {
        refusals_.Refuse("Received unexpected data type from head",
                         std::string(Head::EnumNameData(message->GetRoot()->data_type())) +
                             " (Expected: " + typeid(T).name() + ")");
        AuditLinkFailure("Received unexpected data type from head");
    }
    return typed;
}

// Wire and Record are deduced from the reader passed in: handing over &ReadStopSampling makes the
// answer body be checked against that reader's argument type and the result an optional of its
// return type.
template <class Wire, class Record>
std::optional<Record> SimpleHeadCommands::Query(Head::Function function, Record (*read)(const Wire&))
{
    LOG(INFO) << "Sending to head: " << Name(function);
    const auto answer = ExecuteCommand<Wire>(CreateCommandMessage(function));
    if (!answer || answer->GetData() == nullptr) {
        return std::nullopt;
    }
    auto record = read(*answer->GetData());
    LOG(INFO) << "Received from head:\n" << gas::ToString(record);
    return record;
}

// Writes a failure to the audit trail or counts it. The first of a reason in a window gets a row,
// with the detail if given; repeats within the window add to a counter that FlushLinkFailures sums
// up later. The reason is the key, so texts with changing parts belong in the detail.
void SimpleHeadCommands::AuditLinkFailure(const std::string& reason, const std::string& detail)
{
    const kesto::DateTime now = mainloop_->GetMonotonicSeconds();
    std::string key = reason;
    auto found = linkFailures_.find(key);
    if (found == linkFailures_.end()) {
        // Caps the number of different reasons with a window still open. A new reason beyond the
        // cap is booked under kFurtherReasons, and a row written for it carries that text in place
        // of the reason.
        const auto open = std::count_if(linkFailures_.begin(), linkFailures_.end(), [now](const auto& failure) {
            return now - failure.second.since < kAuditWindowSeconds;
        });
        if (static_cast<std::size_t>(open) >= kMaxAuditedReasons) {
            key = kFurtherReasons;
            found = linkFailures_.find(key);
        }
    }
    if (found != linkFailures_.end() && now - found->second.since < kAuditWindowSeconds) {
        ++found->second.repeats;
        return;
    }
    // The window is over but its repeats are not yet in the trail; they are written before the
    // entry is reset to zero below, otherwise the number would be lost.
    if (found != linkFailures_.end() && found->second.repeats > 0) {
        FlushLinkFailures(false);
    }
    writer_->WriteCodeWithParameter(Code(kHeadErrorCode), key != reason ? key : detail.empty() ? reason : detail);
    linkFailures_[key] = Suppressed{now, 0};
}

// Closes the windows that have run out, or every window when all is set. An entry without repeats
// is erased, so the map shrinks once a fault has ended and the same reason starts afresh next
// time; one with repeats gets a summary row and stays.
void SimpleHeadCommands::FlushLinkFailures(bool all)
{
    const kesto::DateTime now = mainloop_->GetMonotonicSeconds();
    for (auto it = linkFailures_.begin(); it != linkFailures_.end();) {
        auto& [reason, suppressed] = *it;
        if (!all && now - suppressed.since < kAuditWindowSeconds) {
            ++it;
            continue;
        }
        if (suppressed.repeats == 0) {
            it = linkFailures_.erase(it);
            continue;
        }
        // The row that sums up a window opens the next one, so rows of one reason
        // stay a window apart however long the fault lasts.
        writer_->WriteCodeWithParameter(Code(kHeadErrorCode), reason + " (" + std::to_string(suppressed.repeats) +
                                                                  " more in the last minute)");
        suppressed = Suppressed{now, 0};
        ++it;
    }
}

void SimpleHeadCommands::ReportException(const Exception& exception)
{
    // Kept for ConfirmError, which picks the way of clearing the fault by its type.
    lastException_ = exception;
    // A head that repeats its fault in every answer would fill the trail: one
    // row per kind of fault and minute, the first with the head's own words.
    // The kind is the type alone: a head whose answers differ in function or
    // state is still reporting the same fault.
    AuditLinkFailure(std::string("Exception from the head: ") + Head::EnumNameExceptionType(exception.type),
                     gas::ToString(exception));
    ExceptionReceived.Emit(exception);
}

// Digests an answer and tells whether its body was an exception, in which case it goes no further.
// An error state or an undefined result without an exception body is reported as well but gives
// false, so such a message still reaches the caller. A message free of all these clears
// communicationFailed_ and lastException_.
bool SimpleHeadCommands::EvaluateMessage(const Head::Message* message)
{
    const Head::DeviceState state = message->state();
    lastHeadState_ = state;
    LOG(TRACE) << "Last head state: " << static_cast<unsigned>(state);
    const bool errorState = state == Head::DeviceState::kError || state == Head::DeviceState::kCriticalError;
    const std::optional<Head::Function> function = message->function();

    if (const auto* entries = message->exceptions(); entries != nullptr && entries->size() > 0) {
        auto warnings = std::make_shared<std::vector<Exception>>();
        for (const auto* entry : *entries) {
            const Exception warning = ReadException(*entry, state, function);
            warnings->push_back(warning);
            LOG(WARNING) << "Warning from the Head: " << gas::ToString(warning);
            const auto type = static_cast<int>(warning.type);
            const bool detection = type >= 27 && type <= 29;
            bool known = false;
            for (const auto& registered : registeredWarnings_) {
                known = known || registered.type == warning.type;
            }
            // A warning type gets one audit row while it is in registeredWarnings_. A suppressed
            // detection warning, type 27 to 29, is not registered, so it can still get its row if
            // it comes again after suppression ends. Listeners receive the whole list in either
            // case.
            if (!known && !(detectionWarningsSuppressed_ && detection)) {
                registeredWarnings_.push_back(warning);
                writer_->WriteWithParameter(IAudittrailWriter::kCategoryWarning, std::to_string(type + kHeadErrorCode),
                                            gas::ToString(warning));
            }
        }
        WarningsReceived.Emit(warnings);
    }

    if (const auto* data = message->data_as_Exception()) {
        const Exception exception = ReadException(*data, state, function);
        refusals_.Refuse(std::string("Exception from the Head: ") + Head::EnumNameExceptionType(exception.type),
                         gas::ToString(exception));
        // A refusal because of the current state is skipped while the head is not in an error
        // state: it goes to ExceptionSkipped, with no audit row and lastException_ untouched. In
        // an error state the same type is reported like other exceptions.
        if (errorState || exception.type != Head::ExceptionType::kNotAllowedInCurrentState) {
            ReportException(exception);
        } else {
            refusals_.Refuse(std::string("Skipped Exception from the Head: ") +
                                 Head::EnumNameExceptionType(exception.type),
                             gas::ToString(exception));
            ExceptionSkipped.Emit(exception);
        }
        return true;
    }
    // There is no exception body to pass on here, so one is made from the head's state and
    // function, with kNotYetImplemented as its type.
    if (errorState || message->result() == Head::Result::kUndefined) {
        ReportException(Exception{Head::ExceptionType::kNotYetImplemented, state, "", function});
        return false;
    }
    communicationFailed_ = false;
    lastException_.reset();
    return false;
}

bool SimpleHeadCommands::ExecuteBool(const flatbuffers::FlatBufferBuilder& builder)
{
    const auto message = ExecuteCommand(builder);
    if (!message) {
        return false;
    }
    // An answer is a success only when the head says so.
    if (message->GetRoot()->result() != Head::Result::kSuccess) {
        refusals_.Refuse("Head did not carry out a command", Name(message->GetRoot()->function()) + ": result " +
                                                                 Head::EnumNameResult(message->GetRoot()->result()));
        return false;
    }
    LOG(INFO) << "Received from head: OK";
    return true;
}

void SimpleHeadCommands::MarkPending(Head::Function function, bool slow)
{
    pending_ = Pending{function, static_cast<int>(slow ? slowAnswerTimeout_ : answerTimeout_)};
}

// The wait starts after the message has been queued, and there is one slot: a second async command
// replaces the first one's deadline. A failed send leaves the slot as it was.
bool SimpleHeadCommands::SendAsync(const flatbuffers::FlatBufferBuilder& builder, Head::Function function, bool slow)
{
    if (!SendMessage(builder)) {
        return false;
    }
    MarkPending(function, slow);
    return true;
}

// Works through what the link thread has reported, on the main loop. A failed send loses the head
// but leaves pending_ running, so the waiting job still hears of it through Watchdog. Messages
// marked probe or late are evaluated for the head's state and not passed to MessageReceived.
void SimpleHeadCommands::HandleLinkEvents()
{
    for (auto& event : link_->TakeEvents()) {
        switch (event.kind) {
        case HeadLinkThread::Event::kSendFailed:
            ReportSendFailure(event.code);
            LoseHead();
            break;
        case HeadLinkThread::Event::kReceiveFailed:
            ReportReceiveFailure(event.code);
            break;
        case HeadLinkThread::Event::kProbeEnded:
            probing_ = false;
            break;
        case HeadLinkThread::Event::kQuiet:
            RunQuietWaiters();
            break;
        case HeadLinkThread::Event::kMessage:
            if (event.probe) {
                probing_ = false;
            }
            const auto message = HeadMessage::FromBytes(std::move(event.bytes));
            if (!message) {
                ReportReceiveFailure(kesto::comm::kIllFormattedData);
                break;
            }
            headSilent_ = false;
            LOG(INFO) << "Message Received from Head:\n" << gas::ToString(*message);
            if (event.probe || event.late) {
                // Nobody waits for it: it only tells how the head is.
                EvaluateMessage(message->GetRoot());
                break;
            }
            HandleAnswerLater(message);
            break;
        }
    }
}

void SimpleHeadCommands::HandleAnswerLater(const std::shared_ptr<HeadMessage>& message)
{
    // Only the awaited answer ends the wait; anything else leaves the deadline running.
    if (pending_ && pending_->function == message->GetRoot()->function()) {
        // Cleared before the message is handled, because the certificate callbacks may send the
        // next chunk and mark it pending; clearing afterwards would drop that new deadline.
        pending_.reset();
    }
    if (EvaluateMessage(message->GetRoot())) {
        return;
    }
    if (GetCertificateAsyncCallback(message) || SetCertificateAsyncCallback(message)) {
        return;
    }
    MessageReceived.Emit(message);
}

// Runs once per period. For 4000 ms and a 400 ms period the tenth tick brings the remaining time
// to 0 and expires; as the first tick may come right after the send, the real wait lies between
// about 3.6 and 4 s. ErrorOccurred is emitted last, with pending_ already empty, so a handler can
// start a new command whose wait is kept.
bool SimpleHeadCommands::Watchdog()
{
    FlushLinkFailures(false);
    refusals_.Flush();
    if (!pending_) {
        return true;
    }
    pending_->remaining -= static_cast<int>(watchdogPeriod_);
    if (pending_->remaining >= 1) {
        return true;
    }
    LOG(INFO) << "Watchdog Time has expired!";
    pending_.reset();
    LoseHead();
    ErrorOccurred.Emit(Code(kHeadTimeoutCode));
    return true;
}

std::optional<RawValuesData> SimpleHeadCommands::GetRawValues()
{
    return Query(Head::Function::kGetRawValues, &ReadRawValues);
}

bool SimpleHeadCommands::StartSampling(const StartSamplingParam& param)
{
    // Wider values would reach the head cut to 16 bits; refuse them instead.
    if (param.flow_rate > kMaxWireValue || param.target_volume > kMaxWireValue) {
        LOG(ERROR) << "Sampling parameter out of range, not sent to head:\n" << gas::ToString(param);
        return false;
    }
    LOG(INFO) << "Sending to head: StartSampling\n" << gas::ToString(param);
    return ExecuteBool(CreateStartSamplingMessage(param));
}

std::optional<StopSamplingData> SimpleHeadCommands::StopSampling()
{
    return Query(Head::Function::kStopSampling, &ReadStopSampling);
}

std::optional<HeadInformationData> SimpleHeadCommands::GetHeadInformation()
{
    return Query(Head::Function::kGetDeviceInformation, &ReadHeadInformation);
}

bool SimpleHeadCommands::SetHeadInformation(const HeadInformationData& data)
{
    LOG(INFO) << "Sending to head: SetDeviceInformation\n" << gas::ToString(data);
    return ExecuteBool(CreateSetDeviceInformationMessage(data));
}

std::optional<CurrentMeasurementValues> SimpleHeadCommands::GetCurrentMeasurementValues()
{
    return Query(Head::Function::kGetCurrentMeasurementValues, &ReadCurrentMeasurementValues);
}

// Starts reading a certificate in chunks; true means the first request is queued. The parameter is
// kept because each later request repeats it with a new offset, and the text gathers in
// readCertificate_ until CertificateReceived hands it over.
bool SimpleHeadCommands::GetCertificateAsync(const CertificateParam& param)
{
    LOG(INFO) << "Sending to head (async): GetCertificate\n" << gas::ToString(param);
    readOffset_ = 0;
    readChunks_ = 0;
    readParam_ = param;
    readCertificate_ = Certificate{param.type, ""};
    return SendAsync(CreateGetCertificateMessage(param, 0), Head::Function::kGetCertificate);
}

bool SimpleHeadCommands::GetCertificateAsyncCallback(const std::shared_ptr<HeadMessage>& message)
{
    const auto* root = message->GetRoot();
    const auto* chunk = root->data_as_CertificateData();
    if (chunk == nullptr || root->function() != Head::Function::kGetCertificate) {
        return false;
    }
    // The offset is held to 16 bits, so it cannot show how much has been read; the separate chunk
    // count does that for the limit below.
    readOffset_ = (readOffset_ + kCertificateChunk) & 0xFFFF;
    ++readChunks_;
    const std::size_t size = chunk->data() != nullptr ? chunk->data()->size() : 0;
    if (readCertificate_.blob.size() + size > kMaxCertificateSize) {
        AbortCertificateTransfer("Certificate from head is longer than " + std::to_string(kMaxCertificateSize) +
                                 " characters");
        return true;
    }
    if (chunk->data() != nullptr) {
        readCertificate_.blob += chunk->data()->str();
    }
    readCertificate_.type = chunk->type();
    // Chunks may come short or empty, which the size test would not catch. Counting them as 1024
    // characters each ends a transfer in which the head marks no chunk as the last.
    if (!chunk->last() && readChunks_ * kCertificateChunk >= kMaxCertificateSize) {
        AbortCertificateTransfer("Certificate from head not ended after " + std::to_string(readChunks_) + " chunks");
        return true;
    }
    if (!chunk->last()) {
        SendAsync(CreateGetCertificateMessage(readParam_, readOffset_), Head::Function::kGetCertificate);
        return true;
    }
    LOG(INFO) << "Received from head:\n" << gas::ToString(readCertificate_);
    CertificateReceived.Emit(readCertificate_);
    return true;
}

// Drops the progress of both transfer directions and reports the reason. The signal comes last,
// when the offsets and the pending slot are already reset, so a handler may start a new transfer.
void SimpleHeadCommands::AbortCertificateTransfer(const std::string& reason)
{
    LOG(ERROR) << reason;
    writer_->WriteCodeWithParameter(Code(kHeadErrorCode), reason);
    readOffset_ = 0;
    readChunks_ = 0;
    readCertificate_ = Certificate{};
    writeOffset_ = 0;
    pending_.reset();
    communicationFailed_ = true;
    // The job waiting for the transfer ends as if the head had not answered.
    ErrorOccurred.Emit(Code(kHeadTimeoutCode));
}

// Starts writing a certificate in chunks. writeOffset_ holds the start of the next chunk, and 0
// means no write is under way; that is why it is set to 1024 before the first send and back to 0
// if that fails. True means queued; CertificateWritten tells of the end.
bool SimpleHeadCommands::SetCertificateAsync(const Certificate& certificate)
{
    LOG(INFO) << "Sending to head (async): SetCertificate\n" << gas::ToString(certificate);
    if (certificate.blob.size() > kMaxCertificateSize) {
        LOG(ERROR) << "Certificate of " << certificate.blob.size() << " characters is longer than "
                   << kMaxCertificateSize;
        LOG(ERROR) << "Failed to send certificate to head (async)";
        return false;
    }
    writeCertificate_ = certificate;
    writeOffset_ = kCertificateChunk;
    if (!SendAsync(CreateSetCertificateMessage(certificate, 0, kCertificateChunk), Head::Function::kSetCertificate)) {
        LOG(ERROR) << "Failed to send certificate to head (async)";
        writeOffset_ = 0;
        return false;
    }
    return true;
}

// Each answer to SetCertificate releases the next chunk. With 2500 characters the chunks start at
// 0, 1024 and 2048; the third answer finds writeOffset_ at 3072, past the end, and ends the
// transfer. Exactly 1024 characters take one chunk.
bool SimpleHeadCommands::SetCertificateAsyncCallback(const std::shared_ptr<HeadMessage>& message)
{
    if (writeOffset_ == 0 || message->GetRoot()->function() != Head::Function::kSetCertificate) {
        return false;
    }
    if (writeOffset_ < writeCertificate_.blob.size()) {
        const unsigned offset = writeOffset_;
        writeOffset_ = (writeOffset_ + kCertificateChunk) & 0xFFFF;
        SendAsync(CreateSetCertificateMessage(writeCertificate_, offset, kCertificateChunk),
                  Head::Function::kSetCertificate);
        return true;
    }
    LOG(INFO) << "Received from head: OK";
    writeOffset_ = 0;
    CertificateWritten.Emit();
    return true;
}

// The state is taken from lastHeadState_, which EvaluateMessage sets while ExecuteCommand runs. A
// failed exchange gives nullopt and not the older state.
std::optional<Head::DeviceState> SimpleHeadCommands::GetState()
{
    LOG(INFO) << "Sending to head: GetState";
    if (!ExecuteCommand(CreateCommandMessage(Head::Function::kGetState))) {
        return std::nullopt;
    }
    LOG(INFO) << "Received from head: " << static_cast<unsigned>(lastHeadState_.value_or(Head::DeviceState{}));
    return lastHeadState_;
}

bool SimpleHeadCommands::StartBlower(const StartBlowerParam& param)
{
    if (param.rpm > kMaxWireValue) {
        LOG(ERROR) << "Blower speed out of range, not sent to head: " << param.rpm;
        return false;
    }
    LOG(INFO) << "Sending to head: StartBlower\n" << gas::ToString(param);
    return ExecuteBool(CreateStartBlowerMessage(param));
}

bool SimpleHeadCommands::StopBlower()
{
    LOG(INFO) << "Sending to head: StopBlower";
    return ExecuteBool(CreateCommandMessage(Head::Function::kStopBlower));
}

bool SimpleHeadCommands::UpdateBlowerSpeed(const UpdateBlowerSpeedParam& param)
{
    if (param.rpm > kMaxWireValue) {
        LOG(ERROR) << "Blower speed out of range, not sent to head: " << param.rpm;
        return false;
    }
    LOG(INFO) << "Sending to head: UpdateBlowerSpeed\n" << gas::ToString(param);
    return ExecuteBool(CreateUpdateBlowerSpeedMessage(param));
}

std::optional<ConfigurationData> SimpleHeadCommands::GetConfiguration()
{
    return Query(Head::Function::kGetConfiguration, &ReadConfiguration);
}

// True means queued. The head's verdict comes later through MessageReceived, and
// SetConfigurationResult reads it from that message; the other async setters with a Result method
// work alike.
bool SimpleHeadCommands::SetConfigurationAsync(const ConfigurationData& data)
{
    LOG(INFO) << "Sending to head (async): SetConfiguration\n" << gas::ToString(data);
    return SendAsync(CreateSetConfigurationMessage(data), Head::Function::kSetConfiguration);
}

namespace {
// A write counts only when the head confirms it.
bool Confirmed(const std::shared_ptr<HeadMessage>& message)
{
    return message && message->GetRoot()->result() == Head::Result::kSuccess;
}
}  // namespace

bool SimpleHeadCommands::SetConfigurationResult(const std::shared_ptr<HeadMessage>& message)
{
    return Confirmed(message);
}

std::optional<AdjustmentOfAmbientSensorData> SimpleHeadCommands::GetAdjustmentOfAmbientSensor()
{
    return Query(Head::Function::kGetAdjustmentOfAmbientSensor, &ReadAdjustmentOfAmbientSensor);
}

bool SimpleHeadCommands::SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data)
{
    LOG(INFO) << "Sending to head (async): SetAdjustmentOfAmbientSensor\n" << gas::ToString(data);
    return SendAsync(CreateSetAdjustmentOfAmbientSensorMessage(data), Head::Function::kSetAdjustmentOfAmbientSensor);
}

bool SimpleHeadCommands::SetAdjustmentOfAmbientSensorResult(const std::shared_ptr<HeadMessage>& message)
{
    return Confirmed(message);
}

std::optional<AdjustmentOfFlowSensorsData> SimpleHeadCommands::GetAdjustmentOfFlowSensors()
{
    return Query(Head::Function::kGetAdjustmentOfFlowSensors, &ReadAdjustmentOfFlowSensors);
}

bool SimpleHeadCommands::SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data)
{
    LOG(INFO) << "Sending to head (async): SetAdjustmentOfFlowSensors\n" << gas::ToString(data);
    return SendAsync(CreateSetAdjustmentOfFlowSensorsMessage(data), Head::Function::kSetAdjustmentOfFlowSensors);
}

bool SimpleHeadCommands::SetAdjustmentOfFlowSensorsResult(const std::shared_ptr<HeadMessage>& message)
{
    return Confirmed(message);
}

// Picks the way to clear a fault from the last exception: types 6 to 14, 16 and 18 start a self
// check, while other types, such as 15 and 17, or no exception at all lead to the plain command.
// Either way the fields below are cleared on success alone.
bool SimpleHeadCommands::ConfirmError()
{
    // Sensor and memory faults are cleared by a passing self check, not by a plain confirmation.
    bool selfCheck = false;
    if (lastException_) {
        const auto type = static_cast<int>(lastException_->type);
        selfCheck = (type >= 6 && type <= 14) || type == 16 || type == 18;
    }
    if (selfCheck) {
        LOG(INFO) << "Sending to head: Start self check";
        auto results = std::make_shared<std::vector<kesto::SelfTestResult>>();
        RunSelfTest(results);
        if (results->empty() || !results->back().passed) {
            return false;
        }
    } else {
        LOG(INFO) << "Sending to head: ConfirmError";
        const auto message = ExecuteCommand(CreateCommandMessage(Head::Function::kConfirmError));
        if (!message || message->GetRoot()->result() != Head::Result::kSuccess) {
            return false;
        }
    }
    // Needed although EvaluateMessage clears the same fields: a successful answer that still
    // carries an error state makes it set lastException_ again.
    communicationFailed_ = false;
    lastException_.reset();
    LOG(INFO) << "Received from head: OK";
    return true;
}

bool SimpleHeadCommands::SetAdjustmentSlot(const AdjustmentSlotParam& param)
{
    LOG(INFO) << "Sending to head: SetAdjustmentSlot\n" << gas::ToString(param);
    return ExecuteBool(CreateSetAdjustmentSlotMessage(param));
}

bool SimpleHeadCommands::GetSealBreakDateAsync()
{
    LOG(INFO) << "Sending to head (async): GetSealBreakDate";
    return SendAsync(CreateCommandMessage(Head::Function::kGetSealBreakDate), Head::Function::kGetSealBreakDate);
}

std::optional<SealBreakDateData> SimpleHeadCommands::GetSealBreakDateResult(
    const std::shared_ptr<HeadMessage>& message)
{
    const auto* data = message ? message->GetRoot()->data_as_SealBreakDateData() : nullptr;
    if (data == nullptr) {
        return std::nullopt;
    }
    const SealBreakDateData record{data->date()};
    LOG(INFO) << "Received from head:\n" << gas::ToString(record);
    return record;
}

bool SimpleHeadCommands::SetSealBreakDateAsync(const SealBreakDateData& data)
{
    LOG(INFO) << "Sending to head (async): SetSealBreakDate\n" << gas::ToString(data);
    return SendAsync(CreateSetSealBreakDateMessage(data), Head::Function::kSetSealBreakDate);
}

bool SimpleHeadCommands::SetSealBreakDateResult(const std::shared_ptr<HeadMessage>& message)
{
    return Confirmed(message);
}

bool SimpleHeadCommands::ResetEepromAsync()
{
    LOG(INFO) << "Sending to head (async): ResetEeprom";
    // Marked slow, so Watchdog grants slowAnswerTimeout_ and not the normal time-out before it
    // gives up.
    return SendAsync(CreateCommandMessage(Head::Function::kResetEeprom), Head::Function::kResetEeprom, true);
}

bool SimpleHeadCommands::ResetEepromResult(const std::shared_ptr<HeadMessage>& message)
{
    return Confirmed(message);
}

// Starts the self check and then fetches its result, each with a blocking command, and appends
// exactly one entry on every path. The results pointer must not be null.
void SimpleHeadCommands::RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results)
{
    LOG(INFO) << "Sending to head: StartSelfCheck";
    const auto started = ExecuteCommand(CreateCommandMessage(Head::Function::kStartSelfCheck));
    if (!started) {
        results->push_back({false, "Failed to communicate with head"});
        return;
    }
    // The head must report the self check state in its very answer to the start; another state
    // counts as a failed start, and no result is asked for.
    if (started->GetRoot()->state() != Head::DeviceState::kSelfCheck) {
        writer_->WriteCodeWithParameter(Code(kHeadErrorCode), "Failed to start head self check");
        results->push_back({false, "Failed to start head self check"});
        return;
    }
    LOG(INFO) << "Sending to head: GetSelfCheckResult";
    const auto answer = ExecuteCommand(CreateCommandMessage(Head::Function::kGetSelfCheckResult));
    if (!answer) {
        writer_->WriteCodeWithParameter(Code(kHeadErrorCode), "Did not receive self check result from head");
        results->push_back({false, "Did not receive self check result from head"});
        return;
    }
    std::string text = "Received from head:\nSelfCheckResult:\n";
    // The exceptions listed in the answer are the findings: one is enough to fail, and an absent
    // or empty list passes. Their texts go to the log, while the appended entry holds the verdict
    // alone.
    bool passed = true;
    if (const auto* entries = answer->GetRoot()->exceptions()) {
        for (const auto* entry : *entries) {
            text += gas::ToString(ReadException(*entry, answer->GetRoot()->state(), std::nullopt));
            passed = false;
        }
    }
    LOG(INFO) << text;
    results->push_back({passed, "Head self check"});
}

}  // namespace korvan::gas
