/*
 * Couples a simulated measuring head to a simulated anemometer, so that both report the same
 * ambient conditions and flow. Initialize has to come first, since the other methods do nothing to
 * a head that is not set. From then on each head measurement arrives through a callback and is
 * passed to the anemometer simulator while one exists.
 */
#include "korvan-logic/device/SimulatorManager.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/device/AnemometerController.h"
#include "korvan-logic/gas/simulator/SimpleHeadCommandsSim.h"

namespace korvan {

void SimulatorManager::Initialize(std::shared_ptr<kesto::IMainloop> mainloop,
                                  std::weak_ptr<AnemometerController> anemometer,
                                  std::shared_ptr<gas::SimpleHeadCommandsSim> simulatedHead)
{
    mainloop_ = std::move(mainloop);
    anemometer_ = std::move(anemometer);
    // The previous head may outlive this call through other owners, so its callback is cleared
    // before the pointer is replaced.
    if (simulatedHead_) {
        simulatedHead_->SetMeasurementCallback({});
    }
    simulatedHead_ = std::move(simulatedHead);
    anemometerSimulator_.reset();
    if (simulatedHead_) {
        // track_obj ties the slot to this object's lifetime: sigc++ empties it on destruction, so
        // the head cannot call through a dangling pointer.
        simulatedHead_->SetMeasurementCallback(sigc::track_obj(
            [this](float pressure, float temperature, float humidity, float flow) {
                OnSimulatedMeasurement(pressure, temperature, humidity, flow);
            },
            *this));
    }
}

void SimulatorManager::EnableAnemometerSimulator()
{
    if (!simulatedHead_ || !mainloop_) {
        return;
    }
    // Without current head values there is nothing to start from, and no simulator is created.
    const auto values = simulatedHead_->GetCurrentMeasurementValues();
    if (!values) {
        return;
    }
    anemometerSimulator_ =
        std::make_shared<AnemometerSimulator>(mainloop_, std::make_shared<PellanCommands>());
    if (instrumentsAgree_) {
        anemometerSimulator_->SetAccurate();
        simulatedHead_->SetInletCapped(false);
    }
    // Flow starts at zero until the next head measurement supplies one.
    anemometerSimulator_->SetValues(values->ambient_temperature, values->ambient_pressure, values->ambient_humidity,
                                    0.0F);
    if (const auto controller = anemometer_.lock()) {
        controller->SetCommunication(anemometerSimulator_);
    }
}

void SimulatorManager::SetInstrumentsAgree(bool agree)
{
    instrumentsAgree_ = agree;
    if (simulatedHead_) {
        simulatedHead_->SetIdeal(agree);
        // The inlet is capped only when the instruments agree and no anemometer simulator exists;
        // creating one in agreement uncaps it.
        simulatedHead_->SetInletCapped(agree && !anemometerSimulator_);
    }
}

void SimulatorManager::DisableAnemometerSimulator()
{
    if (simulatedHead_) {
        anemometerSimulator_.reset();
        simulatedHead_->SetInletCapped(instrumentsAgree_);
    }
}

void SimulatorManager::SetAmbientConditions(float pressure, float temperature, float humidity)
{
    if (simulatedHead_) {
        simulatedHead_->SetAmbientConditions(pressure, temperature, humidity);
    }
}

void SimulatorManager::SetHeadException(const std::optional<gas::Exception>& exception)
{
    if (simulatedHead_) {
        simulatedHead_->SetException(exception);
    }
}

std::optional<gas::Exception> SimulatorManager::GetHeadException() const
{
    return simulatedHead_ ? simulatedHead_->GetLastException() : std::nullopt;
}

void SimulatorManager::OnSimulatedMeasurement(float pressure, float temperature, float humidity, float flow)
{
    if (anemometerSimulator_) {
        // The argument order changes here: the head reports pressure first, the simulator takes
        // temperature first.
        anemometerSimulator_->SetValues(temperature, pressure, humidity, flow);
    }
}

}  // namespace korvan
