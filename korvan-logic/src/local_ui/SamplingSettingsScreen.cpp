/*
 * Lets the user choose flow and lid, volume and delay for a sampling run, one key stepping through
 * the rows of each, and hands the choice to the start slot. Show rebuilds the row lists from the
 * settings, binds the keys and draws; a step moves an index, updates the text in values_ and calls
 * Redraw. UpdateLayers derives the visible layers from the row lists and the status flags, so it
 * has to run after those change and before visibility is passed on. Start turns the current
 * indices back into sampling parameters.
 */
#include "korvan-logic/local_ui/SamplingSettingsScreen.h"

#include <libintl.h>

#include <charconv>
#include <cmath>

#include "kesto-settings/SettingsNode.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"

namespace korvan::local_ui {
namespace {

const std::string kNotAvailable = "N/A";
const std::string kLidKey = "lid";
const std::string kVolumeKey = "volume";
const std::string kDelayKey = "delay";
const std::string kStartKey = "start";

const std::string kTrackedExternally = "$[CalibrationTrackedExternally]";
const std::string kExpired = "$[CalibrationExpired]";
const std::string kValid = "$[CalibrationValid]";
const std::string kInvalid = "$[CalibrationInvalid]";
const std::string kLidEnable = "$[LidEnable]";
const std::string kDelayEnable = "$[DelayEnable]";
const std::string kVolumeEnable = "$[VolumeEnable]";
const std::string kStart = "$[Start]";
const std::string kInsufficientBattery = "$[InsufficientBattery]";
const std::string kApprove = "$[ApproveSettingsChange]";

// A point's flow rate as a decimal without fraction digits ("100"), the same in
// every language.
std::string FlowRateText(const gas::CalibrationPoint& point)
{
    // A rate that is not finite becomes "0" rather than "nan" or "inf". The largest float has 39
    // digits before the point, so 64 characters hold any finite value with its sign.
    const float rate = point.GetFlowRate();
    char buffer[64];
    const auto result = std::isfinite(rate)
                            ? std::to_chars(buffer, buffer + sizeof(buffer), rate, std::chars_format::fixed, 0)
                            : std::to_chars_result{buffer, std::errc::invalid_argument};
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0");
}

// The index kept when the list kept its length, else the first row.
int KeptIndex(int index, std::size_t oldCount, std::size_t newCount)
{
    // Only the lengths are compared, not the contents: with three rows before and after, row 2
    // stays chosen even if its values changed, while going from three rows to two selects row 0.
    return oldCount == newCount ? index : 0;
}

}  // namespace

SamplingSettingsScreen::SamplingSettingsScreen(std::shared_ptr<SvgScreenHandler> handler) :
    handler_(std::move(handler))
{
}

std::shared_ptr<SvgScreenHandler> SamplingSettingsScreen::Show(
    const std::vector<std::shared_ptr<gas::CalibrationPoint>>& points, const std::vector<kesto::Volume>& volumes,
    const kesto::SettingsNode& sqsMode, const std::vector<kesto::Delay>& delays, const StartSlot& start)
{
    points_ = points;
    start_ = start;
    // The rows are rebuilt before anything is drawn, because both the texts in values_ and the
    // layers depend on them.
    RebuildLidRows();
    RebuildVolumeRows(volumes, sqsMode);
    RebuildDelays(delays);
    callbacks_[kLidKey] = [this](std::string) { StepLid(); };
    callbacks_[kDelayKey] = [this](std::string) { StepDelay(); };
    callbacks_[kVolumeKey] = [this](std::string) { StepVolume(); };
    callbacks_[kStartKey] = [this](std::string) { Start(); };
    for (auto& [key, slot] : callbacks_) {
        // The handler may outlive this screen: the slots then call nothing.
        slot = sigc::slot<void(std::string)>(sigc::track_obj(slot, *this));
    }
    handler_->SetValues(values_);
    UpdateLayers();
    handler_->ShowWithVisibilityAndCallbacks(visibility_, callbacks_);
    return handler_;
}

void SamplingSettingsScreen::Refresh()
{
    Redraw();
}

void SamplingSettingsScreen::ShowCalibrationTrackedExternally()
{
    calibrationStatus_ = 3;
    UpdateLayers();
    handler_->UpdateVisibility(visibility_);
}

void SamplingSettingsScreen::ShowCalibrationInvalid()
{
    calibrationStatus_ = 0;
    UpdateLayers();
    handler_->UpdateVisibility(visibility_);
}

void SamplingSettingsScreen::SetCalibrationValidity(kesto::TimePeriod validity)
{
    // More than one month is given in months, anything shorter in days: 3 months reads "3" plus
    // the translated unit, while 1 month with 31 days reads as 31 days. With no whole day left the
    // status becomes expired and the earlier "time" text stays as it was.
    const int months = validity.GetMonths();
    const std::int64_t days = validity.GetDays();
    if (months > 1) {
        values_["time"] = std::to_string(months) + gettext(" months");
        calibrationStatus_ = 2;
    } else if (days >= 2) {
        values_["time"] = std::to_string(days) + gettext(" days");
        calibrationStatus_ = 1;
    } else if (days == 1) {
        values_["time"] = std::string("1") + gettext(" day");
        calibrationStatus_ = 1;
    } else {
        calibrationStatus_ = 4;
    }
    Redraw();
}

std::shared_ptr<gas::CalibrationPoint> SamplingSettingsScreen::GetCalibrationPoint() const
{
    // The row is matched back to its point by lid type and rounded flow text, since null points
    // have no row and the indices of the two lists can differ. Two points that agree in both, such
    // as 99.8 and 100.1 with the same lid, resolve to the first. The fallback is the first point,
    // so the result is null if the list is empty or starts with a null entry.
    if (lidIndex_ >= 0 && static_cast<std::size_t>(lidIndex_) < lidRows_.size()) {
        const auto& [flow, lid] = lidRows_[static_cast<std::size_t>(lidIndex_)];
        for (const auto& point : points_) {
            if (point && point->GetLidType() == lid && FlowRateText(*point) == flow) {
                return point;
            }
        }
    }
    LOG(ERROR) << "Did not find expected calibration point.";
    return points_.empty() ? nullptr : points_.front();
}

void SamplingSettingsScreen::RebuildLidRows()
{
    const std::size_t oldCount = lidRows_.size();
    lidRows_.clear();
    for (const auto& point : points_) {
        if (point) {
            lidRows_.emplace_back(FlowRateText(*point), point->GetLidType());
        }
    }
    if (lidRows_.empty()) {
        values_["flow"] = kNotAvailable;
        values_["lid"] = kNotAvailable;
        return;
    }
    // The index is valid from here on: the list is not empty, and an index is kept only for a list
    // of the same length. Coming from an empty list it restarts at 0.
    lidIndex_ = KeptIndex(lidIndex_, oldCount, lidRows_.size());
    values_["flow"] = lidRows_[static_cast<std::size_t>(lidIndex_)].first;
    values_["lid"] = lidRows_[static_cast<std::size_t>(lidIndex_)].second;
}

void SamplingSettingsScreen::RebuildVolumeRows(const std::vector<kesto::Volume>& volumes,
                                               const kesto::SettingsNode& sqsMode)
{
    // volumes_, cycles_ and waits_ are parallel lists read with one index, so each push to one
    // needs a push to the other two. Plain volumes get 0 cycles and 0 wait.
    const std::size_t oldCount = volumes_.size();
    volumes_.clear();
    cycles_.clear();
    waits_.clear();
    for (const auto& volume : volumes) {
        if (volume.Enable) {
            volumes_.push_back(volume.Volume);
            cycles_.push_back(0);
            waits_.push_back(0);
        }
    }
    // The SQS row comes last, after the enabled plain volumes, and brings its own volume, cycle
    // count and wait in minutes.
    if (sqsMode.GetValue<bool>("Enable")) {
        volumes_.push_back(sqsMode.GetValue<float>("Volume"));
        cycles_.push_back(static_cast<int>(sqsMode.GetValue<unsigned>("Cycles")));
        waits_.push_back(sqsMode.GetValue<int>("Duration"));
    }
    if (volumes_.empty()) {
        values_["volume"] = kNotAvailable;
        return;
    }
    volumeIndex_ = KeptIndex(volumeIndex_, oldCount, volumes_.size());
    SetVolumeText();
}

void SamplingSettingsScreen::RebuildDelays(const std::vector<kesto::Delay>& delays)
{
    const std::size_t oldCount = delays_.size();
    delays_.clear();
    for (const auto& delay : delays) {
        if (delay.Enable) {
            delays_.push_back(static_cast<int>(delay.Duration));
        }
    }
    if (delays_.empty()) {
        values_["delay"] = kNotAvailable;
        return;
    }
    delayIndex_ = KeptIndex(delayIndex_, oldCount, delays_.size());
    values_["delay"] = std::to_string(delays_[static_cast<std::size_t>(delayIndex_)]);
}

void SamplingSettingsScreen::SetVolumeText()
{
    // Needs a non-empty list and a valid volumeIndex_, which both callers see to. A nonzero cycle
    // count or wait marks the SQS row, whose volume is not displayed.
    const auto index = static_cast<std::size_t>(volumeIndex_);
    if (cycles_[index] != 0 || waits_[index] != 0) {
        values_["volume"] = "SQS";
        return;
    }
    // Fractions are cut, not rounded, so 99.9 shows as 99. The finite check comes before the cast
    // because converting infinity or NaN to an integer is undefined.
    const float volume = std::trunc(volumes_[index]);
    values_["volume"] = std::isfinite(volume) ? std::to_string(static_cast<long long>(volume)) : kNotAvailable;
}

void SamplingSettingsScreen::StepLid()
{
    if (lidRows_.empty()) {
        return;
    }
    // Wraps from the last row to the first: with three rows, 2 becomes (2 + 1) % 3 = 0.
    lidIndex_ = (lidIndex_ + 1) % static_cast<int>(lidRows_.size());
    values_["flow"] = lidRows_[static_cast<std::size_t>(lidIndex_)].first;
    values_["lid"] = lidRows_[static_cast<std::size_t>(lidIndex_)].second;
    Redraw();
}

void SamplingSettingsScreen::StepVolume()
{
    if (volumes_.empty()) {
        return;
    }
    volumeIndex_ = (volumeIndex_ + 1) % static_cast<int>(volumes_.size());
    SetVolumeText();
    Redraw();
}

void SamplingSettingsScreen::StepDelay()
{
    if (delays_.empty()) {
        return;
    }
    delayIndex_ = (delayIndex_ + 1) % static_cast<int>(delays_.size());
    values_["delay"] = std::to_string(delays_[static_cast<std::size_t>(delayIndex_)]);
    Redraw();
}

void SamplingSettingsScreen::Redraw()
{
    handler_->SetValues(values_);
    UpdateLayers();
    handler_->UpdateVisibility(visibility_);
}

void SamplingSettingsScreen::UpdateLayers()
{
    // The status layers are hidden first, so that at most one shows after the switch. Status 2, a
    // validity of more than one month, has no layer of its own.
    for (const auto* layer : {&kTrackedExternally, &kExpired, &kValid, &kInvalid}) {
        handler_->HideLayer(*layer);
    }
    switch (calibrationStatus_) {
    case 0: handler_->ShowLayer(kInvalid); break;
    case 1: handler_->ShowLayer(kValid); break;
    case 3: handler_->ShowLayer(kTrackedExternally); break;
    case 4: handler_->ShowLayer(kExpired); break;
    default: break;
    }
    handler_->HideLayer(kLidEnable);
    handler_->HideLayer(kDelayEnable);
    handler_->HideLayer(kVolumeEnable);
    // A list with a single row offers nothing to step through, so its enable layer stays hidden.
    if (lidRows_.size() > 1) {
        handler_->ShowLayer(kLidEnable);
    }
    if (delays_.size() > 1) {
        handler_->ShowLayer(kDelayEnable);
    }
    if (volumes_.size() > 1) {
        handler_->ShowLayer(kVolumeEnable);
    }
    handler_->HideLayer(kStart);
    handler_->HideLayer(kInsufficientBattery);
    handler_->HideLayer(kApprove);
    // The conditions are ranked. Low battery hides both the approval and the start layer; a
    // required approval shows its layer and also blocks start unless the user can approve; last,
    // start needs a row in all three lists.
    if (insufficientBattery_) {
        handler_->ShowLayer(kInsufficientBattery);
        return;
    }
    if (approvalRequired_) {
        handler_->ShowLayer(kApprove);
        if (!canApproveSettings_) {
            return;
        }
    }
    if (lidRows_.empty() || volumes_.empty() || delays_.empty()) {
        return;
    }
    handler_->ShowLayer(kStart);
}

void SamplingSettingsScreen::Start()
{
    if (volumes_.empty() || delays_.empty() || points_.empty()) {
        LOG(ERROR) << "Sampling start without settings ignored";
        return;
    }
    const auto index = static_cast<std::size_t>(volumeIndex_);
    int cycles = cycles_[index];
    const int wait = waits_[index];
    // A plain volume is stored with 0 cycles but is one run, so the start slot gets 1. An SQS row
    // with 0 cycles and a nonzero wait keeps its 0.
    if (cycles == 0 && wait == 0) {
        cycles = 1;
    }
    const std::chrono::seconds initialDelay(delays_[static_cast<std::size_t>(delayIndex_)]);
    // The wait is held in minutes and the slot takes seconds, so 5 becomes 300. The initial delay
    // above is already in seconds.
    const auto waitBetweenCycles =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::minutes(wait));
    start_(initialDelay, volumes_[index], GetCalibrationPoint(), waitBetweenCycles, cycles);
}

}  // namespace korvan::local_ui
