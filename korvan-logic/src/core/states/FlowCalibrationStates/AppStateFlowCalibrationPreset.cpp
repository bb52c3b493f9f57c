/*
 * Asks the operator to mount the lid for the next calibration point and connect the anemometer,
 * then moves on to the anemometer check. The confirmation may come from the screen's button or
 * from the web, and both end in Confirm. A point whose flow no anemometer covers aborts the
 * calibration instead of being shown.
 */
#include "korvan-logic/core/states/FlowCalibrationStates/AppStateFlowCalibrationPreset.h"

#include <sigc++/adaptors/hide.h>

#include <utility>

#include "kesto-utils/Log.h"
#include "korvan-logic/device/anemometer/PellanCommands.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {

AppStateFlowCalibrationPreset::AppStateFlowCalibrationPreset(std::shared_ptr<AppComponents> components,
                                                             StateDomainFlowCalibration* domain,
                                                             std::shared_ptr<gas::CalibrationPoint> point) :
    AppStateOf(std::move(components), domain),
    point_(std::move(point))
{
    if (configurations_) {
        minimumFlow_ = configurations_->GetSimpleHeadController().GetFlowCalibration().GetPellanMinFlow();
    }
}

void AppStateFlowCalibrationPreset::OnEnter()
{
    ShowStateScreen();
}

void AppStateFlowCalibrationPreset::OnWebConfirmDialog()
{
    Confirm();
}

std::optional<std::string> AppStateFlowCalibrationPreset::GetAppropriateAnemometer() const
{
    // A missing point counts as a flow of 0. A flow equal to the minimum is still accepted, while
    // a NaN fails the comparison and is refused.
    const float flow = point_ ? point_->GetFlowRate() : 0.0F;
    if (flow >= minimumFlow_) {
        return korvan::GetName(AnemometerType::Pellan);
    }
    LOG(ERROR) << "Invalid flow rate: " << gas::FormatFixed(flow);
    return std::nullopt;
}

void AppStateFlowCalibrationPreset::ShowStateScreen()
{
    // The abort dialog keeps the screen, and the status is left as it is.
    if (IsAbortDialogShown()) {
        return;
    }
    const auto anemometer = GetAppropriateAnemometer();
    if (!anemometer) {
        GetDomain().SetCalibrationStatus(0);
        domain_->ChangeToDomainError(StateDomainFlowCalibration::kCalibrationAborted);
        return;
    }
    if (screen_) {
        screen_->ShowMountLidScreen(point_->GetLidType(), *anemometer,
                                    sigc::hide(sigc::mem_fun(*this, &AppStateFlowCalibrationPreset::Confirm)));
    }
    // Status 3 tells the progress query that the lid question awaits an answer; Confirm sets it
    // back to 1.
    GetDomain().SetCalibrationStatus(3);
}

void AppStateFlowCalibrationPreset::Confirm()
{
    GetDomain().SetCalibrationStatus(1);
    GetDomain().ChangeToStateCheckAnemometer();
}

}  // namespace korvan::core
