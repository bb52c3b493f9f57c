#pragma once

#include <memory>

#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace kesto {
class IMainloop;
}
namespace korvan {
class AnemometerController;
class ComponentsInfo;
class SettingsRepository;
class VersionInfo;
namespace settings::configuration {
class SimpleHeadController;
}
}  // namespace korvan

namespace korvan::gas {

class ISimpleHeadController;

// Stand-in until the calibration procedures are built: the flow calibration of
// one calibration point, shared by the calibration state and the web's
// progress query.
class CalibrationProcedure : public ProcedureBase {
public:
    CalibrationProcedure(const settings::configuration::SimpleHeadController& /*section*/,
                         std::shared_ptr<SettingsRepository> /*settingsRepository*/,
                         std::shared_ptr<ISimpleHeadController> /*headController*/,
                         std::shared_ptr<AnemometerController> /*anemometerController*/,
                         std::shared_ptr<kesto::IMainloop> /*mainloop*/,
                         std::shared_ptr<ComponentsInfo> /*componentsInfo*/,
                         std::shared_ptr<VersionInfo> /*versionInfo*/) :
        ProcedureBase("Calibration")
    {
    }
};

}  // namespace korvan::gas
