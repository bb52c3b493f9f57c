/*
 * Shows the measured duration with its permitted deviation and records one outcome for the check:
 * passed, failed or not entered. The dialog's buttons and the power button all end in Report,
 * which audits the outcome and goes back to the menu. When CanPass refuses the measurement, the
 * pass button is hidden and its handler does nothing.
 */
#include "korvan-logic/core/states/ManualTimerCheckStates/AppStateConcludeManualTimerCheck.h"

#include <sigc++/adaptors/hide.h>

#include <cstdio>

#include "korvan-logic/local_ui/Screen.h"

namespace korvan::core {
namespace {

constexpr const char* kPassedLayer = "$[LeftButton]";

std::string Format(const char* format, double value)
{
    // snprintf cuts longer text at 63 characters and still terminates it.
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

}  // namespace

AppStateConcludeManualTimerCheck::AppStateConcludeManualTimerCheck(std::shared_ptr<AppComponents> components,
                                                                   StateDomainManualTimerCheck* domain,
                                                                   float measuredSeconds, float tolerancePercent) :
    AppStateOf(components, domain), measuredSeconds_(measuredSeconds), tolerancePercent_(tolerancePercent)
{
}

void AppStateConcludeManualTimerCheck::OnEnter()
{
    ShowStateScreen();
}

void AppStateConcludeManualTimerCheck::OnPowerButtonPressed()
{
    // No abort dialog here: the timing is already over, so leaving is itself an outcome.
    ReportNotEntered();
}

std::string AppStateConcludeManualTimerCheck::FormatDuration(float seconds)
{
    return Format("%.2f s", static_cast<double>(seconds));
}

std::string AppStateConcludeManualTimerCheck::FormatDeviation(float seconds, float tolerancePercent)
{
    // The tolerance is a percentage of the measured time, not of the configured period: 299.2 s at
    // 0.25 % gives 0.748 s.
    return Format("%.3f s", static_cast<double>(seconds) * static_cast<double>(tolerancePercent) / 100.0);
}

void AppStateConcludeManualTimerCheck::ShowStateScreen()
{
    if (!screen_) {
        return;
    }
    const auto dialog = screen_->ShowTimerCheckResultDialog(
        sigc::hide(sigc::mem_fun(*this, &AppStateConcludeManualTimerCheck::ReportPassed)),
        sigc::hide(sigc::mem_fun(*this, &AppStateConcludeManualTimerCheck::ReportFailed)),
        FormatDuration(measuredSeconds_), FormatDeviation(measuredSeconds_, tolerancePercent_));
    if (dialog && !CanPass()) {
        dialog->HideLayer(kPassedLayer);
        dialog->Update();
    }
}

void AppStateConcludeManualTimerCheck::ReportPassed()
{
    // The hidden button has no touch area; this guards every other way in.
    if (CanPass()) {
        Report("Passed");
    }
}

void AppStateConcludeManualTimerCheck::ReportFailed()
{
    Report("Failed");
}

void AppStateConcludeManualTimerCheck::ReportNotEntered()
{
    Report("Result not entered");
}

void AppStateConcludeManualTimerCheck::Report(const std::string& outcome)
{
    // The first outcome wins. The flag is set before the audit and the screen change, so a further
    // press cannot write a second row.
    if (reported_) {
        return;
    }
    reported_ = true;
    Audit(outcome);
    domain_->ChangeToDomainMenuScreen();
}

}  // namespace korvan::core
