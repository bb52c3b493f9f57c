/*
 * Drives the power manager's periodic step from the main loop and turns its actions into a device
 * state. The timer, real or simulated, is chosen at construction but starts only in Initialize,
 * once the manager has its context. Actions come back through OnPowerAction, which is the path
 * that changes the state.
 */
#include "korvan-logic/util/PowerManagerGlue.h"

#include "kesto-utils/Log.h"
#include "korvan-logic/util/Timer.h"
#include "korvan-logic/util/TimerSim.h"

namespace korvan {

PowerManagerGlue::PowerManagerGlue(const kesto::PowerManager::Config& config,
                                   std::shared_ptr<kesto::IMainloop> mainloop) :
    powerManager_(std::make_shared<kesto::PowerManager>(config)), config_(config)
{
    LOG(TRACE) << "Construct...";
    // The timer callback holds the manager weakly, so it does not extend the manager's life and
    // does nothing once the manager is gone.
    std::weak_ptr<kesto::PowerManager> manager = powerManager_;
    auto process = [manager](std::chrono::nanoseconds) {
        if (const auto alive = manager.lock()) {
            alive->Process();
        }
    };
    // The simulated timer expires at loop turns without waiting for the period; each expiry counts
    // as one full period.
    if (config_.simulateTimer) {
        processTimer_ = mainloop ? std::make_unique<util::TimerSim>(process, mainloop)
                                 : std::make_unique<util::TimerSim>(process);
    } else {
        auto timer =
            mainloop ? std::make_unique<util::Timer>(process, mainloop) : std::make_unique<util::Timer>(process);
        // The battery step needs no sub-second timing: at rest it wakes the
        // process together with the application's once-a-second check.
        timer->SetCoalesced(true);
        processTimer_ = std::move(timer);
    }
}

PowerManagerGlue::~PowerManagerGlue()
{
    // Ends the periodic step before any member is destroyed.
    processTimer_->Stop();
}

void PowerManagerGlue::Initialize(std::shared_ptr<kesto::PowerContext> context,
                                  std::shared_ptr<kesto::PowerStateManager> stateManager)
{
    powerManager_->Initialize(std::move(context), std::move(stateManager),
                              sigc::mem_fun(*this, &PowerManagerGlue::OnPowerAction));
    // Started last, so that no step runs on a manager without its context.
    processTimer_->StartPeriodic(std::chrono::seconds(config_.processPeriodS));
}

void PowerManagerGlue::OnPowerAction(unsigned action)
{
    switch (action) {
    case kesto::PowerManager::kActionDefaultMode:
        ChangePowerState(DeviceState::On);
        break;
    case kesto::PowerManager::kActionPowerOff:
        ChangePowerState(DeviceState::Off);
        break;
    case kesto::PowerManager::kActionStandby:
        ChangePowerState(DeviceState::Standby);
        break;
    // Action 3 sets the state whose numeric value is 2.
    case 3:
        ChangePowerState(static_cast<DeviceState>(2));
        break;
    // Other actions, such as 4, leave the state as it is.
    default:
        break;
    }
}

void PowerManagerGlue::ChangePowerState(DeviceState state)
{
    // A repeated action for the current state is dropped here and leaves no trace line.
    if (state == deviceState_) {
        return;
    }
    LOG(TRACE) << "Application power state change from " << static_cast<int>(deviceState_) << " to "
               << static_cast<int>(state);
    deviceState_ = state;
}

}  // namespace korvan
