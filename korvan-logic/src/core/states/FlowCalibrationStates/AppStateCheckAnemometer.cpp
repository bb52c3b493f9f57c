/*
 * Holds a flow calibration back until an anemometer is connected and its own calibration date has
 * been judged. Entering the state asks the manager to connect and shows a waiting screen; the
 * check runs when the controller reports that its initialisation is complete. From there the way
 * leads to the adjustment or calibration run, to the preset state for a low flow, to an error, or
 * to a dialog about the expired calibration. The expired_ flag ties these together: it picks the
 * screen and decides whether a confirmation from the web counts.
 */
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateCheckAnemometer.h"

#include <sigc++/adaptors/hide.h>

#include <cctype>
#include <utility>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/device/AnemometerManager.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

// 64 bits wide, because the largest 32-bit interval, 2147483647 days, comes to 185542587100800
// seconds.
constexpr std::int64_t kSecondsPerDay = 86400;

// Checks the length before any character, so a text that ends early gives false. The callers rely
// on this: std::stoi then sees exactly two digits and cannot throw.
bool Digits(const std::string& text, std::size_t at, std::size_t count)
{
    if (at + count > text.size()) {
        return false;
    }
    for (std::size_t i = at; i < at + count; ++i) {
        // The cast matters: std::isdigit is undefined for negative values, which a plain char
        // above 127 can have.
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

AppStateCheckAnemometer::AppStateCheckAnemometer(std::shared_ptr<AppComponents> components,
                                                 StateDomainFlowCalibration* domain, int calibrationType,
                                                 bool performAdjustment,
                                                 std::shared_ptr<gas::CalibrationPoint> point,
                                                 std::shared_ptr<report::IAudittrailWriter> auditWriter) :
    AppStateOf(std::move(components), domain),
    anemometer_(components_->GetAnemometerController()),
    point_(std::move(point)),
    calibrationType_(calibrationType),
    performAdjustment_(performAdjustment)
{
    // A null writer leaves audit_ as the base class set it up.
    if (auditWriter) {
        audit_ = std::move(auditWriter);
    }
    if (configurations_) {
        minimumFlow_ = configurations_->GetSimpleHeadController().GetFlowCalibration().GetPellanMinFlow();
    }
    // Connected here and not in OnEnter, so the handler is in place before the manager is asked to
    // connect.
    if (anemometer_) {
        anemometer_->InitCompleted.Connect(sigc::mem_fun(*this, &AppStateCheckAnemometer::OnCheckAnemometer));
    }
}

void AppStateCheckAnemometer::OnEnter()
{
    if (const auto manager = components_->GetAnemometerManager()) {
        manager->Connect();
    }
    ShowStateScreen();
}

void AppStateCheckAnemometer::OnWebConfirmDialog()
{
    // Before the check has found an expired calibration there is no question to answer, and
    // accepting the confirmation would skip the check.
    if (!expired_) {
        LOG(WARNING) << "Web confirmation ignored: the anemometer has not been checked yet";
        return;
    }
    ContinueAnyway();
}

void AppStateCheckAnemometer::ShowStateScreen()
{
    // An open abort dialog is not drawn over. If the expiry is found meanwhile, expired_ stays set
    // and the next call shows its dialog.
    if (IsAbortDialogShown()) {
        return;
    }
    if (expired_) {
        if (screen_) {
            // Both handlers take no argument, so sigc::hide drops the one that the dialog passes.
            screen_->ShowAnemometerCalibrationExpiredDialog(
                sigc::hide(sigc::mem_fun(*this, &AppStateCheckAnemometer::ContinueAnyway)),
                sigc::hide(sigc::mem_fun(*this, &AppStateCheckAnemometer::AbortCalibration)));
        }
        GetDomain().SetCalibrationStatus(4);
        return;
    }
    if (screen_) {
        screen_->ShowWaitingForAnemometerScreen();
    }
}

// The adjustment needs both the as-left type and the request for it; with only one of them the
// plain calibration runs.
void AppStateCheckAnemometer::ContinueCalibration()
{
    if (calibrationType_ == static_cast<int>(gas::CalibrationType::kAsLeft) && performAdjustment_) {
        GetDomain().ChangeToStateRunFlowAdjustment();
    } else {
        GetDomain().ChangeToStateRunFlowCalibration();
    }
}

void AppStateCheckAnemometer::ContinueAnyway()
{
    // Takes back the status 4 that was set with the dialog, before the next state begins.
    GetDomain().SetCalibrationStatus(1);
    ContinueCalibration();
}

// Gives UTC, or 0 for a text that cannot be read. What the ISO parser refuses as a whole is split
// into local time and offset, and the offset is subtracted: "2024-03-01T10:30:00 +0200" gives
// 10:30 less 7200 seconds, 08:30 UTC. With "-0530" the sign turns the subtraction into an addition
// of 19800 seconds.
kesto::DateTime AppStateCheckAnemometer::ParseCalibrationDate(const std::string& text)
{
    if (const kesto::DateTime utc = kesto::ParseIso8601DateTime(text); utc != 0) {
        return utc;
    }
    // "YYYY-MM-DDThh:mm:ss", an optional blank, then "+hhmm" or "+hh:mm".
    constexpr std::size_t kDateLength = 19;
    if (text.size() < kDateLength) {
        return 0;
    }
    const kesto::DateTime local = kesto::ParseIso8601DateTime(text.substr(0, kDateLength));
    std::size_t at = kDateLength;
    if (at < text.size() && text[at] == ' ') {
        ++at;
    }
    if (local == 0 || at >= text.size() || (text[at] != '+' && text[at] != '-')) {
        return 0;
    }
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    if (!Digits(text, at, 2)) {
        return 0;
    }
    const int hours = std::stoi(text.substr(at, 2));
    at += 2;
    if (at < text.size() && text[at] == ':') {
        ++at;
    }
    // The minutes must end the text, so "+02000" is refused and not read as two hours.
    if (!Digits(text, at, 2) || at + 2 != text.size()) {
        return 0;
    }
    const int minutes = std::stoi(text.substr(at, 2));
    if (hours > 23 || minutes > 59) {
        return 0;
    }
    return local - sign * (hours * 3600 + minutes * 60);
}

// A date that cannot be read counts as 0. With an interval of 365 days the expiry is then
// 31536000, long past on a correctly set clock, so the calibration is treated as expired.
kesto::DateTime AppStateCheckAnemometer::GetCalibrationExpirationDate(const AnemometerDeviceInformation& info)
{
    const kesto::DateTime date = ParseCalibrationDate(info.calibDateTime);
    LOG(INFO) << "Anemometer calibration date: " << kesto::DateTimeToLocalString(date);
    LOG(INFO) << "Anemometer calibration interval: " << info.calibInterval << " days";
    // In 64 bits: an interval from the device may be any 32-bit number.
    return date + static_cast<std::int64_t>(info.calibInterval) * kSecondsPerDay;
}

void AppStateCheckAnemometer::OnCheckAnemometer()
{
    if (!anemometer_ || !anemometer_->IsConnected().has_value()) {
        return;
    }
    LOG(INFO) << "Anemometer detected";
    const auto info = anemometer_->GetDeviceInfo();
    // Without the device information there is neither date nor interval to judge, so the
    // calibration ends in an error.
    if (!info) {
        LOG(ERROR) << "Failed to get device info from anemometer";
        domain_->ChangeToDomainError(StateDomainFlowCalibration::kCalibrationAborted);
        return;
    }
    // Decided before the expiry, so a point below the minimum flow never raises the expiry dialog.
    // A point exactly at the minimum goes on to the date check.
    if (point_ && point_->GetFlowRate() < minimumFlow_) {
        GetDomain().ChangeToStateFlowCalibrationPreset();
        return;
    }
    const kesto::DateTime expiry = GetCalibrationExpirationDate(*info);
    const kesto::DateTime now = kesto::SystemTime::GetRealtimeUtcClock();
    // The moment of expiry itself already counts as expired.
    if (now < expiry) {
        ContinueCalibration();
        return;
    }
    LOG(WARNING) << "Anemometer calibration is expired";
    if (audit_) {
        audit_->Write(report::IAudittrailWriter::kCategoryWarning, "Calibration of connected anemometer has expired");
    }
    // Set before the call, since ShowStateScreen chooses between the waiting screen and the dialog
    // by it.
    expired_ = true;
    ShowStateScreen();
}

}  // namespace korvan::core
