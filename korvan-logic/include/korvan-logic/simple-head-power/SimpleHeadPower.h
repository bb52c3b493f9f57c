#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "kesto-hal/IGpio.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Signal.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan {
namespace core {
class AppController;
}

// The head's three lines: power enable and boot select (outputs), MCU ready (input).
class SimpleHeadPowerPins {
public:
    SimpleHeadPowerPins(std::shared_ptr<kesto::IGpio> powerEnable, std::shared_ptr<kesto::IGpio> bootSelect,
                        std::shared_ptr<kesto::IGpio> mcuReady);

    bool PowerOn();
    bool PowerOff();
    // Boot select changes only while the head has no power.
    bool EnableBoot();
    bool DisableBoot();
    std::optional<bool> IsMcuReady();

private:
    std::shared_ptr<kesto::IGpio> powerEnable_;
    std::shared_ptr<kesto::IGpio> bootSelect_;
    std::shared_ptr<kesto::IGpio> mcuReady_;
    bool powerOn_ = false;
};

// One power state; Init is one step of its entry, Execute one check while it lasts.
class SimpleHeadPowerState {
public:
    SimpleHeadPowerState(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<SimpleHeadPowerPins> pins,
                         PowerStateCallback callback, int counter);
    virtual ~SimpleHeadPowerState() = default;

    virtual bool Init() = 0;
    virtual bool Execute() = 0;
    virtual bool IsInError() { return false; }
    virtual SimpleHeadPowerStateId GetId() const = 0;

    bool IsEntered() const { return entered_; }
    // Another requester waiting for this state.
    void AddCallback(PowerStateCallback callback);
    // Every requester's callback in one.
    PowerStateCallback GetCallback() const;

protected:
    // Marks the entry complete and lets the requester know (as a main-loop task).
    bool Entered();

    std::shared_ptr<SimpleHeadPowerPins> pins_;
    bool flag_ = false;
    int counter_;

private:
    std::vector<PowerStateCallback> callbacks_;
    kesto::Signal<SimpleHeadPowerStateId> entered_signal_;
    bool entered_ = false;
};

class SimpleHeadPower : public ISimpleHeadPower {
public:
    static constexpr std::chrono::milliseconds kTick{250};
    // Chooses the constructor that couples the simulated lines.
    struct Simulated {};
    // Time since some fixed start; replaceable so that tests run on virtual time.
    using Clock = std::function<kesto::Duration()>;

    SimpleHeadPower(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<core::AppController> controller,
                    std::shared_ptr<kesto::IGpio> powerEnable, std::shared_ptr<kesto::IGpio> bootloader,
                    std::shared_ptr<kesto::IGpio> ready, kesto::Duration powerOffDelay);
    // The simulated head runs (MCU ready high) exactly while it is powered with
    // boot select low.
    SimpleHeadPower(Simulated, std::shared_ptr<kesto::IMainloop> mainloop,
                    std::shared_ptr<core::AppController> controller, std::shared_ptr<kesto::IGpio> powerEnable,
                    std::shared_ptr<kesto::IGpio> bootloader, std::shared_ptr<kesto::IGpio> ready,
                    kesto::Duration powerOffDelay);
    ~SimpleHeadPower() override;

    bool IsStateEntered() override;
    SimpleHeadPowerStateId GetStateId() override;
    bool TurnOn(PowerStateCallback callback) override;
    bool TurnOff(PowerStateCallback callback) override;
    bool ChangeToBootloader(PowerStateCallback callback) override;
    void UpdateActivityTime() override;

    void SetClock(Clock clock);
    kesto::Duration GetPowerOffDelay() const { return powerOffDelay_; }
    // The state machine ticks while a state is under way or the head is
    // powered; a head that is off with nothing queued leaves the loop alone.
    bool IsTicking() const { return timer_ && timer_->IsActive(); }

    kesto::Signal<SimpleHeadPowerStateId> stateChanged;

private:
    bool Request(SimpleHeadPowerStateId target, PowerStateCallback callback);
    bool TransitionToTargetState(PowerStateCallback callback, SimpleHeadPowerStateId from,
                                 SimpleHeadPowerStateId target);
    bool EnqueueState(PowerStateCallback callback, SimpleHeadPowerStateId id);
    bool StateMachineTask();
    void Tick();
    void CheckAutoTurnOffHeadPower();
    bool IsHeadInUse() const;
    void Completed();
    void TakeNextState();
    bool WithdrawAutomaticTurnOff();

    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::weak_ptr<core::AppController> controller_;
    std::shared_ptr<SimpleHeadPowerPins> pins_;
    kesto::Duration powerOffDelay_;
    std::unique_ptr<SimpleHeadPowerState> current_;
    std::deque<std::unique_ptr<SimpleHeadPowerState>> queue_;
    // The turn-off queued because nobody used the head, until it begins.
    const SimpleHeadPowerState* automaticTurnOff_ = nullptr;
    std::unique_ptr<kesto::ITimerTask> timer_;
    Clock clock_;
    kesto::Duration activityTime_{};
};

}  // namespace korvan
