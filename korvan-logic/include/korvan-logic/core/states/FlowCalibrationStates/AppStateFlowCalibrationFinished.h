#pragma once

#include <vector>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateGas.h"
#include "korvan-logic/gas/calibration/CalibrationStatus.h"

namespace korvan {
class AnemometerController;
class ComponentsInfo;
class SettingsRepository;
class VersionInfo;
namespace gas {
class ISimpleHeadController;
}
namespace report {
class IAudittrailWriter;
}
namespace settings::configuration {
class SimpleHeadController;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainFlowCalibration;

// Stand-in until the flow calibration states are built: shows the empty screen.
class AppStateFlowCalibrationFinished : public AppStateGas {
public:
    static constexpr const char* kName = "FlowCalibrationFinished";

    AppStateFlowCalibrationFinished(std::shared_ptr<AppComponents> components, StateDomainFlowCalibration* domain,
                                    const int& calibrationType, const bool& performAdjustment,
                                    std::shared_ptr<gas::ISimpleHeadController> headController,
                                    std::shared_ptr<AnemometerController> anemometerController,
                                    const settings::configuration::SimpleHeadController& section,
                                    std::shared_ptr<SettingsRepository> settingsRepository,
                                    std::shared_ptr<ComponentsInfo> componentsInfo,
                                    std::shared_ptr<VersionInfo> versionInfo,
                                    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses,
                                    std::shared_ptr<report::IAudittrailWriter> auditWriter);
    void OnEnter() override;
    std::optional<int> GetCalibrationType() const override { return calibrationType_; }
    const std::vector<std::shared_ptr<gas::CalibrationStatus>>& GetCalibrationStatuses() const
    {
        return calibrationStatuses_;
    }

private:
    int calibrationType_;
    std::vector<std::shared_ptr<gas::CalibrationStatus>> calibrationStatuses_;
};

}  // namespace korvan::core
