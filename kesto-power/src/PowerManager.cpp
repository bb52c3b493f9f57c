/*
 * Joins the power state machine, the battery controller and the USB power input behind one
 * interface. Requests to change state become events for the state manager, and queries compare its
 * current state id. Process runs the battery controller, copies its status into a snapshot and
 * writes the periodic power log, while UpdatePowerInputConfiguration passes the supply's current
 * limits to the charger. PowerOff and StandBy first report, then hand over to the operating
 * system. Initialize must run first; until then state requests return false and battery queries
 * give fallback values.
 */
#include "kesto-power/PowerManager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/SystemTime.h"

namespace kesto {
namespace {

// An unknown role is printed as its number, so the log line still tells what was received.
std::string RoleText(int role)
{
    switch (role) {
    case 0:
        return "UNCONNECTED";
    case 1:
        return "SINK";
    case 2:
        return "SOURCE";
    default:
        return std::to_string(role);
    }
}

// Looks at the write bit for others. stat follows symbolic links, so the mode of the target
// counts.
bool WorldWritable(const std::filesystem::path& directory)
{
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && (info.st_mode & S_IWOTH) != 0;
}

}  // namespace

PowerManager::PowerManager(Config config) : config_(std::move(config)) {}

// Gives the processor back its default mode, so that a mode set while running does not outlast
// this object.
PowerManager::~PowerManager()
{
    if (context_ && context_->cpuPowerManager) {
        context_->cpuPowerManager->ResetToDefaultMode();
    }
}

// Settles where the power log goes. An empty setting gives the default file in logDirectory, and a
// bare name such as power.csv is placed in logDirectory. A path with a directory is kept unless
// its nearest existing directory is world-writable, in which case the default file is used.
// Initialize does not call this: it takes batteryLogFile as configured, so the path has to be
// resolved beforehand.
std::string PowerManager::ResolveLogFile(const std::string& configured, const std::string& logDirectory)
{
    const std::filesystem::path fallback = std::filesystem::path(logDirectory) / kDefaultBatteryLogFile;
    if (configured.empty()) {
        return fallback.string();
    }
    const std::filesystem::path path(configured);
    if (!path.has_parent_path()) {
        return (std::filesystem::path(logDirectory) / path).string();
    }
    // Climbs to the first directory that exists, since Initialize creates the missing ones beneath
    // it. For /data/a/b/power.log with only /data present, /data is checked. A relative path ends
    // the loop with an empty parent.
    for (auto directory = path.parent_path(); !directory.empty(); directory = directory.parent_path()) {
        if (std::filesystem::exists(directory)) {
            if (WorldWritable(directory)) {
                LOG(ERROR) << "Power log " << configured << " lies in a directory anyone may write to; using "
                           << fallback.string();
                return fallback.string();
            }
            break;
        }
        // The parent of the root is the root itself, so without this stop the loop could run
        // forever.
        if (directory == directory.root_path()) {
            break;
        }
    }
    return configured;
}

// Takes over the collaborators, sets up the power log and puts the hardware into a known starting
// state. A null context or a missing part of it skips the related step.
void PowerManager::Initialize(std::shared_ptr<PowerContext> context, std::shared_ptr<PowerStateManager> stateManager,
                              PowerActionSlot powerAction)
{
    powerAction_ = std::move(powerAction);
    context_ = std::move(context);
    stateManager_ = std::move(stateManager);

    // Only a resolved, absolute path is written: a bare name would land in
    // whatever directory the process happens to run in.
    const std::filesystem::path logFile(config_.batteryLogFile);
    const bool toFile = logFile.is_absolute();
    if (toFile) {
        // The overload with an error code does not throw, so a directory that cannot be created
        // does not end the start-up here.
        std::error_code ignored;
        std::filesystem::create_directories(logFile.parent_path(), ignored);
    } else {
        LOG(ERROR) << "Power log file " << config_.batteryLogFile << " is not an absolute path: no power log";
    }
    // The second argument registers the logger if it does not exist yet.
    powerData_ = el::Loggers::getLogger(kPowerDataLogger, true);
    el::Configurations logConfig;
    logConfig.setToDefault();
    // Without a usable path the logger stays registered but disabled, so WritePowerLog needs no
    // case of its own for that.
    logConfig.setGlobally(el::ConfigurationType::Enabled, toFile ? "true" : "false");
    if (toFile) {
        logConfig.setGlobally(el::ConfigurationType::Filename, config_.batteryLogFile);
    }
    logConfig.setGlobally(el::ConfigurationType::ToFile, toFile ? "true" : "false");
    logConfig.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    // Time and message only, separated by a comma, to match the comma-separated fields that
    // WritePowerLog builds.
    logConfig.setGlobally(el::ConfigurationType::Format, "%datetime, %msg");
    // The size is given in bytes.
    logConfig.setGlobally(el::ConfigurationType::MaxLogFileSize, "10000000");
    el::Loggers::reconfigureLogger(powerData_, logConfig);

    // A step that fires slightly early still writes its line.
    logInterval_ = std::chrono::seconds(config_.processLogIntervalS) - std::chrono::milliseconds(200);
    if (context_) {
        if (context_->cpuPowerManager) {
            context_->cpuPowerManager->ResetToDefaultMode();
        }
        if (context_->usbPd && context_->batteryController) {
            // Hands the limits over right away, so the charger does not have to wait for the first
            // UpdatePowerInputConfiguration.
            const auto* status = context_->usbPd->GetStatus(true);
            context_->batteryController->SetMaxInputCurrent(status->maxInputCurrent, status->maxInputCurrentWithBoost);
        }
    }
    // Counts from here, so the first power line appears one interval after the start.
    logStopwatch_.Restart();
}

// All the state-changing requests below pass through here. The result is that of the state
// manager, or false when there is none.
bool PowerManager::Event(PowerEvent event)
{
    return stateManager_ && stateManager_->InvokeTransition(event);
}

// Pass std::nullopt for a state that has no twin; then only the normal id matches.
bool PowerManager::InStates(PowerStateId normal, std::optional<PowerStateId> atex) const
{
    if (!stateManager_) {
        return false;
    }
    const unsigned id = stateManager_->GetCurrentStateId();
    // The explosion-protection twins count as their normal state, or no run
    // could start in that mode.
    return id == static_cast<unsigned>(normal) || (atex && id == static_cast<unsigned>(*atex));
}

// Only raises the event. Whether the state changes is decided by the state manager, so callers
// should look at the result.
bool PowerManager::StartSampling()
{
    return Event(PowerEvent::START_SAMPLING);
}
bool PowerManager::EndSampling()
{
    return Event(PowerEvent::END_SAMPLING);
}
bool PowerManager::IsSampling()
{
    return InStates(PowerStateId::OnSampling, PowerStateId::OnSamplingAtex);
}
bool PowerManager::IsPowerOffWithPower()
{
    // This state is matched by its own id alone, as is OnCalibrating.
    return InStates(PowerStateId::PowerOffWithPower, std::nullopt);
}
bool PowerManager::IsStandby()
{
    return InStates(PowerStateId::Standby, PowerStateId::StandbyAtex);
}
bool PowerManager::IsStandbyWithPower()
{
    return InStates(PowerStateId::StandbyWithPower, PowerStateId::StandbyWithPowerAtex);
}
bool PowerManager::StartCalibration()
{
    return Event(PowerEvent::START_CALIBRATION);
}
bool PowerManager::EndCalibration()
{
    return Event(PowerEvent::END_CALIBRATION);
}
bool PowerManager::IsCalibrating()
{
    return InStates(PowerStateId::OnCalibrating, std::nullopt);
}
bool PowerManager::SwitchToOn()
{
    return Event(PowerEvent::SWITCH_TO_ON);
}
bool PowerManager::SwitchToStandbyWithPower()
{
    return Event(PowerEvent::SWITCH_TO_STANDBY_WITH_POWER);
}
bool PowerManager::SwitchToStandby()
{
    return Event(PowerEvent::SWITCH_TO_STANDBY);
}
bool PowerManager::SwitchToPowerOff()
{
    return Event(PowerEvent::SWITCH_TO_POWER_OFF);
}
bool PowerManager::SwitchToPowerOffWithPower()
{
    return Event(PowerEvent::SWITCH_TO_POWER_OFF_WITH_POWER);
}
// IsSampling, IsStandby and IsStandbyWithPower also accept the Atex ids, so callers need not ask
// which mode is on.
bool PowerManager::SwitchToAtexMode()
{
    return Event(PowerEvent::ENABLE_ATEX_MODE);
}
bool PowerManager::SwitchToNonAtexMode()
{
    return Event(PowerEvent::DISABLE_ATEX_MODE);
}

// Meant to be called repeatedly: the current limits are passed on each time, while attaching and
// detaching are reported only when they change. Does nothing without a USB PD object.
void PowerManager::UpdatePowerInputConfiguration()
{
    if (!context_ || !context_->usbPd) {
        return;
    }
    const auto* status = context_->usbPd->GetStatus(true);
    if (context_->batteryController) {
        context_->batteryController->SetMaxInputCurrent(status->maxInputCurrent, status->maxInputCurrentWithBoost);
    }
    // Only the sink role means that the instrument is being supplied; unconnected and source both
    // count as detached.
    const bool attached = status->role == IUsbPd::kRoleSink;
    if (attached != powerAttached_) {
        // Stored so that the next call with the same role writes no second row. Sink, sink,
        // unconnected gives one attached and one detached row.
        powerAttached_ = attached;
        if (context_->batteryController) {
            context_->batteryController->SetPowerInputChanged(attached);
        }
        if (context_->reportWriter) {
            context_->reportWriter->Write(IReportWriter::kCategoryTechnical,
                                          attached ? "Power source attached" : "Power source detached");
        }
    }
    LOG(DEBUG) << "USB PD Status: Role: " << RoleText(status->role) << " | Input voltage: " << status->inputVoltage
               << " | Input current max: " << status->maxInputCurrent;
}

// The one null check for the battery status: callers test the pointer and choose their own
// fallback. The status is not owned here.
const BatteryStatusInternal* PowerManager::Status() const
{
    return context_ && context_->batteryController ? context_->batteryController->GetStatus() : nullptr;
}

// Converts whole percent to a fraction, 55 to 0.55. Without a status the result is 0, which looks
// the same as an empty battery.
float PowerManager::GetStateOfCharge()
{
    const auto* status = Status();
    return status != nullptr ? static_cast<float>(status->stateOfChargePercent) / 100.0F : 0.0F;
}

// Returns -1 without a controller, which cannot be mistaken for a measured voltage.
float PowerManager::GetBatteryVoltage()
{
    return context_ && context_->batteryController ? context_->batteryController->GetBatteryVoltage(true) : -1.0F;
}

unsigned PowerManager::GetSamplingsLeft()
{
    const auto* status = Status();
    return status != nullptr ? status->samplingsLeft : 0U;
}

bool PowerManager::IsCharging()
{
    const auto* status = Status();
    return status != nullptr && status->charging;
}

bool PowerManager::IsChargingWithPower()
{
    const auto* status = Status();
    return status != nullptr && status->chargingWithPower;
}

// Asks the USB PD object directly instead of using powerAttached_, so the answer can differ from
// the last reported change until UpdatePowerInputConfiguration runs.
bool PowerManager::IsPowerSourceAttached()
{
    if (!context_ || !context_->usbPd) {
        return false;
    }
    return context_->usbPd->GetStatus(true)->role == IUsbPd::kRoleSink;
}

bool PowerManager::IsPowerEnableHigh()
{
    // A simulated signal wins before the context is looked at, so it works without the hardware
    // object too.
    return simulatedPowerEnable_ || (context_ && context_->powerOnOff && context_->powerOnOff->IsPowerEnableHigh());
}

void PowerManager::SimulatePowerEnable()
{
    // None of the methods here sets the flag back, so the simulated signal stays on.
    simulatedPowerEnable_ = true;
}

// Returns a copy as of the last Process call, without a new measurement.
BatterySnapshot PowerManager::GetBatteryData()
{
    return snapshot_;
}

// The controller goes first, so that the snapshot and the log are taken from its updated status.
void PowerManager::Process()
{
    if (context_ && context_->batteryController) {
        context_->batteryController->Process();
    }
    DiagnosticsProcess();
}

// Refreshes the snapshot on every call, but writes the log at the configured interval only.
// Without a status the old snapshot stays.
void PowerManager::DiagnosticsProcess()
{
    const auto* status = Status();
    if (status == nullptr) {
        return;
    }
    // The snapshot carries the corrected voltage, not the raw batteryVoltage that the power log
    // line shows.
    snapshot_.voltage = status->correctedBatteryVoltage;
    snapshot_.current = status->batteryCurrent;
    snapshot_.temperature = status->temperature;
    snapshot_.charge = static_cast<float>(status->stateOfChargePercent);
    snapshot_.batteryHealth = status->batteryHealthPercent;
    const float critical =
        context_->batteryController->GetConfig().ChargeEstimatorConfig.CriticalBatteryHealthThreshold * 100.0F;
    // Limited to 60 percent: a threshold of 0.7 is shown as 60. Rounding keeps a product that
    // falls just short of a whole number from losing one percent.
    snapshot_.criticalBatteryHealth = static_cast<unsigned>(std::lround(std::clamp(critical, 0.0F, 60.0F)));

    // The interval is held 200 ms short: with 10 s configured, a step after 9.9 s still logs
    // instead of waiting for the next one.
    if (logStopwatch_.GetElapsedTime() > logInterval_) {
        logStopwatch_.Restart();
        LOG(DEBUG) << "Battery Charger Status:\n"
                   << "Charging: " << status->charging << " | OTG mode: " << status->otg
                   << " | Low Power mode: " << status->lowPowerMode << "\n"
                   << "SoC: " << status->stateOfChargePercent << "% | Temperature: " << status->temperature
                   << "°C | Charge cycles: " << status->chargeCycles
                   << " | Internal resistance: " << status->internalResistance << " Ohm | Input: "
                   << status->inputVoltage << " V, " << status->inputCurrent << " A, "
                   << status->inputVoltage * status->inputCurrent << " W | Battery: " << status->batteryVoltage
                   << " V (corrected " << status->correctedBatteryVoltage << " V), " << status->batteryCurrent
                   << " A, " << status->batteryVoltage * status->batteryCurrent << " W";
        WritePowerLog(*status);
    }
    // Outside the interval check, so with this switch on the charger data is logged at every step.
    if (config_.diagnosticLog) {
        context_->batteryController->LogChargerDiagnosticData();
    }
}

// Writes one line of fields in a fixed order. The charge and otg labels stand before their values,
// while units follow theirs, as in "25, °C".
void PowerManager::WritePowerLog(const BatteryStatusInternal& status)
{
    // The logger is fetched in Initialize; before that there is nowhere to write.
    if (powerData_ == nullptr) {
        return;
    }
    std::ostringstream line;
    line << "charge, " << status.charging << ", otg, " << status.otg << ", " << status.stateOfChargePercent << ", "
         << status.temperature << ", °C, " << status.chargeCycles << ", " << status.internalResistance << ", Ohm, "
         << status.inputVoltage << ", Vin, " << status.inputCurrent << ", Ain, " << status.batteryVoltage
         << ", Vbat, " << status.batteryCurrent << ", Abat";
    // The text goes in as an argument to %v and is not itself read as a format.
    powerData_->info("%v", line.str());
    // Flushed line by line, so a sudden loss of power does not take buffered lines with it.
    powerData_->flush();
}

// A slot that is empty or blocked is skipped, so the callers need not know whether anyone listens.
void PowerManager::ReportAction(unsigned action)
{
    if (!powerAction_.empty() && !powerAction_.blocked()) {
        powerAction_(action);
    }
}

void PowerManager::EnterDefaultMode()
{
    if (context_ && context_->reportWriter) {
        context_->reportWriter->Write(IReportWriter::kCategoryTechnical, kDefaultModeRow);
    }
    ReportAction(kActionDefaultMode);
}

// The report row and the action come before the shutdown command, as the process may be ended soon
// after it. True means that the command was accepted, not that the device is already off.
bool PowerManager::PowerOff()
{
    LOG(INFO) << "The device is getting powered off.";
    if (context_ && context_->reportWriter) {
        context_->reportWriter->Write(IReportWriter::kCategoryTechnical, "Instrument switched off");
    }
    ReportAction(kActionPowerOff);
    ::sync();
    // The arguments are passed as a list, one string each.
    const int status = SystemCommandHelper::ExecArgs({"/usr/bin/sudo", "/usr/sbin/shutdown", "-P", "now"});
    if (status != 0) {
        LOG(ERROR) << "The device could not be powered off (status " << status << ")";
        // The row about switching off has already been written, so this one sets the record right.
        if (context_ && context_->reportWriter) {
            context_->reportWriter->Write(IReportWriter::kCategoryError, "Instrument could not be switched off");
        }
        return false;
    }
    return true;
}

// Pass paths without a leading slash: joining an absolute path would discard sysfsRoot. With the
// root "/", sys/power/state becomes /sys/power/state.
std::string PowerManager::SysfsPath(const std::string& path) const
{
    return (std::filesystem::path(config_.sysfsRoot) / path).string();
}

// Reports first, then sets the optional wake-up alarm and last asks the kernel for standby. That
// order matters, since an alarm set after the request would come too late to end it.
void PowerManager::StandBy()
{
    LOG(INFO) << "The device is going to standby...";
    if (context_ && context_->reportWriter) {
        context_->reportWriter->Write(IReportWriter::kCategoryTechnical, "Instrument switched to standby");
    }
    ReportAction(kActionStandby);
    // Without a configured delay no alarm is touched.
    if (config_.rtcShutdownDelaySeconds) {
        const std::string alarmPath = SysfsPath("sys/class/rtc/rtc0/wakealarm");
        std::ofstream alarm(alarmPath);
        if (!alarm) {
            LOG(ERROR) << "Unable to open the file " << std::quoted(alarmPath) << " to write to";
            // Leaves before the standby request, so the device does not go to sleep without the
            // wake-up it was configured for.
            return;
        }
        // "0" first clears an alarm that is still pending.
        alarm << "0" << std::flush;
        // An absolute time in seconds: at clock 1000 with a delay of 600 the alarm is set to 1600.
        // The flush before it keeps the two writes apart; buffered together they would arrive as
        // "01600".
        alarm << (SystemTime::GetRealtimeUtcClock() + static_cast<DateTime>(*config_.rtcShutdownDelaySeconds))
              << std::flush;
    }
    const std::string statePath = SysfsPath("sys/power/state");
    std::ofstream state(statePath);
    if (!state) {
        LOG(ERROR) << "Unable to open the file " << statePath << " to write to";
        return;
    }
    // The text is still buffered here and reaches the kernel when the stream closes at the end of
    // the function.
    state << "standby";
}

}  // namespace kesto
