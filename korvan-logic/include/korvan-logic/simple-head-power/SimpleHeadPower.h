#pragma once

#include <memory>

#include "kesto-hal/IGpio.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan {
namespace core {
class AppController;
}

// The head's supply: power-enable, boot-loader select and ready lines. Stand-in
// until the head power state machine is built: the head stays switched off. The
// controller is held without owning it (the controller reaches this object
// through the registry).
class SimpleHeadPower : public ISimpleHeadPower {
public:
    SimpleHeadPower(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<core::AppController> controller,
                    std::shared_ptr<kesto::IGpio> powerEnable, std::shared_ptr<kesto::IGpio> bootloader,
                    std::shared_ptr<kesto::IGpio> ready, kesto::Duration powerOffDelay) :
        mainloop_(std::move(mainloop)),
        controller_(controller),
        powerEnable_(std::move(powerEnable)),
        bootloader_(std::move(bootloader)),
        ready_(std::move(ready)),
        powerOffDelay_(powerOffDelay)
    {
    }

    bool IsStateEntered() override { return true; }
    SimpleHeadPowerStateId GetStateId() override { return SimpleHeadPowerStateId::TurnedOff; }

    kesto::Duration GetPowerOffDelay() const { return powerOffDelay_; }
    std::shared_ptr<kesto::IGpio> GetPowerEnableLine() const { return powerEnable_; }
    std::shared_ptr<kesto::IGpio> GetBootloaderLine() const { return bootloader_; }
    std::shared_ptr<kesto::IGpio> GetReadyLine() const { return ready_; }

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::weak_ptr<core::AppController> controller_;
    std::shared_ptr<kesto::IGpio> powerEnable_;
    std::shared_ptr<kesto::IGpio> bootloader_;
    std::shared_ptr<kesto::IGpio> ready_;
    kesto::Duration powerOffDelay_;
};

}  // namespace korvan
