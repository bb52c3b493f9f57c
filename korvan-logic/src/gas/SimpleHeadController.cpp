/*
 * Connects the instrument to its measuring head through the command link, power control and device
 * keys that Initialize hands over. Calls that talk to the head first ask whether its power is
 * Ready, and those that read the state or exchange head information also decline while an async
 * job runs. Answers and failures signalled by the link come back as a yes or no to
 * ContinueInAsyncStateMachine, which moves the running job on. The power check fails until
 * Initialize has supplied a power object, so early callers get a neutral answer instead of
 * reaching the link.
 */
#include "korvan-logic/gas/SimpleHeadController.h"

#include "gas/SimpleHeadControllerCodes.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::gas {

// Turns the raw device state into the coarser state shown to callers, by position in a table whose
// first entry belongs to raw value 2. Raw 4 gives index 2 and so Calibrating; raw 12 gives index
// 10, past the end, and so Undefined.
SimpleHeadState ToSimpleHeadState(Head::DeviceState state)
{
    // The order is the mapping, so entries must not be sorted or merged. Raw 2 and 5 both read as
    // Idle, and raw 9 and 10 both as Error. A further entry also needs the bound of 9 below
    // raised.
    static const SimpleHeadState table[] = {
        SimpleHeadState::Idle,         SimpleHeadState::StartCalibrating, SimpleHeadState::Calibrating,
        SimpleHeadState::Idle,         SimpleHeadState::StartMeasuring,   SimpleHeadState::Measuring,
        SimpleHeadState::StopMeasuring, SimpleHeadState::Error,           SimpleHeadState::Error,
        SimpleHeadState::SelfTest,
    };
    // The subtraction is done in int, and the outer cast brings it back to eight unsigned bits.
    // Raw 1 becomes 255 rather than -1 and fails the single upper bound, where a negative index
    // would pass it and read before the table.
    const auto index = static_cast<std::uint8_t>(static_cast<std::uint8_t>(state) - 2);
    return index <= 9 ? table[index] : SimpleHeadState::Undefined;
}

// The completion signal copies mainloop while mainloop_ moves from it. Members are initialised in
// the order the class declares them, not in the order listed here, so AsyncJobCompleted has to
// stay declared ahead of mainloop_.
SimpleHeadController::SimpleHeadController(std::shared_ptr<kesto::IMainloop> mainloop,
                                           std::shared_ptr<report::IAudittrailWriter> writer,
                                           std::shared_ptr<kesto::IPowerManager> powerManager,
                                           const std::shared_ptr<settings::Configurations>& configurations,
                                           std::shared_ptr<SettingsRepository> settingsRepository) :
    AsyncJobCompleted(mainloop),
    settingsRepository_(std::move(settingsRepository)),
    writer_(std::move(writer)),
    powerManager_(std::move(powerManager)),
    mainloop_(std::move(mainloop)),
    clock_(kesto::SystemTime::GetRealtimeUtcClock)
{
    // Without configurations the mode and both validity periods keep the values the class gives
    // them.
    if (configurations) {
        const auto& section = configurations->GetSimpleHeadController();
        operationMode_ = static_cast<Head::OperationMode>(section.GetOperationMode());
        flowValidityMonths_ = section.GetFlowCalibration().GetFlowValidityMonths();
        timeValidityMonths_ = configurations->GetTimeCalibration().GetTimeValidityMonths();
    }
    // Outside the block above, so that the sampling parameters agree with operationMode_ whether
    // or not a configuration was given.
    samplingParam_.operation_mode = operationMode_;
    // Connected first, so delivered after every later slot: a write's mark
    // goes once the rows the act writes on its completion are written.
    AsyncJobCompleted.Connect([this](bool, Job job) { EndHeadWrite(job); });
}

SimpleHeadController::~SimpleHeadController() = default;

// The link must not be null, since its signals are connected here without a test; the power object
// and the keys may be, and are tested where they are used. The slots hold a plain pointer to this
// controller, so no signal may fire once it is gone.
void SimpleHeadController::Initialize(std::shared_ptr<ISimpleHeadCommands> commands,
                                      std::shared_ptr<settings::DeviceKeys> deviceKeys,
                                      std::shared_ptr<ISimpleHeadPower> headPower)
{
    headPower_ = std::move(headPower);
    deviceKeys_ = std::move(deviceKeys);
    commands_ = std::move(commands);
    commands_->MessageReceived.Connect([this](std::shared_ptr<HeadMessage> m) { SimpleHeadMessageReceived(m); });
    commands_->CertificateReceived.Connect([this](const Certificate& c) { OnCertificateReceived(c); });
    commands_->CertificateWritten.Connect([this] { SetCertificateAsyncCallback(); });
    // All three failure signals reach the state machine as the same false, and the details are
    // dropped here. Whoever needs the cause asks the link afterwards through GetLastException or
    // GetHeadErrorCode.
    commands_->ExceptionReceived.Connect([this](const Exception&) { ContinueInAsyncStateMachine(false); });
    commands_->ExceptionSkipped.Connect([this](const Exception&) { ContinueInAsyncStateMachine(false); });
    commands_->ErrorOccurred.Connect([this](kesto::ErrorCode) { ContinueInAsyncStateMachine(false); });
}

// ---- head checks

bool SimpleHeadController::IsPowerReady()
{
    return headPower_ && headPower_->GetStateId() == SimpleHeadPowerStateId::Ready;
}

// Judges by the last state the link holds, and a head without one counts as unavailable. Plain
// kError does not, which is what lets ConfirmHeadError reach a head that has an error to confirm.
bool SimpleHeadController::IsHeadUnavailable()
{
    const auto state = commands_ ? commands_->GetLastHeadState() : std::nullopt;
    if (!state || *state == Head::DeviceState::kCriticalError) {
        return true;
    }
    return !IsPowerReady();
}

// The stricter check, used before a certificate is sent: kError blocks here too.
bool SimpleHeadController::IsHeadInErrorOrUnavailable()
{
    const auto state = commands_ ? commands_->GetLastHeadState() : std::nullopt;
    if (!state || *state == Head::DeviceState::kError) {
        return true;
    }
    return IsHeadUnavailable();
}

// Uses GetState rather than the last held state. Blowing and sampling count as ready beside
// kReady, so a measurement under way does not turn the answer to false. No state, kUndefined or
// kError also leaves an audit row.
bool SimpleHeadController::IsHeadReadyForMeasurement()
{
    if (!IsPowerReady()) {
        return false;
    }
    const auto state = commands_->GetState();
    if (state && *state != Head::DeviceState::kUndefined && *state != Head::DeviceState::kError) {
        return *state == Head::DeviceState::kReady || *state == Head::DeviceState::kBlowing ||
               *state == Head::DeviceState::kSampling;
    }
    writer_->WriteCodeWithParameter(HeadCode(kHeadError), "Head is in faulty state");
    return false;
}

// ---- head state and errors

kesto::ErrorCode SimpleHeadController::GetHeadErrorCode()
{
    // An exception outranks a communication failure: with both present the answer is kHeadError.
    // Code 0 means neither.
    if (commands_ && commands_->GetLastException()) {
        return HeadCode(kHeadError);
    }
    if (commands_ && commands_->HasCommunicationFailed()) {
        return HeadCode(kHeadCommunicationFailed);
    }
    return HeadCode(0);
}

std::optional<Exception> SimpleHeadController::GetLastException()
{
    return commands_ ? commands_->GetLastException() : std::nullopt;
}

bool SimpleHeadController::ConfirmHeadError()
{
    if (IsHeadUnavailable()) {
        return false;
    }
    return commands_->ConfirmError();
}

// An empty answer can mean no power, a running job or a head that gave no state; only the last is
// reported, as the other two are normal.
std::optional<SimpleHeadState> SimpleHeadController::GetSimpleHeadState()
{
    if (!IsPowerReady() || IsAsyncJobRunning() || !commands_) {
        return std::nullopt;
    }
    const auto state = commands_->GetState();
    if (!state) {
        // Polled every tenth of a second by some screens: a head that stays away is
        // written down once, not once per poll.
        if (!stateFailureReported_) {
            writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get state from head");
            stateFailureReported_ = true;
        } else {
            stateFailures_.Refuse("Failed to get state from head");
        }
        return std::nullopt;
    }
    // An answer rearms the report, so the next outage gets its own row. Three failed polls, one
    // good one and another failed one give two rows, with the second and third failures going to
    // stateFailures_.
    stateFailureReported_ = false;
    return ToSimpleHeadState(*state);
}

// Passes the same gates as GetSimpleHeadState but takes the state the link already holds. A
// missing one is not reported and leaves stateFailureReported_ alone.
std::optional<SimpleHeadState> SimpleHeadController::GetLastSimpleHeadState()
{
    if (!IsPowerReady() || IsAsyncJobRunning() || !commands_) {
        return std::nullopt;
    }
    const auto state = commands_->GetLastHeadState();
    return state ? std::optional<SimpleHeadState>(ToSimpleHeadState(*state)) : std::nullopt;
}

// ---- head information

std::string SimpleHeadController::GetOperationModeText()
{
    // The mode comes from a configured number by a plain cast, so it can lie outside 0 to 3 and
    // then ends in the default.
    switch (static_cast<int>(operationMode_)) {
    case 0:
        return "SLPM";
    case 1:
        return "LPM";
    case 2:
        return "NLPM";
    case 3:
        return "RPML";
    default:
        return "unknown";
    }
}

// No power and a running job both answer kHeadCommunicationFailed without a row; kHeadError means
// the link was asked and returned nothing.
kesto::ErrorCode SimpleHeadController::DownloadHeadInformationData()
{
    if (!IsPowerReady() || IsAsyncJobRunning()) {
        return HeadCode(kHeadCommunicationFailed);
    }
    auto data = commands_->GetHeadInformation();
    if (!data) {
        LOG(ERROR) << "Failed to download head information";
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get head information from head");
        return HeadCode(kHeadError);
    }
    LOG(TRACE) << "Cached head information";
    // Replaced only on success, so a failed download keeps the information read before.
    headInformation_ = std::move(data);
    return HeadCode(0);
}

// Leaves the cached headInformation_ as it is; DownloadHeadInformationData is what refreshes it.
kesto::ErrorCode SimpleHeadController::UploadHeadInformationData(const HeadInformationData& data)
{
    if (!IsPowerReady() || IsAsyncJobRunning()) {
        return HeadCode(kHeadCommunicationFailed);
    }
    if (!commands_->SetHeadInformation(data)) {
        LOG(ERROR) << "Failed to upload head information";
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send head information to head");
        return HeadCode(kHeadError);
    }
    LOG(TRACE) << "Uploaded head information";
    return HeadCode(0);
}

// ---- power, warnings, self test

void SimpleHeadController::ClearRegisteredWarnings()
{
    if (commands_) {
        commands_->ClearRegisteredWarnings();
    }
    LOG(INFO) << "Reseted Warning Counter";
}

// Hands back the raw line at once, while the callback tells when the boot loader's session may
// start. Callers must wait for the callback before they use the line.
std::shared_ptr<kesto::IRawDataTransceiver> SimpleHeadController::SwitchToBootloader(PowerStateCallback callback)
{
    // The line is lent at once; the boot loader's session starts only when the
    // link has also ended the step it was on, without the main loop waiting
    // for a silent head's deadline meanwhile.
    auto* link = dynamic_cast<SimpleHeadCommands*>(commands_.get());
    if (headPower_) {
        if (link != nullptr) {
            // The lambda is built before the assignment, so it takes over the caller's callback
            // and then replaces it. It also holds commands_, because link is a plain pointer into
            // that object and must outlive the wait.
            callback = [commands = commands_, link, callback = std::move(callback)](SimpleHeadPowerStateId state) {
                link->WhenLineQuiet([commands, callback, state] {
                    // Tested here because the wrapper is never empty itself, even when the caller
                    // passed no callback.
                    if (!callback.empty()) {
                        callback(state);
                    }
                });
            };
        }
        headPower_->ChangeToBootloader(std::move(callback));
    }
    return commands_ ? commands_->GetRawDataTransceiver() : nullptr;
}

void SimpleHeadController::SuppressDetectionWarnings()
{
    if (commands_) {
        commands_->SuppressDetectionWarnings();
    }
}

void SimpleHeadController::AllowDetectionWarnings()
{
    if (commands_) {
        commands_->AllowDetectionWarnings();
    }
}

// Without a power object nothing is switched and the callback is not called; TurnOffSimpleHead
// behaves the same.
void SimpleHeadController::TurnOnSimpleHead(PowerStateCallback callback)
{
    if (headPower_) {
        headPower_->TurnOn(std::move(callback));
    }
}

void SimpleHeadController::TurnOffSimpleHead(PowerStateCallback callback)
{
    if (headPower_) {
        headPower_->TurnOff(std::move(callback));
    }
}

void SimpleHeadController::NotifySimpleHeadActivity()
{
    if (headPower_) {
        headPower_->UpdateActivityTime();
    }
}

// When the link cannot test itself, a failed entry is appended, so the caller's list shows a
// failure instead of staying silent. The list must exist.
void SimpleHeadController::RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results)
{
    if (commands_ && dynamic_cast<kesto::ISelfTestable*>(commands_.get()) != nullptr) {
        LOG(TRACE) << "Running simple head selftest from simple head controller";
        commands_->RunSelfTest(results);
        return;
    }
    LOG(ERROR) << "Failed to run selftest";
    results->push_back({false, "Head was not ready for selftest"});
}

// Looks at power alone; a powered head in an error state is not reported here.
bool SimpleHeadController::IsSimpleHeadNotReady()
{
    return !IsPowerReady();
}

}  // namespace korvan::gas
