/*
 * Moves a head between off, ready and bootloader by driving its power and boot lines from a timer
 * on the main loop. A request finds the path that starts where the queue ends and appends one
 * state object for each step. On each tick the current state either runs Init until it has entered
 * or, once entered, Execute, after which the next queued state may take over. The states share one
 * pins object, which remembers whether power was requested. The timer ends when the head is off
 * and the queue is empty, and the next queued state starts it again.
 */
#include "korvan-logic/simple-head-power/SimpleHeadPower.h"

#include <chrono>
#include <vector>

#include "kesto-hal/GpioFake.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppController.h"

namespace korvan {
namespace {

// Tick budgets given to the states as their starting counter. With 200 ticks being 50 s, a tick is
// 250 ms, so 8 ticks are 2 s and 4 ticks are 1 s.
constexpr int kTurnedOffTicks = 8;
constexpr int kReadyTicks = 200;  // 50 s for the head to raise MCU ready
constexpr int kBootloaderTicks = 4;

// The head's idle time is measured on the main loop's monotonic clock, the one
// its ticks follow and every other time the program keeps: where the loop runs
// on virtual time, the turn-off follows that time, not the speed of the machine.
SimpleHeadPower::Clock LoopClock(const std::shared_ptr<kesto::IMainloop>& mainloop)
{
    if (!mainloop) {
        return [] { return kesto::Duration(std::chrono::steady_clock::now().time_since_epoch()); };
    }
    // The raw pointer stays valid because the SimpleHeadPower that stores this clock also holds
    // the loop in mainloop_.
    return [loop = mainloop.get()] { return loop->GetMonotonicTime(); };
}

class TurnedOffState : public SimpleHeadPowerState {
public:
    TurnedOffState(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<SimpleHeadPowerPins> pins,
                   PowerStateCallback callback) :
        SimpleHeadPowerState(std::move(mainloop), std::move(pins), std::move(callback), kTurnedOffTicks)
    {
        // Sampled when the state is created, which for a queued turn-off is before the power is
        // cut. It records whether there is a ready line to see falling.
        flag_ = pins_->IsMcuReady().value_or(false);
    }

    bool Init() override
    {
        LOG(DEBUG) << "Turning off Head Power";
        // The power goes first: the pins refuse to change the boot line while the power is marked
        // as on.
        pins_->PowerOff();
        pins_->DisableBoot();
        // A high ready line blocks entering however far the counter has run down. The ticks still
        // count, so a line that falls late lets the state enter at once.
        if (pins_->IsMcuReady().value_or(false)) {
            --counter_;
            return false;
        }
        // A head that was running is off once its ready line falls; one that was
        // not running is watched for about two seconds to see it stays off.
        if (flag_ || counter_ < 1) {
            LOG(INFO) << "Simple head is turned off";
            return Entered();
        }
        LOG(DEBUG) << "Waiting for head to turn off completely: " << counter_;
        // For a head that is silent throughout, eight calls count 8 down to 0 and the ninth
        // enters.
        --counter_;
        return false;
    }
    bool Execute() override
    {
        // A ready line that is high while the head should be off is only logged. Returning true
        // keeps the machine from treating it as a failed state.
        if (pins_->IsMcuReady().value_or(false)) {
            LOG(WARNING) << "MCU Ready Pin is High";
        }
        return true;
    }
    SimpleHeadPowerStateId GetId() const override { return SimpleHeadPowerStateId::TurnedOff; }
};

// Here flag_ means that this state has already switched the power on, not that the head was
// running as in TurnedOffState.
class ReadyState : public SimpleHeadPowerState {
public:
    ReadyState(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<SimpleHeadPowerPins> pins,
               PowerStateCallback callback) :
        SimpleHeadPowerState(std::move(mainloop), std::move(pins), std::move(callback), kReadyTicks)
    {
    }

    bool Init() override
    {
        // With the budget used up the state can no longer enter, even if the line rises later.
        // IsInError reports this, and the state machine then turns the head off.
        if (counter_ < 1) {
            return false;
        }
        if (pins_->IsMcuReady().value_or(false)) {
            return Entered();
        }
        if (flag_) {
            LOG(DEBUG) << "Wait for Head to get Ready";
            --counter_;
            return false;
        }
        // The boot line is set before the power, as it cannot be changed afterwards. This call
        // does not use up a tick of the budget: the 200 waiting calls follow it, so the error
        // comes on call 201.
        pins_->DisableBoot();
        pins_->PowerOn();
        LOG(INFO) << "Turning on Power to the Head";
        flag_ = true;
        return false;
    }
    bool Execute() override
    {
        // Checked on every tick after entering, so a head that drops its line later is noticed.
        // False makes StateMachineTask request a turn-off.
        if (pins_->IsMcuReady().value_or(false)) {
            return true;
        }
        LOG(ERROR) << "Head went offline";
        return false;
    }
    bool IsInError() override { return counter_ < 1; }
    SimpleHeadPowerStateId GetId() const override { return SimpleHeadPowerStateId::Ready; }
};

class BootloaderState : public SimpleHeadPowerState {
public:
    BootloaderState(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<SimpleHeadPowerPins> pins,
                    PowerStateCallback callback) :
        SimpleHeadPowerState(std::move(mainloop), std::move(pins), std::move(callback), kBootloaderTicks)
    {
    }

    bool Init() override
    {
        if (!flag_) {
            // The boot line must be high before power is applied. If it is refused because the
            // power is marked as on, the power is cut here and the next tick tries again.
            if (!pins_->EnableBoot()) {
                pins_->PowerOff();
                return false;
            }
            // A failed PowerOn leaves flag_ false but the power marked as on. The next tick is
            // then refused by EnableBoot and cuts the power, and the one after that starts afresh.
            if (pins_->PowerOn()) {
                LOG(INFO) << "Simple head now booting for bootloader";
                flag_ = true;
            }
            return false;
        }
        // The ready line is not read here, so the state simply waits. One call switches the power
        // on, four count 4 down to 0 and the sixth enters, 1.5 s after the previous state when
        // each tick is 250 ms.
        if (counter_ > 0) {
            LOG(DEBUG) << "Waiting for head to enter bootloader: " << counter_;
            --counter_;
            return false;
        }
        LOG(INFO) << "Simple head in bootloader.";
        return Entered();
    }
    bool Execute() override { return true; }
    SimpleHeadPowerStateId GetId() const override { return SimpleHeadPowerStateId::Bootloader; }
};

// One route through the states: the steps to queue after from, the last of them being to.
struct Path {
    SimpleHeadPowerStateId from;
    SimpleHeadPowerStateId to;
    std::vector<SimpleHeadPowerStateId> states;
};

const std::vector<Path>& Transitions()
{
    using Id = SimpleHeadPowerStateId;
    // Ready and Bootloader are reached from each other only through TurnedOff, because the boot
    // line may change only without power. There are no entries from a state to itself; Request
    // answers those before it looks here.
    static const std::vector<Path> table{
        {Id::TurnedOff, Id::Ready, {Id::Ready}},
        {Id::TurnedOff, Id::Bootloader, {Id::Bootloader}},
        {Id::Bootloader, Id::TurnedOff, {Id::TurnedOff}},
        {Id::Ready, Id::TurnedOff, {Id::TurnedOff}},
        {Id::Bootloader, Id::Ready, {Id::TurnedOff, Id::Ready}},
        {Id::Ready, Id::Bootloader, {Id::TurnedOff, Id::Bootloader}},
    };
    return table;
}

}  // namespace

std::string ToString(SimpleHeadPowerStateId id)
{
    switch (id) {
    case SimpleHeadPowerStateId::TurnedOff:
        return "Off";
    case SimpleHeadPowerStateId::Ready:
        return "Ready";
    case SimpleHeadPowerStateId::Bootloader:
        return "Bootloader";
    }
    return "(unknown)";
}

SimpleHeadPowerPins::SimpleHeadPowerPins(std::shared_ptr<kesto::IGpio> powerEnable,
                                         std::shared_ptr<kesto::IGpio> bootSelect,
                                         std::shared_ptr<kesto::IGpio> mcuReady) :
    powerEnable_(std::move(powerEnable)), bootSelect_(std::move(bootSelect)), mcuReady_(std::move(mcuReady))
{
    powerEnable_->SetToOutput(false);
    bootSelect_->SetToOutput(false);
    mcuReady_->SetToInput();
}

bool SimpleHeadPowerPins::PowerOn()
{
    // Set even if the write fails, so the boot line stays locked until PowerOff has been called.
    powerOn_ = true;
    return powerEnable_->SetGpio(true);
}

bool SimpleHeadPowerPins::PowerOff()
{
    powerOn_ = false;
    return powerEnable_->SetGpio(false);
}

bool SimpleHeadPowerPins::EnableBoot()
{
    if (powerOn_) {
        LOG(WARNING) << "Enabling Boot Pin is only allowed while the Power is off";
        return false;
    }
    return bootSelect_->SetGpio(true);
}

bool SimpleHeadPowerPins::DisableBoot()
{
    if (powerOn_) {
        LOG(WARNING) << "Disabling Boot Pin is only allowed while the Power is off";
        return false;
    }
    return bootSelect_->SetGpio(false);
}

// The states treat an empty result as low, that is, as not ready.
std::optional<bool> SimpleHeadPowerPins::IsMcuReady()
{
    return mcuReady_->GetGpio();
}

SimpleHeadPowerState::SimpleHeadPowerState(std::shared_ptr<kesto::IMainloop> mainloop,
                                           std::shared_ptr<SimpleHeadPowerPins> pins, PowerStateCallback callback,
                                           int counter) :
    pins_(std::move(pins)), counter_(counter), entered_signal_(std::move(mainloop))
{
    AddCallback(std::move(callback));
}

// Each callback is stored twice: in the signal, which fires when the state enters, and in
// callbacks_, from which GetCallback can pass it on to another state. Empty callbacks are dropped,
// so an empty list means that nobody waits for this state.
void SimpleHeadPowerState::AddCallback(PowerStateCallback callback)
{
    if (!callback) {
        return;
    }
    callbacks_.push_back(callback);
    entered_signal_.Connect([callback](SimpleHeadPowerStateId id) { callback(id); });
}

PowerStateCallback SimpleHeadPowerState::GetCallback() const
{
    if (callbacks_.empty()) {
        return {};
    }
    // The list is copied into the returned function because the state it came from may be
    // destroyed before the function runs, as happens after a failed start.
    return [callbacks = callbacks_](SimpleHeadPowerStateId id) {
        for (const auto& callback : callbacks) {
            callback(id);
        }
    };
}

bool SimpleHeadPowerState::Entered()
{
    // Set before the signal fires, so a callback that asks for the same state finds it entered.
    entered_ = true;
    entered_signal_.Emit(GetId());
    return true;
}

// Members are initialised in the order of their declaration: stateChanged must come before
// mainloop_, which takes the pointer over, and mainloop_ before clock_, which is built from it.
SimpleHeadPower::SimpleHeadPower(std::shared_ptr<kesto::IMainloop> mainloop,
                                 std::shared_ptr<core::AppController> controller,
                                 std::shared_ptr<kesto::IGpio> powerEnable, std::shared_ptr<kesto::IGpio> bootloader,
                                 std::shared_ptr<kesto::IGpio> ready, kesto::Duration powerOffDelay) :
    stateChanged(mainloop),
    mainloop_(std::move(mainloop)),
    controller_(controller),
    pins_(std::make_shared<SimpleHeadPowerPins>(std::move(powerEnable), std::move(bootloader), std::move(ready))),
    powerOffDelay_(powerOffDelay),
    clock_(LoopClock(mainloop_))
{
    Tick();
    activityTime_ = clock_();
    // The machine starts in a TurnedOff that has not been entered yet, so the first ticks cut the
    // power and watch the head. Requests made meanwhile queue up behind it.
    current_ = std::make_unique<TurnedOffState>(mainloop_, pins_, PowerStateCallback{});
}

SimpleHeadPower::SimpleHeadPower(Simulated, std::shared_ptr<kesto::IMainloop> mainloop,
                                 std::shared_ptr<core::AppController> controller,
                                 std::shared_ptr<kesto::IGpio> powerEnable, std::shared_ptr<kesto::IGpio> bootloader,
                                 std::shared_ptr<kesto::IGpio> ready, kesto::Duration powerOffDelay) :
    SimpleHeadPower(std::move(mainloop), std::move(controller), powerEnable, bootloader, ready, powerOffDelay)
{
    // With a fake power line the callback plays the head: power on with boot low raises ready,
    // while power on with boot high, or power off, lowers it. The weak pointers keep the callback
    // from prolonging the life of the other two lines.
    if (auto simulated = std::dynamic_pointer_cast<kesto::GpioFake>(powerEnable)) {
        std::weak_ptr<kesto::IGpio> boot = bootloader;
        std::weak_ptr<kesto::IGpio> mcuReady = ready;
        simulated->SetValueChangedCallback([boot, mcuReady](bool level) {
            const auto bootLine = boot.lock();
            const auto readyLine = mcuReady.lock();
            if (readyLine) {
                const bool bootSelected = bootLine ? bootLine->GetGpio().value_or(false) : false;
                readyLine->SetGpio(level && !bootSelected);
            }
        });
    }
}

SimpleHeadPower::~SimpleHeadPower() = default;

bool SimpleHeadPower::IsStateEntered()
{
    return current_->IsEntered();
}

SimpleHeadPowerStateId SimpleHeadPower::GetStateId()
{
    return current_->GetId();
}

// True means that the request was accepted, not that the head is ready. The callback tells when a
// state is reached, and after a failed start that state is TurnedOff.
bool SimpleHeadPower::TurnOn(PowerStateCallback callback)
{
    LOG(INFO) << "Turn on simple head";
    return Request(SimpleHeadPowerStateId::Ready, std::move(callback));
}

bool SimpleHeadPower::TurnOff(PowerStateCallback callback)
{
    LOG(INFO) << "Turn off simple head";
    return Request(SimpleHeadPowerStateId::TurnedOff, std::move(callback));
}

bool SimpleHeadPower::ChangeToBootloader(PowerStateCallback callback)
{
    LOG(INFO) << "Change to bootloader";
    return Request(SimpleHeadPowerStateId::Bootloader, std::move(callback));
}

void SimpleHeadPower::UpdateActivityTime()
{
    activityTime_ = clock_();
}

void SimpleHeadPower::SetClock(Clock clock)
{
    clock_ = std::move(clock);
    // Times from two clocks cannot be compared, so the idle time starts afresh on the new one.
    activityTime_ = clock_();
}

bool SimpleHeadPower::Request(SimpleHeadPowerStateId target, PowerStateCallback callback)
{
    // Has to run before the queue is looked at: a withdrawn turn-off leaves the queue empty, and
    // the request is then answered by the head that is still on.
    if (target == SimpleHeadPowerStateId::Ready) {
        WithdrawAutomaticTurnOff();
    }
    // The path starts where the queued requests end, so a request made while
    // another is still under way lands after it rather than being taken as done.
    if (queue_.empty()) {
        if (target == current_->GetId()) {
            // Still on its way there: told when it arrives, like every other requester.
            if (!current_->IsEntered()) {
                current_->AddCallback(std::move(callback));
            } else if (callback) {
                callback(target);
            }
            return true;
        }
        return TransitionToTargetState(std::move(callback), current_->GetId(), target);
    }
    // A second request for the state the queue already ends in joins it instead of adding another
    // step.
    if (queue_.back()->GetId() == target) {
        queue_.back()->AddCallback(std::move(callback));
        return true;
    }
    // With a turn-off queued on a ready head, a turn-on starts from TurnedOff and appends Ready
    // behind it.
    return TransitionToTargetState(std::move(callback), queue_.back()->GetId(), target);
}

// Acts only while the automatic turn-off is the sole queued state and nobody has attached a
// callback to it. A turn-off that someone waits for stays queued.
bool SimpleHeadPower::WithdrawAutomaticTurnOff()
{
    // The idle head's turn-off is queued and a user came before it began. Left
    // queued, it would cycle the power under the new user, and while that user
    // holds the head in use the queue never moves: the turn-on behind it would
    // wait for ever.
    if (automaticTurnOff_ == nullptr || queue_.size() != 1 || queue_.front().get() != automaticTurnOff_ ||
        queue_.front()->GetCallback() || current_->GetId() != SimpleHeadPowerStateId::Ready ||
        !current_->IsEntered()) {
        return false;
    }
    LOG(INFO) << "Head asked for again, automatic turn-off withdrawn";
    queue_.clear();
    automaticTurnOff_ = nullptr;
    // Without a new activity time the next idle check would still see the old one and queue the
    // turn-off again.
    activityTime_ = clock_();
    return true;
}

// The queue must not be empty. The marker is cleared as the state leaves the queue, so it never
// points at a turn-off that has begun or been destroyed.
void SimpleHeadPower::TakeNextState()
{
    current_ = std::move(queue_.front());
    queue_.pop_front();
    if (current_.get() == automaticTurnOff_) {
        automaticTurnOff_ = nullptr;
    }
}

bool SimpleHeadPower::TransitionToTargetState(PowerStateCallback callback, SimpleHeadPowerStateId from,
                                              SimpleHeadPowerStateId target)
{
    for (const auto& path : Transitions()) {
        if (path.from != from || path.to != target) {
            continue;
        }
        SimpleHeadPowerStateId previous = from;
        for (std::size_t i = 0; i < path.states.size(); ++i) {
            const auto id = path.states[i];
            LOG(DEBUG) << "Add Transition from " << ToString(previous) << " to " << ToString(id);
            const bool last = i + 1 == path.states.size();
            // Only the last step carries the callback. From Ready to Bootloader, the TurnedOff in
            // between is queued without one, so the requester hears of Bootloader alone.
            if (!EnqueueState(last ? callback : PowerStateCallback{}, id)) {
                return false;
            }
            previous = id;
        }
        return true;
    }
    LOG(ERROR) << "Transition failed: from " << ToString(from) << " to " << ToString(target);
    return false;
}

void SimpleHeadPower::Tick()
{
    // Keeps a second timer from running the state machine twice per tick.
    if (!IsTicking()) {
        timer_ = mainloop_->CreateTimerTask([this] { return StateMachineTask(); }, kTick);
    }
}

bool SimpleHeadPower::EnqueueState(PowerStateCallback callback, SimpleHeadPowerStateId id)
{
    // The timer may have ended while the head was off, and without it the queued state would never
    // run.
    Tick();
    switch (id) {
    case SimpleHeadPowerStateId::TurnedOff:
        queue_.push_back(std::make_unique<TurnedOffState>(mainloop_, pins_, std::move(callback)));
        return true;
    case SimpleHeadPowerStateId::Ready:
        queue_.push_back(std::make_unique<ReadyState>(mainloop_, pins_, std::move(callback)));
        return true;
    case SimpleHeadPowerStateId::Bootloader:
        queue_.push_back(std::make_unique<BootloaderState>(mainloop_, pins_, std::move(callback)));
        return true;
    }
    LOG(ERROR) << "Unknown power state: " << ToString(id);
    return false;
}

bool SimpleHeadPower::IsHeadInUse() const
{
    const auto controller = controller_.lock();
    return controller && controller->IsSimpleHeadInUse();
}

void SimpleHeadPower::Completed()
{
    stateChanged.Emit(current_->GetId());
    LOG(INFO) << "Successfully initialized state: " << ToString(current_->GetId());
    activityTime_ = clock_();
}

// Does the work of one tick. The return value decides whether the timer goes on.
bool SimpleHeadPower::StateMachineTask()
{
    if (current_->IsEntered()) {
        if (!current_->Execute()) {
            LOG(ERROR) << "Execution of power state \"" << ToString(current_->GetId()) << "\" failed.";
            TurnOff({});
        }
        if (queue_.empty()) {
            CheckAutoTurnOffHeadPower();
            // Off and nothing asked of it: the next request starts the tick again.
            return !queue_.empty() || current_->GetId() != SimpleHeadPowerStateId::TurnedOff;
        }
        // A ready head in use holds back whatever is queued. The check called here renews the
        // activity time, so the idle delay counts from the end of use.
        if (IsHeadInUse() && current_->GetId() == SimpleHeadPowerStateId::Ready) {
            CheckAutoTurnOffHeadPower();
            return true;
        }
        TakeNextState();
        // The new state gets its first Init on the tick that takes it, so no tick is lost between
        // states.
        if (current_->Init()) {
            Completed();
        }
        return true;
    }
    if (current_->Init()) {
        Completed();
        return true;
    }
    if (current_->IsInError()) {
        LOG(ERROR) << "State went into Error: " << ToString(current_->GetId());
        // The callbacks of the failed state move to the turn-off, so whoever asked for Ready is
        // told TurnedOff instead of waiting for ever.
        TurnOff(current_->GetCallback());
        if (!queue_.empty()) {
            // Taken at once, without the usual wait for the current state to enter, as a state in
            // error never will.
            TakeNextState();
        }
        return true;
    }
    LOG(TRACE) << "Waiting till state is initialized";
    return true;
}

void SimpleHeadPower::CheckAutoTurnOffHeadPower()
{
    if (current_->GetId() != SimpleHeadPowerStateId::Ready || !current_->IsEntered()) {
        return;
    }
    const auto controller = controller_.lock();
    // Without a controller nobody can say whether the head is used, so it is not turned off for
    // being idle.
    if (!controller || controller->IsSimpleHeadInUse()) {
        activityTime_ = clock_();
        return;
    }
    // Cut to whole seconds and compared with a strict greater-than: with a delay of 2000 ms, 2.75
    // s counts as 2 s and is not enough, so the turn-off is requested at 3 s.
    auto idle = std::chrono::duration_cast<std::chrono::seconds>(clock_() - activityTime_);
    if (idle.count() < 0) {
        idle = std::chrono::seconds(0);
    }
    if (std::chrono::duration_cast<kesto::Duration>(idle) > powerOffDelay_) {
        LOG(INFO) << "Auto turning off simple head power";
        TurnOff({});
        // The last queued state is the turn-off just requested. It begins on the next tick at the
        // earliest, and until then a TurnOn can withdraw it.
        automaticTurnOff_ = queue_.empty() ? nullptr : queue_.back().get();
    }
}

}  // namespace korvan
