/*
 * Runs a time calibration as a domain of its own. The constructor builds one status object from
 * the settings, and both states are given that same object, so the finished state reads what the
 * run left there. On entry the domain prepares the matching end call and starts calibration at the
 * power manager. A refusal when the first state is due leads to the domain error instead, and
 * leaving closes the calibration period.
 */
#include "korvan-logic/core/domains/StateDomainTimeCalibration.h"

#include <chrono>
#include <utility>

#include "korvan-logic/core/DomainCatalogue.h"

#include "kesto-power/IPowerManager.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/states/TimeCalibrationStates/AppStateRunTimeCalibration.h"
#include "korvan-logic/core/states/TimeCalibrationStates/AppStateTimeCalibrationFinished.h"
#include "korvan-logic/device/time/TimeCalibrationStatus.h"
#include "korvan-logic/settings/Configurations.h"

namespace korvan::core {
namespace {

constexpr unsigned kDefaultDurationSeconds = 100;
constexpr float kDefaultTolerancePercent = 0.25F;

// Reads the settings once, while the domain is constructed.
std::unique_ptr<TimeCalibrationStatus> MakeStatus(const settings::Configurations* configurations)
{
    const unsigned seconds =
        configurations ? configurations->GetTimeCalibration().GetDurationInSeconds() : kDefaultDurationSeconds;
    const float tolerance =
        configurations ? configurations->GetTimeCalibration().GetToleranceInPercent() : kDefaultTolerancePercent;
    return std::make_unique<TimeCalibrationStatus>(std::chrono::seconds(seconds), tolerance);
}

}  // namespace

StateDomainTimeCalibration::StateDomainTimeCalibration(std::shared_ptr<AppComponents> components,
                                                       AppController* controller, int calibrationType,
                                                       const std::string& timeServer) :
    StateDomainRegular(std::move(components), controller, kName, DomainFactsOf(kName).inactivityTimer),
    calibrationType_(calibrationType),
    timeServer_(timeServer),
    powerManager_(components_->GetPowerManager().get()),
    status_(MakeStatus(components_->GetConfigurations().get()))
{
}

StateDomainTimeCalibration::~StateDomainTimeCalibration() = default;

void StateDomainTimeCalibration::OnEnter()
{
    calibrationStatus_ = 1;
    if (powerManager_) {
        // The closure captures the smart pointer itself, so the end call does not rest on the raw
        // powerManager_ member. The period is set up before calibration is started.
        calibrationPeriod_ = Bracket([powerManager = components_->GetPowerManager()] { powerManager->EndCalibration(); });
        powerManager_->StartCalibration();
    }
    StateDomain::OnEnter();
}

std::optional<std::unique_ptr<AppState>> StateDomainTimeCalibration::CreateInitialState()
{
    // A missing power manager and a refused start are treated alike. The null test comes first and
    // keeps the call from being made without an object.
    if (!powerManager_ || !powerManager_->StartCalibration()) {
        ChangeToDomainError(kPowerManagerRefusedCalibration);
        // The change to the domain error has already been requested, so there is no first state to
        // hand back.
        return std::nullopt;
    }
    return std::make_unique<AppStateRunTimeCalibration>(components_, this, calibrationType_, timeServer_, status_);
}

void StateDomainTimeCalibration::OnExit()
{
    // The base leaves first, so its exit work still runs before the calibration period is closed.
    StateDomain::OnExit();
    calibrationPeriod_.Close();
}

void StateDomainTimeCalibration::ChangeToStateTimeCalibrationFinished()
{
    ChangeState(std::make_unique<AppStateTimeCalibrationFinished>(components_, this, status_,
                                                                  components_->GetAudittrailWriter(), timeServer_));
}

}  // namespace korvan::core
