#pragma once

#include <memory>
#include <string>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/gas/calibration/ProcedureBase.h"

namespace korvan {
class AnemometerController;
struct AnemometerMeasurementValues;
namespace settings::configuration::gascontrol {
class FlowCalibration;
}
}  // namespace korvan

namespace korvan::gas {

class ISimpleHeadController;
struct CurrentMeasurementValues;

// Samples the head's and the anemometer's flow side by side at the section's
// flow measurement interval. A missing reading stops the blower and aborts;
// each pair of readings goes to Record, and after the section's sample count
// Finish decides how the step ends.
class FlowSamplingStep : public Step {
public:
    void Execute() override;

protected:
    FlowSamplingStep(ProcedureBase& owner, std::string name,
                     const settings::configuration::gascontrol::FlowCalibration& section,
                     std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<ISimpleHeadController> head,
                     std::shared_ptr<AnemometerController> anemometer);

    // Takes one pair of readings.
    virtual void Record(const CurrentMeasurementValues& head, const AnemometerMeasurementValues& reference) = 0;
    // Called once after the last sample; ends the step.
    virtual void Finish() = 0;

    const std::shared_ptr<kesto::IMainloop>& Mainloop() const { return mainloop_; }
    const std::shared_ptr<ISimpleHeadController>& Head() const { return head_; }

private:
    bool OnMeasurementInterval();

    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<ISimpleHeadController> head_;
    std::shared_ptr<AnemometerController> anemometer_;
    std::unique_ptr<kesto::ITimerTask> samplingTask_;
    kesto::Duration interval_;
    unsigned samples_;
    unsigned count_ = 0;
};

}  // namespace korvan::gas
