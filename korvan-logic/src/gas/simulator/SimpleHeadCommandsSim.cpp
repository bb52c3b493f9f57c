/*
 * Answers the head's command interface from a simulated process held in memory. A typical command
 * passes Accepts, which looks at the pending exception and then at the state; it acts on process_
 * or on a stored record and copies the resulting state into lastHeadState_. Accepted Async
 * commands emit their answer from within the call, and a matching Result method, where there is
 * one, evaluates that message. A blocking exception from SetException makes Accepts refuse until
 * it is cleared, normally by ConfirmError. Certificates are loaded from JSON files at
 * construction, served from memory and written back when set.
 */
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"

#include <algorithm>
#include <cstdlib>

#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/HeadMessages.h"

namespace korvan::gas {

namespace {

constexpr auto kHeadError = static_cast<kesto::ErrorCode>(-82047);
constexpr auto kHeadWarning = static_cast<kesto::ErrorCode>(82048);
// Larger certificate texts are not kept in a file.
constexpr std::size_t kMaxCertificateSize = 1024U * 1024U;

// Indexed by the numeric value of the certificate type, so the order must follow the enum. The
// array's size is also the limit CertificateIndex checks against.
constexpr std::array<const char*, 4> kCertificateFiles{
    "flow_certificate_as_left.json",   // kFlowAsLeft
    "flow_certificate_as_found.json",  // kFlowAsFound
    "time_certificate_as_left.json",   // kTimeAsLeft
    "time_certificate_as_found.json",  // kTimeAsFound
};

// Decides which way SetException goes: these types are only announced and leave the process
// running, any other type blocks the head.
bool IsDetectionWarning(Head::ExceptionType type)
{
    return type == Head::ExceptionType::kAgarNotDetected || type == Head::ExceptionType::kFilterNotDetected ||
           type == Head::ExceptionType::kLidNotDetected;
}

}  // namespace

// The base class is handed mainloop before process_ moves from it, since bases are initialised
// ahead of members. jsonFiles_ must be set before the body runs, because the body reads the
// certificates through it.
SimpleHeadCommandsSim::SimpleHeadCommandsSim(std::shared_ptr<kesto::IMainloop> mainloop,
                                             std::shared_ptr<ISimpleHeadPower> /*headPower*/,
                                             std::shared_ptr<IJsonFileFactory> jsonFiles,
                                             std::shared_ptr<report::IAudittrailWriter> writer, float tickPeriod,
                                             float rampTime) :
    ISimpleHeadCommands(mainloop),
    jsonFiles_(std::move(jsonFiles)),
    writer_(std::move(writer)),
    process_(std::move(mainloop), tickPeriod, rampTime, kSpeedNoise)
{
    headInformation_.unique_id = kUniqueId;
    // A simulated board revision; nothing depends on it.
    headInformation_.hw_version = static_cast<std::uint32_t>(std::rand() % 16);  // NOLINT(cert-msc30-c)
    headInformation_.fw_version = kFirmwareVersion;
    // AdjustmentProcedure aborts when the head has no stored speed to start from, so a fresh
    // simulated head already carries one.
    flowAdjustment_.rpm_adj = kInitialRpmAdjustment;
    for (const auto type : {Head::CertificateType::kFlowAsFound, Head::CertificateType::kFlowAsLeft,
                            Head::CertificateType::kTimeAsFound, Head::CertificateType::kTimeAsLeft}) {
        // The index is dereferenced unchecked, which holds only because the four listed types have
        // an entry in kCertificateFiles. A type added to the loop needs a file name there first.
        certificates_[*CertificateIndex(type)] = ReadCertificateFromFile(type);
    }
}

SimpleHeadCommandsSim::~SimpleHeadCommandsSim() = default;

// Maps a type to its place in kCertificateFiles, or to nullopt if it has none: 3 gives index 3, 4
// gives nullopt. A negative value becomes a huge unsigned number in the cast and fails the same
// comparison.
std::optional<std::size_t> SimpleHeadCommandsSim::CertificateIndex(Head::CertificateType type)
{
    const auto index = static_cast<std::size_t>(type);
    return index < kCertificateFiles.size() ? std::optional<std::size_t>(index) : std::nullopt;
}

// ---- state and exceptions

void SimpleHeadCommandsSim::RefreshState()
{
    // The cache is what GetLastHeadState returns and what SetException records as the state before
    // the error. Commands therefore refresh it after they have acted on process_, not before.
    lastHeadState_ = process_.GetState();
}

// Returns true if an exception blocks the head. Reporting does not clear it, so a further refused
// command writes another audit entry and emits the exception again.
bool SimpleHeadCommandsSim::ReportPendingException()
{
    if (!pendingException_) {
        return false;
    }
    // The text may come from outside (the simulator's endpoints): it goes into
    // the audit trail only as the entry's parameter, never into its message.
    if (writer_) {
        writer_->WriteCodeWithParameter(kHeadError, ToString(*pendingException_));
    }
    ExceptionReceived.Emit(*pendingException_);
    return true;
}

// Checks the state alone. On refusal the cache is refreshed here; on success that is left to the
// caller, whose command may still change the state.
bool SimpleHeadCommandsSim::AcceptsIgnoringExceptions(std::initializer_list<State> states)
{
    if (process_.IsInState(states)) {
        return true;
    }
    RefreshState();
    return false;
}

// The exception is looked at before the state. With one pending, StartBlower emits it and returns
// false even if the state would fit; in a wrong state without an exception it returns false and
// emits nothing.
bool SimpleHeadCommandsSim::Accepts(std::initializer_list<State> states)
{
    if (ReportPendingException()) {
        RefreshState();
        return false;
    }
    return AcceptsIgnoringExceptions(states);
}

void SimpleHeadCommandsSim::SetException(const std::optional<Exception>& exception)
{
    // An empty argument only drops the pending exception. It does not touch process_; leaving the
    // error state is the work of ConfirmError.
    if (!exception) {
        pendingException_.reset();
        return;
    }
    if (IsDetectionWarning(exception->type)) {
        auto warnings = std::make_shared<std::vector<Exception>>(1, *exception);
        const bool registered =
            std::any_of(registeredWarnings_.begin(), registeredWarnings_.end(),
                        [&exception](const Exception& known) { return known.type == exception->type; });
        // A registered type or suppression holds back only the audit entry. The signal below is
        // emitted in either case.
        if (!registered && !detectionWarningsSuppressed_ && writer_) {
            writer_->WriteCodeWithParameter(kHeadWarning, ToString(*exception));
        }
        WarningsReceived.Emit(warnings);
    } else {
        Exception blocking = *exception;
        // Taken from the cache before SetError, so the exception names the state the head was last
        // seen in, for example kBlowing, and not the error state it causes. Without a cached state
        // it is kUndefined.
        blocking.state = lastHeadState_.value_or(State::kUndefined);
        pendingException_ = std::move(blocking);
        process_.SetError();
    }
    // Reached after a warning too: if an earlier blocking exception is still pending, it is
    // reported again behind the warning.
    ReportPendingException();
}

bool SimpleHeadCommandsSim::ConfirmError()
{
    // The process is confirmed before the refresh, so that the cache takes the state after the
    // confirmation. GetLastException does not refresh a cached kError by itself.
    process_.ConfirmError();
    RefreshState();
    pendingException_.reset();
    return true;
}

// Hands out the pending exception without emitting it or writing to the audit trail, unlike the
// commands that go through Accepts.
std::optional<Exception> SimpleHeadCommandsSim::GetLastException()
{
    if (lastHeadState_ != State::kError) {
        RefreshState();
    }
    return pendingException_;
}

std::optional<Head::DeviceState> SimpleHeadCommandsSim::GetState()
{
    RefreshState();
    return lastHeadState_;
}

// Returns the cached state without asking process_, so it can lag behind GetState if the process
// has changed state since the last refresh.
std::optional<Head::DeviceState> SimpleHeadCommandsSim::GetLastHeadState()
{
    return lastHeadState_;
}

void SimpleHeadCommandsSim::SuppressDetectionWarnings()
{
    detectionWarningsSuppressed_ = true;
}

void SimpleHeadCommandsSim::AllowDetectionWarnings()
{
    detectionWarningsSuppressed_ = false;
}

bool SimpleHeadCommandsSim::HasCommunicationFailed()
{
    return communicationFailed_;
}

void SimpleHeadCommandsSim::ClearRegisteredWarnings()
{
    registeredWarnings_.clear();
}

// The Async commands here emit their answers before they return, so none is left waiting.
void SimpleHeadCommandsSim::ClearPendingAsyncCommand() {}

// There is no transport behind the simulated head; callers must expect null.
std::shared_ptr<kesto::IRawDataTransceiver> SimpleHeadCommandsSim::GetRawDataTransceiver()
{
    return nullptr;
}

// Appends exactly one result, so results must not be null. Only kReady passes: a head that is
// sampling or blowing fails the test. A pending exception is also emitted and audited on the way.
void SimpleHeadCommandsSim::RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results)
{
    if (ReportPendingException()) {
        results->push_back({false, "Simulated head has blocking exception"});
    } else if (process_.GetState() == State::kReady) {
        results->push_back({true, "Simulated head"});
    } else {
        results->push_back({false, "Simulated head is in wrong state"});
    }
}

// ---- simulator front

bool SimpleHeadCommandsSim::SetAmbientConditions(float pressure, float temperature, float humidity)
{
    // Refuses without reporting the exception, as this is the simulator's front and not a head
    // command. The state is not checked, so conditions can change during a run.
    if (pendingException_) {
        return false;
    }
    process_.SetAmbientConditions(pressure, temperature, humidity);
    RefreshState();
    return true;
}

void SimpleHeadCommandsSim::SetMeasurementCallback(SimpleHeadSamplingProcess::MeasurementCallback callback)
{
    process_.measurementCallback = std::move(callback);
}

// ---- measurements and runs

std::optional<RawValuesData> SimpleHeadCommandsSim::GetRawValues()
{
    // Skips the exception check: a pending exception alone neither blocks the raw values nor is
    // reported here.
    if (!AcceptsIgnoringExceptions({State::kSampling, State::kReady, State::kBlowing})) {
        return std::nullopt;
    }
    // Raw and measured values come from the same source, and the fields are copied unchanged, so
    // both views agree apart from the time they were taken.
    const auto v = process_.GetCurrentValues();
    RefreshState();
    RawValuesData raw;
    raw.time_since_startup = v.time_since_startup;
    raw.ambient_pressure_raw = v.ambient_pressure;
    raw.ambient_humidity_raw = v.ambient_humidity;
    raw.ambient_temperature_raw = v.ambient_temperature;
    raw.flow_sensor1_temperature_raw = v.flow_sensor1_temperature;
    raw.flow_sensor2_temperature_raw = v.flow_sensor2_temperature;
    raw.flow_sensor1_diff_pressure_raw = v.flow_sensor1_diff_pressure;
    raw.flow_sensor2_diff_pressure_raw = v.flow_sensor2_diff_pressure;
    raw.rpm_raw = v.rpm;
    raw.pwm_raw = v.pwm;
    raw.motor_current_raw = v.motor_current;
    raw.motor_voltage_raw = v.motor_voltage;
    raw.motor_temperature_raw = v.motor_temperature;
    return raw;
}

std::optional<CurrentMeasurementValues> SimpleHeadCommandsSim::GetCurrentMeasurementValues()
{
    if (ReportPendingException()) {
        RefreshState();
        return std::nullopt;
    }
    // Spelled out instead of using Accepts because a refusal must leave an exception behind. It is
    // stored but not emitted here: this call returns nullopt, and the next command through Accepts
    // reports it and is refused too, until it is cleared.
    if (!process_.IsInState({State::kSampling, State::kReady, State::kBlowing})) {
        // As a real head does: a refusal it reports as an exception of its own.
        pendingException_ = Exception{Head::ExceptionType::kNotAllowedInCurrentState, process_.GetState(), "", {}};
        RefreshState();
        return std::nullopt;
    }
    auto values = process_.GetCurrentValues();
    RefreshState();
    return values;
}

// Sampling and blowing exclude each other: both start only from kReady, and each is stopped only
// from its own running state.
bool SimpleHeadCommandsSim::StartSampling(const StartSamplingParam& param)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    process_.StartSampling(param);
    RefreshState();
    return true;
}

std::optional<StopSamplingData> SimpleHeadCommandsSim::StopSampling()
{
    if (!Accepts({State::kSampling})) {
        return std::nullopt;
    }
    auto volumes = process_.StopSampling();
    RefreshState();
    return volumes;
}

bool SimpleHeadCommandsSim::StartBlower(const StartBlowerParam& param)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    process_.StartBlower(param);
    RefreshState();
    return true;
}

bool SimpleHeadCommandsSim::StopBlower()
{
    if (!Accepts({State::kBlowing})) {
        return false;
    }
    process_.StopBlower();
    RefreshState();
    return true;
}

// Changes the speed of a running blower only; in kReady it is refused, and StartBlower has to come
// first.
bool SimpleHeadCommandsSim::UpdateBlowerSpeed(const UpdateBlowerSpeedParam& param)
{
    if (!Accepts({State::kBlowing})) {
        return false;
    }
    process_.UpdateBlowerSpeed(param);
    RefreshState();
    return true;
}

// ---- identification and records

std::optional<HeadInformationData> SimpleHeadCommandsSim::GetHeadInformation()
{
    if (!Accepts({State::kReady, State::kSampling, State::kBlowing})) {
        return std::nullopt;
    }
    headInformation_.fw_version = kFirmwareVersion;
    RefreshState();
    return headInformation_;
}

bool SimpleHeadCommandsSim::SetHeadInformation(const HeadInformationData& data)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    headInformation_ = data;
    // The firmware version cannot be written: whatever data carries, a later read returns
    // kFirmwareVersion. The other fields are kept as sent.
    headInformation_.fw_version = kFirmwareVersion;
    RefreshState();
    return true;
}

std::optional<ConfigurationData> SimpleHeadCommandsSim::GetConfiguration()
{
    if (!Accepts({State::kReady, State::kSampling})) {
        return std::nullopt;
    }
    RefreshState();
    return configuration_;
}

// The record is stored before the answer goes out, so a handler that reads it back gets the new
// values. The other setters with an answer keep the same order.
bool SimpleHeadCommandsSim::SetConfigurationAsync(const ConfigurationData& data)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    configuration_ = data;
    RefreshState();
    EmitAnswer(Head::Function::kSetConfiguration);
    return true;
}

// Any message counts as success. A refused write returns false from the Async call and emits no
// answer, so there is no failure to read out of the message.
bool SimpleHeadCommandsSim::SetConfigurationResult(const std::shared_ptr<HeadMessage>& message)
{
    return message != nullptr;
}

// Readable while sampling but not while blowing; writing needs kReady.
std::optional<AdjustmentOfAmbientSensorData> SimpleHeadCommandsSim::GetAdjustmentOfAmbientSensor()
{
    if (!Accepts({State::kReady, State::kSampling})) {
        return std::nullopt;
    }
    RefreshState();
    return ambientAdjustment_;
}

bool SimpleHeadCommandsSim::SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    ambientAdjustment_ = data;
    RefreshState();
    EmitAnswer(Head::Function::kSetAdjustmentOfAmbientSensor);
    return true;
}

bool SimpleHeadCommandsSim::SetAdjustmentOfAmbientSensorResult(const std::shared_ptr<HeadMessage>& message)
{
    return message != nullptr;
}

std::optional<AdjustmentOfFlowSensorsData> SimpleHeadCommandsSim::GetAdjustmentOfFlowSensors()
{
    if (!Accepts({State::kReady, State::kSampling})) {
        return std::nullopt;
    }
    RefreshState();
    return flowAdjustment_;
}

bool SimpleHeadCommandsSim::SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    flowAdjustment_ = data;
    RefreshState();
    EmitAnswer(Head::Function::kSetAdjustmentOfFlowSensors);
    return true;
}

bool SimpleHeadCommandsSim::SetAdjustmentOfFlowSensorsResult(const std::shared_ptr<HeadMessage>& message)
{
    return message != nullptr;
}

// Emits no message: the return value is the whole answer.
bool SimpleHeadCommandsSim::SetAdjustmentSlot(const AdjustmentSlotParam& param)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    adjustmentSlot_ = param.adjustment_slot;
    RefreshState();
    return true;
}

// ---- seal-break date and EEPROM

bool SimpleHeadCommandsSim::GetSealBreakDateAsync()
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    RefreshState();
    // The date is kept by process_, not in a record here. The set message serves as the answer
    // because it carries the date as its payload, which is what GetSealBreakDateResult looks for.
    const auto builder = CreateSetSealBreakDateMessage({process_.GetSealBreakDate()});
    // The string copies the bytes, since the builder's buffer ends with this function. The size is
    // passed explicitly because the binary data may contain zero bytes.
    auto message = HeadMessage::FromBytes(
        std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize()));
    MessageReceived.Emit(std::move(message));
    return true;
}

std::optional<SealBreakDateData> SimpleHeadCommandsSim::GetSealBreakDateResult(
    const std::shared_ptr<HeadMessage>& message)
{
    // The accessor gives null if the message carries another payload. A null message and an answer
    // from EmitAnswer, which has no payload, both end in nullopt.
    const auto* data = message ? message->GetRoot()->data_as_SealBreakDateData() : nullptr;
    if (data == nullptr) {
        return std::nullopt;
    }
    const SealBreakDateData date{data->date()};
    // Several lines: the log file's, not the terminal's.
    LOG(DEBUG) << "Received from head:\n" << ToString(date);
    return date;
}

bool SimpleHeadCommandsSim::SetSealBreakDateAsync(const SealBreakDateData& data)
{
    if (!Accepts({State::kReady})) {
        return false;
    }
    process_.SetSealBreakDate(data.date);
    RefreshState();
    EmitAnswer(Head::Function::kSetSealBreakDate);
    return true;
}

bool SimpleHeadCommandsSim::SetSealBreakDateResult(const std::shared_ptr<HeadMessage>& message)
{
    return message != nullptr;
}

// Does not ask Accepts, so it is answered in any state and with an exception pending. Records and
// certificates stay as they are.
bool SimpleHeadCommandsSim::ResetEepromAsync()
{
    // The simulated head keeps no EEPROM: the reset is only answered.
    EmitAnswer(Head::Function::kResetEeprom);
    return true;
}

bool SimpleHeadCommandsSim::ResetEepromResult(const std::shared_ptr<HeadMessage>& message)
{
    return message != nullptr;
}

// Builds the bare acknowledgement, function and state without data, and passes it through bytes so
// that receivers get an ordinary HeadMessage. The state is read from process_ directly, not from
// the cache.
void SimpleHeadCommandsSim::EmitAnswer(Head::Function function)
{
    // 64 is only the initial buffer size; the builder grows if needed.
    flatbuffers::FlatBufferBuilder builder(64);
    Head::MessageBuilder root(builder);
    root.add_function(function);
    root.add_state(process_.GetState());
    builder.Finish(root.Finish());
    MessageReceived.Emit(HeadMessage::FromBytes(
        std::string(reinterpret_cast<const char*>(builder.GetBufferPointer()), builder.GetSize())));
}

// ---- certificates

bool SimpleHeadCommandsSim::GetCertificateAsync(const CertificateParam& param)
{
    if (!Accepts({State::kReady, State::kSampling, State::kBlowing})) {
        return false;
    }
    RefreshState();
    const auto index = CertificateIndex(param.type);
    if (!index) {
        return false;
    }
    // Served from memory without reading the file. A certificate that was never set, or was reset,
    // arrives with an empty text.
    CertificateReceived.Emit(certificates_[*index]);
    return true;
}

bool SimpleHeadCommandsSim::SetCertificateAsync(const Certificate& certificate)
{
    if (!Accepts({State::kSampling, State::kReady})) {
        return false;
    }
    RefreshState();
    // A type without a file of its own would otherwise land in another certificate's file.
    const auto index = CertificateIndex(certificate.type);
    if (!index) {
        LOG(ERROR) << "Unexpected certificate type";
        return false;
    }
    // Memory is updated first and does not depend on the file: a text that fails to parse is
    // logged and leaves the file alone, yet GetCertificateAsync returns it for the life of this
    // object.
    certificates_[*index] = certificate;
    WriteCertificateToFile(certificate);
    CertificateWritten.Emit();
    return true;
}

Certificate SimpleHeadCommandsSim::ReadCertificateFromFile(Head::CertificateType type)
{
    Certificate certificate{type, {}};
    const auto index = CertificateIndex(type);
    if (!index) {
        LOG(ERROR) << "Unexpected certificate type";
        return certificate;
    }
    if (!jsonFiles_) {
        return certificate;
    }
    const auto file = jsonFiles_->GetJsonFile(kCertificateFiles[*index], false);
    // A reset leaves null in the file, and empty() is true for null as well as for an empty
    // object, so the text stays empty and not "null". Otherwise the text is formatted anew: its
    // line breaks and spaces can differ from those that were set.
    if (file && !file->GetJson().empty()) {
        certificate.blob = file->GetJson().toStyledString();
    }
    return certificate;
}

void SimpleHeadCommandsSim::WriteCertificateToFile(const Certificate& certificate)
{
    Json::Value json;  // an empty text is a reset: the file then holds null
    // Parsing comes before the file is touched, so an invalid or oversized text leaves the stored
    // certificate intact. An empty text skips the parser, which would not accept it as a document.
    if (!certificate.blob.empty() && !kesto::ParseJsonText(certificate.blob, json, nullptr, kMaxCertificateSize)) {
        LOG(ERROR) << "Failed to parse certificate blob into valid JSON";
        return;
    }
    const auto index = CertificateIndex(certificate.type);
    if (!index || !jsonFiles_) {
        return;
    }
    const auto file = jsonFiles_->GetJsonFile(kCertificateFiles[*index], false);
    if (!file) {
        return;
    }
    file->GetJson() = std::move(json);
    // Flush runs only if Write succeeded; a failure of either is logged and not passed to the
    // caller.
    if (!file->Write() || !file->Flush()) {
        LOG(ERROR) << "Failed to write certificate data to " << file->GetPath() << "/" << file->GetName();
    }
}

}  // namespace korvan::gas
