#pragma once

#include <memory>
#include <optional>

#include "korvan-logic/device/anemometer/AnemometerSimulator.h"
#include "korvan-logic/gas/Exception.h"

namespace kesto {
class IMainloop;
}

namespace korvan {
class AnemometerController;
namespace gas {
class SimpleHeadCommandsSim;
}

// Reaches into the simulated instrument for the web's simulation endpoints:
// ambient conditions and exceptions of the simulated head, and a simulated
// anemometer that follows the simulated blower. Without a simulated head every
// operation does nothing. Main loop only.
class SimulatorManager : public sigc::trackable {
public:
    // The simulated anemometer answers on `mainloop` and talks to `anemometer`,
    // held without owning it; without a main loop it is never switched on.
    void Initialize(std::shared_ptr<kesto::IMainloop> mainloop, std::weak_ptr<AnemometerController> anemometer,
                    std::shared_ptr<gas::SimpleHeadCommandsSim> simulatedHead);
    bool IsSimulationActive() const { return simulatedHead_ != nullptr; }
    void EnableAnemometerSimulator();
    void DisableAnemometerSimulator();
    void SetAmbientConditions(float pressure, float temperature, float humidity);
    void SetHeadException(const std::optional<gas::Exception>& exception);
    std::optional<gas::Exception> GetHeadException() const;
    void OnSimulatedMeasurement(float pressure, float temperature, float humidity, float flow);
    // Whether the simulated head is ideal and the simulated anemometer accurate
    // (see SimpleHeadSamplingProcess::SetIdeal, AnemometerSimulator::SetAccurate),
    // and the head's inlet capped whenever the anemometer is switched off (the
    // inlet holds either the reference device or the leak test's cap): then the
    // service procedures pass; otherwise the head's sensor model and the
    // anemometer's biased noise make them fail. The anemometer takes it on its
    // next switch-on.
    void SetInstrumentsAgree(bool agree);

    std::shared_ptr<gas::SimpleHeadCommandsSim> GetSimulatedHead() const { return simulatedHead_; }
    std::shared_ptr<AnemometerSimulator> GetAnemometerSimulator() const { return anemometerSimulator_; }

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::weak_ptr<AnemometerController> anemometer_;
    std::shared_ptr<gas::SimpleHeadCommandsSim> simulatedHead_;
    std::shared_ptr<AnemometerSimulator> anemometerSimulator_;
    bool instrumentsAgree_ = false;
};

}  // namespace korvan
