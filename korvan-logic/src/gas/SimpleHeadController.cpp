#include "korvan-logic/gas/SimpleHeadController.h"

#include <algorithm>
#include <cmath>

#include "kesto-settings/SettingsList.h"
#include "kesto-settings/SettingsValue.h"
#include "kesto-utils/Conversions.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/gas/HeadMessages.h"
#include "korvan-logic/gas/SimpleHeadCommands.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/settings/Configurations.h"
#include "korvan-logic/settings/DeviceKeys.h"
#include "korvan-logic/settings/SettingsRepository.h"

namespace korvan::gas {
namespace {

using Job = SimpleHeadControllerAsyncJob;
using report::IAudittrailWriter;

constexpr int kHeadError = -82047;
constexpr int kHeadCommunicationFailed = -82923;
constexpr int kInstrumentNotReady = -74779;

kesto::ErrorCode HeadCode(int code)
{
    return static_cast<kesto::ErrorCode>(code);
}

int OperationModeOf(const std::string& text)
{
    if (text == "LPM") {
        return 1;
    }
    if (text == "NLPM") {
        return 2;
    }
    if (text == "RPML") {
        return 3;
    }
    return 0;
}

bool AnyFailed(const Json::Value& certificate)
{
    for (const auto& result : FlowCertificateData::GetStringList(certificate, "Calibration", "Result")) {
        if (result == "Failed") {
            return true;
        }
    }
    return false;
}

}  // namespace

SimpleHeadState ToSimpleHeadState(Head::DeviceState state)
{
    static const SimpleHeadState table[] = {
        SimpleHeadState::Idle,         SimpleHeadState::StartCalibrating, SimpleHeadState::Calibrating,
        SimpleHeadState::Idle,         SimpleHeadState::StartMeasuring,   SimpleHeadState::Measuring,
        SimpleHeadState::StopMeasuring, SimpleHeadState::Error,           SimpleHeadState::Error,
        SimpleHeadState::SelfTest,
    };
    const auto index = static_cast<std::uint8_t>(static_cast<std::uint8_t>(state) - 2);
    return index <= 9 ? table[index] : SimpleHeadState::Undefined;
}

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
    if (configurations) {
        const auto& section = configurations->GetSimpleHeadController();
        operationMode_ = static_cast<Head::OperationMode>(section.GetOperationMode());
        flowValidityMonths_ = section.GetFlowCalibration().GetFlowValidityMonths();
        timeValidityMonths_ = configurations->GetTimeCalibration().GetTimeValidityMonths();
    }
    samplingParam_.operation_mode = operationMode_;
}

SimpleHeadController::~SimpleHeadController() = default;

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
    commands_->ExceptionReceived.Connect([this](const Exception&) { ContinueInAsyncStateMachine(false); });
    commands_->ExceptionSkipped.Connect([this](const Exception&) { ContinueInAsyncStateMachine(false); });
    commands_->ErrorOccurred.Connect([this](kesto::ErrorCode) { ContinueInAsyncStateMachine(false); });
}

// ---- head checks

bool SimpleHeadController::IsPowerReady()
{
    return headPower_ && headPower_->GetStateId() == SimpleHeadPowerStateId::Ready;
}

bool SimpleHeadController::IsHeadUnavailable()
{
    const auto state = commands_ ? commands_->GetLastHeadState() : std::nullopt;
    if (!state || *state == Head::DeviceState::kCriticalError) {
        return true;
    }
    return !IsPowerReady();
}

bool SimpleHeadController::IsHeadInErrorOrUnavailable()
{
    const auto state = commands_ ? commands_->GetLastHeadState() : std::nullopt;
    if (!state || *state == Head::DeviceState::kError) {
        return true;
    }
    return IsHeadUnavailable();
}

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

// ---- start and stop

bool SimpleHeadController::StartHead(bool calibration, const StartSamplingParam& param)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return false;
    }
    const bool ready = powerManager_ && (calibration ? powerManager_->IsCalibrating() : powerManager_->IsSampling());
    if (!ready) {
        LOG(ERROR) << (calibration ? "Cannot prepare power manager for calibration"
                                   : "Cannot prepare power manager for sampling");
        writer_->WriteCode(HeadCode(kInstrumentNotReady));
        if (!errorSlot_.empty()) {
            errorSlot_(HeadCode(kInstrumentNotReady));
        }
        return false;
    }
    samplingParam_ = param;
    const bool started = commands_->StartSampling(samplingParam_);
    if (started) {
        writer_->Write(calibration ? IAudittrailWriter::kCategoryCalibration : IAudittrailWriter::kCategoryTechnical,
                       "Blower started");
    } else {
        writer_->Write(IAudittrailWriter::kCategoryWarning,
                       calibration ? "Failed to start blower" : "Failed to start sampling");
    }
    return started;
}

bool SimpleHeadController::StartSampling(unsigned targetVolume, const CalibrationPoint& point)
{
    StartSamplingParam param;
    param.operation_mode = operationMode_;
    param.target_volume = targetVolume;
    param.adjustment_slot = point.GetAdjustmentSlot();
    param.flow_rate = point.GetFlowRate() > 0 ? static_cast<std::uint32_t>(point.GetFlowRate()) : 0U;
    return StartHead(false, param);
}

bool SimpleHeadController::StartCalibrationSampling(int adjustmentSlot, unsigned targetVolume, unsigned flowRate)
{
    StartSamplingParam param;
    param.operation_mode = operationMode_;
    param.target_volume = targetVolume;
    param.adjustment_slot = adjustmentSlot;
    param.flow_rate = flowRate;
    return StartHead(true, param);
}

bool SimpleHeadController::Stop(bool calibration)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return false;
    }
    if (commands_->StopSampling()) {
        writer_->Write(calibration ? IAudittrailWriter::kCategoryCalibration : IAudittrailWriter::kCategoryTechnical,
                       "Blower stopped");
        return true;
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning,
                   calibration ? "Failed to stop blower" : "Failed to stop sampling");
    return false;
}

bool SimpleHeadController::StopSampling()
{
    return Stop(false);
}

bool SimpleHeadController::StopCalibrationSampling()
{
    return Stop(true);
}

kesto::ErrorCode SimpleHeadController::StopBlower()
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return HeadCode(kHeadError);
    }
    if (commands_->StopBlower()) {
        blowerStopped_ = true;
        writer_->Write(IAudittrailWriter::kCategoryTechnical, "Blower stopped");
        return HeadCode(0);
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to stop blower");
    return HeadCode(kHeadError);
}

bool SimpleHeadController::CancelSampling()
{
    if (IsHeadInErrorOrUnavailable()) {
        return false;
    }
    if (!commands_->StopSampling() && !commands_->StopBlower()) {
        return false;
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning, "Sampling process was cancelled");
    return true;
}

kesto::ErrorCode SimpleHeadController::StartBlower(unsigned rpm)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return HeadCode(kHeadError);
    }
    const auto last = commands_->GetLastHeadState();
    LOG(TRACE) << "Last state: " << static_cast<unsigned>(last.value_or(Head::DeviceState{}));
    if (!blowerStopped_ && (last == Head::DeviceState::kStartBlower || last == Head::DeviceState::kBlowing)) {
        return UpdateBlowerSpeed(rpm);
    }
    blowerParam_.rpm = rpm;
    if (commands_->StartBlower(blowerParam_)) {
        blowerStopped_ = false;
        writer_->Write(IAudittrailWriter::kCategoryTechnical, "Blower started");
        return HeadCode(0);
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to start blower");
    return HeadCode(kHeadError);
}

kesto::ErrorCode SimpleHeadController::UpdateBlowerSpeed(unsigned rpm)
{
    if (IsHeadInErrorOrUnavailable()) {
        return HeadCode(kHeadError);
    }
    blowerSpeedParam_.rpm = rpm;
    if (commands_->UpdateBlowerSpeed(blowerSpeedParam_)) {
        writer_->WriteWithParameter(IAudittrailWriter::kCategoryTechnical, "Changed Blower speed",
                                    std::to_string(rpm));
        return HeadCode(0);
    }
    writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to change blower speed");
    return HeadCode(kHeadError);
}

// ---- head state and errors

kesto::ErrorCode SimpleHeadController::GetHeadErrorCode()
{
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
    stateFailureReported_ = false;
    return ToSimpleHeadState(*state);
}

std::optional<SimpleHeadState> SimpleHeadController::GetLastSimpleHeadState()
{
    if (!IsPowerReady() || IsAsyncJobRunning() || !commands_) {
        return std::nullopt;
    }
    const auto state = commands_->GetLastHeadState();
    return state ? std::optional<SimpleHeadState>(ToSimpleHeadState(*state)) : std::nullopt;
}

// ---- measurements

std::optional<CurrentMeasurementValues> SimpleHeadController::GetCurrentMeasurementValues()
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    auto values = commands_->GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get current measurement values from head");
    }
    return values;
}

std::optional<CurrentMeasurementValues> SimpleHeadController::GetCurrentMeasurementValuesIfHeadReady()
{
    return IsHeadReadyForMeasurement() ? GetCurrentMeasurementValues() : std::nullopt;
}

bool SimpleHeadController::GetAmbientConditions(float& pressure, float& temperature, float& humidity)
{
    if (IsHeadInErrorOrUnavailable()) {
        return false;
    }
    const auto values = commands_->GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get ambient conditions from head");
        return false;
    }
    pressure = values->ambient_pressure;
    temperature = values->ambient_temperature;
    humidity = values->ambient_humidity;
    return true;
}

bool SimpleHeadController::GetAmbientConditionsIfHeadReady(float& pressure, float& temperature, float& humidity)
{
    return IsHeadReadyForMeasurement() && GetAmbientConditions(pressure, temperature, humidity);
}

std::optional<float> SimpleHeadController::GetCurrentFlow()
{
    const auto values = GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get current flow fom head");
        return std::nullopt;
    }
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM:
        return values->standard_volume_flow;
    case Head::OperationMode::kLPM:
        return values->volume_flow;
    case Head::OperationMode::kNLPM:
        return values->mass_flow_mean;
    case Head::OperationMode::kRPML:
        return values->rpm_volume_flow;
    }
    return std::nullopt;
}

std::optional<float> SimpleHeadController::GetIntegratedVolume()
{
    const auto values = GetCurrentMeasurementValues();
    if (!values) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get integrated volume from head");
        return std::nullopt;
    }
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM:
        return values->integration_standard_liter;
    case Head::OperationMode::kNLPM:
        return values->integration_norm_liter;
    case Head::OperationMode::kLPM:
    case Head::OperationMode::kRPML:
        return values->integration_liter;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> SimpleHeadController::GetRawValues()
{
    if (IsHeadUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    const auto values = commands_->GetRawValues();
    return values ? std::optional<std::uint32_t>(values->time_since_startup) : std::nullopt;
}

std::optional<AdjustmentOfAmbientSensorData> SimpleHeadController::GetAdjustmentOfAmbientSensor()
{
    if (IsHeadUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    auto data = commands_->GetAdjustmentOfAmbientSensor();
    if (!data) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get adjustment data of ambient sensors from head");
    }
    return data;
}

std::optional<AdjustmentOfFlowSensorsData> SimpleHeadController::GetAdjustmentOfFlowSensors(int adjustmentSlot)
{
    if (IsHeadUnavailable() || IsAsyncJobRunning()) {
        return std::nullopt;
    }
    commands_->SetAdjustmentSlot({adjustmentSlot});
    auto data = commands_->GetAdjustmentOfFlowSensors();
    if (!data) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get adjustment data of flow sensors from head");
    }
    return data;
}

std::optional<ConfigurationData> SimpleHeadController::GetConfiguration()
{
    if (IsHeadUnavailable()) {
        return std::nullopt;
    }
    auto data = commands_->GetConfiguration();
    if (!data) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to get configuration from head");
    }
    return data;
}

kesto::ErrorCode SimpleHeadController::GetProgress(std::shared_ptr<kesto::CountDown> countDown)
{
    const auto values = GetCurrentMeasurementValues();
    if (!values) {
        LOG(TRACE) << "Failed to get measurement from head";
        return HeadCode(kHeadCommunicationFailed);
    }
    float volume = 0;
    float flow = static_cast<float>(samplingParam_.flow_rate);
    switch (samplingParam_.operation_mode) {
    case Head::OperationMode::kSLPM:
        volume = values->integration_standard_liter;
        break;
    case Head::OperationMode::kLPM:
        volume = values->integration_liter;
        break;
    case Head::OperationMode::kNLPM:
        volume = values->integration_norm_liter;
        break;
    case Head::OperationMode::kRPML:
        volume = values->integration_liter;
        flow = values->volume_flow;
        break;
    default:
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Invalid operation mode is configured");
        return HeadCode(kHeadCommunicationFailed);
    }
    // Without flow the remaining time means nothing; the count-down keeps its value.
    if (!(flow > 0)) {
        LOG(WARNING) << "No flow to estimate the remaining sampling time from";
        return HeadCode(kHeadCommunicationFailed);
    }
    const auto now = kesto::SystemTime::GetMonotonicClock();
    const kesto::Duration elapsed =
        countDown->start == 0 ? kesto::Duration(0) : kesto::ToDuration(static_cast<float>(now - countDown->start));
    const kesto::Duration remaining =
        kesto::ToDuration((static_cast<float>(samplingParam_.target_volume) - volume) * 60.0F / flow);
    countDown->total = elapsed + remaining;
    const auto left = countDown->total - elapsed;
    LOG(TRACE) << "Remaining duration" << kesto::FormatDurationMinutesSeconds(left.count() > 0 ? left : kesto::Duration(0));
    return HeadCode(0);
}

// ---- certificates and validity

std::optional<Json::Value>* SimpleHeadController::Cache(Head::CertificateType type)
{
    switch (type) {
    case Head::CertificateType::kFlowAsLeft:
        return &flowAsLeft_;
    case Head::CertificateType::kFlowAsFound:
        return &flowAsFound_;
    case Head::CertificateType::kTimeAsLeft:
        return &timeAsLeft_;
    case Head::CertificateType::kTimeAsFound:
        return &timeAsFound_;
    }
    return nullptr;
}

std::optional<std::int64_t> SimpleHeadController::GetCalibrationDate(Head::CertificateType type)
{
    const auto* cache = Cache(type);
    if (cache == nullptr || !*cache) {
        return std::nullopt;
    }
    return CertificateJson::GetInt64(**cache, "Calibration", "CalibrationDate");
}

bool SimpleHeadController::IsDeviceSealed()
{
    return !sealBreakDate_ || *sealBreakDate_ == 0;
}

std::optional<kesto::TimePeriod> SimpleHeadController::GetRemainingSealBreakTime()
{
    if (IsDeviceSealed()) {
        return std::nullopt;
    }
    const auto now = Now();
    if (now < *sealBreakDate_) {
        return std::nullopt;
    }
    return kesto::TimePeriod(now, kesto::AddMonths(*sealBreakDate_, static_cast<int>(flowValidityMonths_)));
}

std::optional<kesto::TimePeriod> SimpleHeadController::GetRemainingCalibrationValidity()
{
    const auto date = GetCalibrationDate(Head::CertificateType::kTimeAsLeft);
    if (!date) {
        return std::nullopt;
    }
    const auto now = Now();
    if (now < *date) {
        return std::nullopt;
    }
    return kesto::TimePeriod(now, kesto::AddMonths(*date, static_cast<int>(timeValidityMonths_)));
}

std::optional<kesto::TimePeriod> SimpleHeadController::GetRemainingValidity()
{
    const auto calibration = GetRemainingCalibrationValidity();
    const auto seal = GetRemainingSealBreakTime();
    if (!calibration || !seal) {
        return std::nullopt;
    }
    return *calibration < *seal ? calibration : seal;
}

bool SimpleHeadController::IsSamplingAllowed() const
{
    if (flowAsLeft_) {
        return true;
    }
    LOG(WARNING) << "Sampling not allowed. Flow calibration is missing";
    return false;
}

bool SimpleHeadController::HasLastCalibrationFailed() const
{
    if (!flowAsLeft_ || !timeAsLeft_) {
        LOG(WARNING) << "Not all certificate as left available";
        return true;
    }
    if (AnyFailed(*flowAsLeft_)) {
        LOG(WARNING) << "Flow certificate as left is failed";
        return true;
    }
    if (CertificateJson::GetString(*timeAsLeft_, "Calibration", "Result") == "Failed") {
        LOG(WARNING) << "Timer certificate as left is failed";
        return true;
    }
    const auto date = [](const Json::Value& c) { return CertificateJson::GetInt64(c, "Calibration", "CalibrationDate"); };
    if (flowAsFound_ && date(*flowAsFound_) > date(*flowAsLeft_) && AnyFailed(*flowAsFound_)) {
        LOG(WARNING) << "Flow certificate as found is failed";
        return true;
    }
    if (timeAsFound_ && date(*timeAsFound_) > date(*timeAsLeft_) &&
        CertificateJson::GetString(*timeAsFound_, "Calibration", "Result") == "Failed") {
        LOG(WARNING) << "Timer certificate as found is failed";
        return true;
    }
    return false;
}

std::vector<std::shared_ptr<CalibrationPoint>> SimpleHeadController::GetCalibrationPoints()
{
    std::vector<std::shared_ptr<CalibrationPoint>> points;
    if (!flowAsLeft_) {
        return points;
    }
    const auto slots = FlowCertificateData::GetIntList(*flowAsLeft_, "Measurements", "Slot");
    const auto lids = FlowCertificateData::GetStringList(*flowAsLeft_, "Measurements", "LidType");
    const auto flows = FlowCertificateData::GetFloatList(*flowAsLeft_, "Measurements", "TargetFlow");
    const int mode = OperationModeOf(CertificateJson::GetString(*flowAsLeft_, "Measurements", "OperationMode"));
    const std::size_t count = std::min({slots.size(), lids.size(), flows.size()});
    if (count != slots.size() || count != lids.size() || count != flows.size()) {
        LOG(ERROR) << "Flow certificate lists of unequal length (" << slots.size() << ", " << lids.size() << ", "
                   << flows.size() << "); using the first " << count << " points";
    }
    std::vector<kesto::CalibrationSlot> configured;
    if (settingsRepository_) {
        if (const auto* list = settingsRepository_->FindSetting<SettingsSchema::CalibrationSlotList>(
                "SamplingCalibrationSlots")) {
            for (const auto& element : list->GetElements()) {
                configured.push_back(element.GetValidatedValue());
            }
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto found = std::find_if(configured.begin(), configured.end(),
                                        [&](const kesto::CalibrationSlot& s) { return s.Slot == slots[i]; });
        if (found != configured.end() && found->Enable) {
            points.push_back(std::make_shared<CalibrationPoint>(lids[i], flows[i], mode, slots[i]));
        }
    }
    return points;
}

std::string SimpleHeadController::GetOperationModeText()
{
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
    headInformation_ = std::move(data);
    return HeadCode(0);
}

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

// ---- jobs

void SimpleHeadController::Refuse(Job job)
{
    AsyncJobCompleted.Emit(false, job);
}

void SimpleHeadController::EndJob(bool ok, Job job)
{
    step_ = 0;
    AsyncJobCompleted.Emit(ok, job);
}

void SimpleHeadController::InitCertificateDataAsync()
{
    if (IsHeadInErrorOrUnavailable()) {
        LOG(ERROR) << "Failed to initialize certificates because head is turned off or in error state";
        Refuse(Job::InitCertificateData);
        return;
    }
    // A running job keeps its step; this one is refused rather than overwriting it.
    if (IsAsyncJobRunning()) {
        LOG(ERROR) << "Failed to initialize certificates because another head job is running";
        Refuse(Job::InitCertificateData);
        return;
    }
    step_ = 1;
    if (!commands_->GetCertificateAsync({Head::CertificateType::kFlowAsLeft})) {
        LOG(ERROR) << "Failed to get as-left flow certificate";
        EndJob(false, Job::InitCertificateData);
    }
}

void SimpleHeadController::ContinueInAsyncStateMachine(bool ok)
{
    struct ReadStep {
        int next;
        const char* failure;
        std::optional<Head::CertificateType> certificate;
    };
    static const ReadStep reads[] = {
        {2, "Failed to get as-found flow certificate", Head::CertificateType::kFlowAsFound},
        {3, "Failed to get as-left timer certificate", Head::CertificateType::kTimeAsLeft},
        {4, "Failed to get as-found timer certificate", Head::CertificateType::kTimeAsFound},
        {5, "Failed to get seal break date", std::nullopt},
    };
    if (step_ >= 1 && step_ <= 4) {
        const auto& read = reads[step_ - 1];
        step_ = read.next;
        if (ok) {
            const bool sent = read.certificate ? commands_->GetCertificateAsync({*read.certificate})
                                               : commands_->GetSealBreakDateAsync();
            if (sent) {
                return;
            }
        }
        LOG(ERROR) << read.failure;
        EndJob(false, Job::InitCertificateData);
        return;
    }
    static const std::pair<int, Job> ends[] = {
        {5, Job::InitCertificateData},           {6, Job::SetCertificate},
        {7, Job::SealDevice},                    {8, Job::UnsealDevice},
        {9, Job::SetAdjustmentOfAmbientSensor},  {10, Job::SetAdjustmentOfFlowSensors},
        {11, Job::SetConfiguration},             {12, Job::ResetEeprom},
    };
    for (const auto& [step, job] : ends) {
        if (step == step_) {
            EndJob(ok, job);
            return;
        }
    }
    step_ = 0;
}

void SimpleHeadController::SimpleHeadMessageReceived(std::shared_ptr<HeadMessage> message)
{
    auto finish = [this](bool ok, const char* failure) {
        if (!ok) {
            writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        }
        ContinueInAsyncStateMachine(ok);
    };
    switch (step_) {
    case 5: {
        const auto date = commands_->GetSealBreakDateResult(message);
        if (date && date->date != 0) {
            sealBreakDate_ = date->date;
        }
        ContinueInAsyncStateMachine(true);
        return;
    }
    case 7: {
        const bool ok = commands_->SetSealBreakDateResult(message);
        if (ok) {
            sealBreakDate_.reset();
        }
        finish(ok, "Failed to seal instrument");
        return;
    }
    case 8: {
        const bool ok = commands_->SetSealBreakDateResult(message);
        if (ok) {
            // The date the head now holds, which may lie before now.
            sealBreakDate_ = pendingBreakDate_;
        }
        finish(ok, "Failed to unseal instrument");
        return;
    }
    case 9:
        finish(commands_->SetAdjustmentOfAmbientSensorResult(message),
               "Failed to send adjustment data of ambient sensors to head");
        return;
    case 10:
        finish(commands_->SetAdjustmentOfFlowSensorsResult(message),
               "Failed to send adjustment data of flow sensors to head");
        return;
    case 11:
        finish(commands_->SetConfigurationResult(message), "Failed to send configuration to head");
        return;
    case 12:
        finish(commands_->ResetEepromResult(message), "Failed to reset EEPROM of head");
        return;
    default:
        LOG(ERROR) << "Received an extra message that was not ordered by the SimpleHeadController:"
                   << ToString(*message);
    }
}

void SimpleHeadController::OnCertificateReceived(const Certificate& certificate)
{
    if (!certificate.blob.empty()) {
        auto* cache = Cache(certificate.type);
        if (cache != nullptr) {
            const bool flow = certificate.type == Head::CertificateType::kFlowAsLeft ||
                              certificate.type == Head::CertificateType::kFlowAsFound;
            std::optional<Json::Value> json;
            // A certificate whose device signature fails, or was made with a key
            // this instrument does not trust, counts as unsigned.
            std::vector<kesto::Binary> trusted;
            if (deviceKeys_) {
                trusted.push_back(deviceKeys_->GetPublicKey());
            }
            if (flow) {
                if (auto parsed = FlowCertificateData::FromJsonString(certificate.blob, trusted)) {
                    json = parsed->GetJson();
                }
            } else if (auto parsed = TimeCertificateData::FromJsonString(certificate.blob)) {
                parsed->CheckDeviceSignature(trusted);
                json = parsed->GetJson();
            }
            if (!json) {
                LOG(ERROR) << "Certificate of type " << static_cast<int>(certificate.type) << " is no JSON";
            }
            *cache = std::move(json);
        }
    }
    ContinueInAsyncStateMachine(true);
}

void SimpleHeadController::SetCertificateAsyncCallback()
{
    auto* cache = Cache(pendingType_);
    if (cache == nullptr) {
        LOG(ERROR) << "Unexpected certificate type";
    } else {
        const bool flow =
            pendingType_ == Head::CertificateType::kFlowAsLeft || pendingType_ == Head::CertificateType::kFlowAsFound;
        // The cache follows the head only now that the head confirmed the write.
        *cache = flow ? pendingFlow_ : pendingTime_;
    }
    pendingFlow_.reset();
    pendingTime_.reset();
    ContinueInAsyncStateMachine(true);
}

bool SimpleHeadController::SendCertificate(const Json::Value& json, Head::CertificateType type)
{
    if (IsHeadInErrorOrUnavailable()) {
        return false;
    }
    pendingType_ = type;
    step_ = 6;
    return commands_->SetCertificateAsync({type, CertificateJson::ToStyledString(json)});
}

void SimpleHeadController::SetCertificateAsync(const FlowCertificateData& certificate, Head::CertificateType type)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    if (type != Head::CertificateType::kFlowAsFound && type != Head::CertificateType::kFlowAsLeft) {
        LOG(ERROR) << "Unexpected flow certificate type";
    }
    pendingFlow_ = certificate.GetJson();
    if (!SendCertificate(certificate.GetJson(), type)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send flow certificate to head");
        pendingFlow_.reset();
        EndJob(false, Job::SetCertificate);
        return;
    }
    writer_->Write(IAudittrailWriter::kCategoryCalibration, "Flow certificate sent to head");
}

void SimpleHeadController::SetCertificateAsync(const TimeCertificateData& certificate, Head::CertificateType type)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    if (type != Head::CertificateType::kTimeAsFound && type != Head::CertificateType::kTimeAsLeft) {
        LOG(ERROR) << "Unexpected time certificate type";
    }
    pendingTime_ = certificate.GetJson();
    if (!SendCertificate(certificate.GetJson(), type)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send time certificate to head");
        pendingTime_.reset();
        EndJob(false, Job::SetCertificate);
    }
}

void SimpleHeadController::ResetCertificateAsync(Head::CertificateType type)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetCertificate);
        return;
    }
    step_ = 6;
    pendingType_ = type;
    pendingFlow_.reset();
    pendingTime_.reset();
    if (!commands_->SetCertificateAsync({type, ""})) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to reset certificates in head");
        EndJob(false, Job::SetCertificate);
        return;
    }
    if (auto* cache = Cache(type)) {
        cache->reset();
    } else {
        LOG(ERROR) << "Unexpected certificate type";
    }
}

void SimpleHeadController::SignCertificateAsync(Head::CertificateType type, kesto::UserName user)
{
    const bool flow = type == Head::CertificateType::kFlowAsLeft || type == Head::CertificateType::kFlowAsFound;
    const bool time = type == Head::CertificateType::kTimeAsLeft || type == Head::CertificateType::kTimeAsFound;
    if (!flow && !time) {
        LOG(ERROR) << "Unexpected certificate type";
        return;
    }
    const auto* cache = Cache(type);
    const char* failure = flow ? "Failed to sign flow certificate" : "Failed to sign timer certificate";
    if (!*cache) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        return;
    }
    CertificateBase signing(**cache);
    // Signed by name and, with the instrument's key, over the whole text.
    const bool signedNow = deviceKeys_ ? signing.Sign(user, *deviceKeys_) : signing.Sign(user);
    Json::Value copy = signing.GetJson();
    if (!signedNow) {
        LOG(WARNING) << (flow ? "Failed to sign flow certificate" : "Failed to sign time certificate");
        writer_->Write(IAudittrailWriter::kCategoryWarning, failure);
        return;
    }
    if (flow) {
        SetCertificateAsync(FlowCertificateData(copy), type);
    } else {
        SetCertificateAsync(TimeCertificateData(copy), type);
    }
    writer_->Write(IAudittrailWriter::kCategoryCalibration, "Certificate signed");
}

void SimpleHeadController::SealDeviceAsync()
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        Refuse(Job::SealDevice);
        return;
    }
    step_ = 7;
    if (!commands_->SetSealBreakDateAsync({0})) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send Seal Instrument");
        EndJob(false, Job::SealDevice);
    }
}

int SimpleHeadController::GetMaxSealBreakDelayMonths() const
{
    if (settingsRepository_) {
        if (const auto* value = settingsRepository_->FindSetting<kesto::SettingsValue<int>>("MaxSealBreakDelayMonths")) {
            return value->GetValue();
        }
    }
    return 0;
}

bool SimpleHeadController::IsWithinMaxSealBreakDelay(kesto::DateTime calibrationDate, int maxMonths) const
{
    return kesto::TimePeriod(calibrationDate, Now()).GetMonths() < maxMonths;
}

void SimpleHeadController::UnsealDeviceAsync(bool force)
{
    if (IsHeadInErrorOrUnavailable() || (!IsDeviceSealed() && !force) || IsAsyncJobRunning()) {
        Refuse(Job::UnsealDevice);
        return;
    }
    auto calibration = GetCalibrationDate(Head::CertificateType::kFlowAsLeft);
    if (!calibration) {
        LOG(ERROR) << "Did not find flow calibration date, using 0 (1.1.1970) as default";
        calibration = 0;
    }
    const int maxMonths = GetMaxSealBreakDelayMonths();
    const bool within = IsWithinMaxSealBreakDelay(*calibration, maxMonths);
    const kesto::DateTime breakDate = within ? Now() : kesto::AddMonths(*calibration, maxMonths);
    step_ = 8;
    pendingBreakDate_ = breakDate;
    LOG(TRACE) << "Before setting seal break date";
    if (!commands_->SetSealBreakDateAsync({breakDate})) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to unseal instrument");
        EndJob(false, Job::UnsealDevice);
        return;
    }
    LOG(TRACE) << "After setting seal break date";
    if (!within) {
        writer_->WriteWithParameter(IAudittrailWriter::kCategoryWarning,
                                    "Seal was broken after maximum seal break delay time",
                                    kesto::DateTimeToLocalString(breakDate));
    }
    LOG(TRACE) << "End of unseal";
}

void SimpleHeadController::SetAdjustmentOfAmbientSensorAsync(const AdjustmentOfAmbientSensorData& data)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        Refuse(Job::SetAdjustmentOfAmbientSensor);
        return;
    }
    step_ = 9;
    if (!commands_->SetAdjustmentOfAmbientSensorAsync(data)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send adjustment data of ambient sensors to head");
        EndJob(false, Job::SetAdjustmentOfAmbientSensor);
    }
}

void SimpleHeadController::SetAdjustmentOfFlowSensorsAsync(const AdjustmentOfFlowSensorsData& data)
{
    if (IsHeadInErrorOrUnavailable() || IsAsyncJobRunning()) {
        Refuse(Job::SetAdjustmentOfFlowSensors);
        return;
    }
    step_ = 10;
    if (!commands_->SetAdjustmentOfFlowSensorsAsync(data)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send adjustment data of flow sensors to head");
        EndJob(false, Job::SetAdjustmentOfFlowSensors);
    }
}

void SimpleHeadController::SetConfigurationAsync(const ConfigurationData& data)
{
    if (IsAsyncJobRunning()) {
        Refuse(Job::SetConfiguration);
        return;
    }
    step_ = 11;
    if (!commands_->SetConfigurationAsync(data)) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send configuration to head");
        EndJob(false, Job::SetConfiguration);
    }
}

void SimpleHeadController::ResetEepromAsync()
{
    if (!IsPowerReady() || IsAsyncJobRunning()) {
        Refuse(Job::ResetEeprom);
        return;
    }
    step_ = 12;
    if (!commands_->ResetEepromAsync()) {
        writer_->Write(IAudittrailWriter::kCategoryWarning, "Failed to send Reset EEPROM");
        EndJob(false, Job::ResetEeprom);
    }
}

// ---- power, warnings, self test

void SimpleHeadController::ClearRegisteredWarnings()
{
    if (commands_) {
        commands_->ClearRegisteredWarnings();
    }
    LOG(INFO) << "Reseted Warning Counter";
}

std::shared_ptr<kesto::IRawDataTransceiver> SimpleHeadController::SwitchToBootloader(PowerStateCallback callback)
{
    // The line is lent at once; the boot loader's session starts only when the
    // link has also ended the step it was on, without the main loop waiting
    // for a silent head's deadline meanwhile.
    auto* link = dynamic_cast<SimpleHeadCommands*>(commands_.get());
    if (headPower_) {
        if (link != nullptr) {
            callback = [commands = commands_, link, callback = std::move(callback)](SimpleHeadPowerStateId state) {
                link->WhenLineQuiet([commands, callback, state] {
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

bool SimpleHeadController::IsSimpleHeadNotReady()
{
    return !IsPowerReady();
}

}  // namespace korvan::gas
