#pragma once

// Shared pieces of the state machine tests: a real GLib loop with virtual
// timers, fakes for the head and the power manager (hardware that does not
// exist here), and probe domains and states that write what happens to them
// into a journal.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/StatusLedController.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/core/AppController.h"
#include "korvan-logic/core/GlobalStatus.h"
#include "korvan-logic/core/StateDomain.h"
#include "korvan-logic/device/DeviceManager.h"
#include "korvan-logic/flash/FlashMonitor.h"
#include "korvan-logic/clock/ClockMonitor.h"
#include "gas/testing/NullSimpleHeadController.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "kesto-utils/JsonFile.h"
#include "korvan-logic/report/RecordingAudittrailWriter.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"
#include "korvan-logic/user/LoginService.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::core::testing {

// A run that waits a minute before it starts, so the running domain stays in its delay.
inline std::unique_ptr<WritableSamplingStatus> DelayedRecord()
{
    auto record = std::make_unique<WritableSamplingStatus>();
    record->SetParameters(std::chrono::seconds(60), 10.0F, nullptr, std::chrono::seconds(0), 1);
    return record;
}

// A record that reports its destruction; its run waits a minute before it starts.
class CountedRecord : public WritableSamplingStatus {
public:
    explicit CountedRecord(int* destroyed) : destroyed_(destroyed)
    {
        SetParameters(std::chrono::seconds(60), 10.0F, nullptr, std::chrono::seconds(0), 1);
    }
    ~CountedRecord() override { ++*destroyed_; }

private:
    int* destroyed_;
};

class FakeHeadPower : public ISimpleHeadPower {
public:
    bool IsStateEntered() override { return entered; }
    SimpleHeadPowerStateId GetStateId() override { return state; }
    bool TurnOn(PowerStateCallback) override { return true; }
    bool TurnOff(PowerStateCallback) override { return true; }
    bool ChangeToBootloader(PowerStateCallback) override { return true; }
    void UpdateActivityTime() override {}

    SimpleHeadPowerStateId state = SimpleHeadPowerStateId::TurnedOff;
    bool entered = true;
};

class FakeHeadController : public gas::testing::NullSimpleHeadController {
public:
    std::shared_ptr<ISimpleHeadPower> GetSimpleHeadPower() override { return power; }
    std::optional<gas::SimpleHeadState> GetSimpleHeadState() override { return state; }
    bool IsAsyncJobRunning() override { return asyncJobRunning; }
    std::optional<gas::CurrentMeasurementValues> GetCurrentMeasurementValues() override { return measurementValues; }
    void SuppressDetectionWarnings() override { detectionWarningsSuppressed = true; }
    void AllowDetectionWarnings() override { detectionWarningsSuppressed = false; }

    std::shared_ptr<FakeHeadPower> power = std::make_shared<FakeHeadPower>();
    std::optional<gas::SimpleHeadState> state = gas::SimpleHeadState::Idle;
    // None by default, as from a head that cannot give them.
    std::optional<gas::CurrentMeasurementValues> measurementValues;
    bool asyncJobRunning = false;
    bool detectionWarningsSuppressed = false;
};

// Writes the calls of the sampling and calibration events into its journal.
class FakePowerManager : public kesto::IPowerManager {
public:
    bool StartSampling() override
    {
        calls.push_back("StartSampling");
        return true;
    }
    bool EndSampling() override
    {
        calls.push_back("EndSampling");
        return true;
    }
    bool IsSampling() override { return false; }
    bool IsPowerOffWithPower() override { return false; }
    bool IsStandby() override { return false; }
    bool IsStandbyWithPower() override { return false; }
    bool StartCalibration() override
    {
        calls.push_back("StartCalibration");
        return calibrationAnswers.empty() ? acceptCalibration : TakeAnswer();
    }
    bool EndCalibration() override
    {
        calls.push_back("EndCalibration");
        return true;
    }
    bool IsCalibrating() override { return false; }
    void UpdatePowerInputConfiguration() override { ++powerInputUpdates; }
    float GetStateOfCharge() override { return stateOfCharge; }
    float GetBatteryVoltage() override { return 0.0F; }
    unsigned GetSamplingsLeft() override { return 0; }
    bool IsCharging() override { return false; }
    bool IsChargingWithPower() override { return false; }
    bool IsPowerSourceAttached() override
    {
        ++sourceReads;
        return powerSourceAttached;
    }
    bool IsPowerEnableHigh() override { return powerEnableHigh; }
    float stateOfCharge = 0.0F;
    void SimulatePowerEnable() override {}
    bool SwitchToOn() override { return false; }
    bool SwitchToStandbyWithPower() override { return false; }
    bool SwitchToStandby() override { return false; }
    bool SwitchToPowerOff() override { return false; }
    bool SwitchToPowerOffWithPower() override { return false; }
    kesto::BatterySnapshot GetBatteryData() override { return {}; }

    bool TakeAnswer()
    {
        const bool answer = calibrationAnswers.front();
        calibrationAnswers.erase(calibrationAnswers.begin());
        return answer;
    }

    bool powerSourceAttached = false;
    int sourceReads = 0;
    bool powerEnableHigh = true;
    int powerInputUpdates = 0;
    bool acceptCalibration = true;
    // Answers of the next StartCalibration calls, before acceptCalibration applies.
    std::vector<bool> calibrationAnswers;
    std::vector<std::string> calls;
};

using Journal = std::vector<std::string>;

// Writes "<verb> <name>" for every lifecycle call; accepts web domain requests
// when told to.
class ProbeState : public AppState {
public:
    ProbeState(std::shared_ptr<AppComponents> components, StateDomain* domain, const std::string& name,
               std::shared_ptr<Journal> journal) :
        AppState(std::move(components), domain, name),
        journal_(std::move(journal))
    {
        journal_->push_back("build " + GetName());
    }
    ~ProbeState() override { journal_->push_back("destroy " + GetName()); }

    void OnEnter() override
    {
        journal_->push_back("enter " + GetName());
        if (onEnter) {
            onEnter();
        }
    }
    void OnPause() override { journal_->push_back("pause " + GetName()); }
    void OnReEnter() override { journal_->push_back("reenter " + GetName()); }
    void OnExit() override
    {
        journal_->push_back("exit " + GetName());
        if (onExit) {
            onExit();
        }
    }
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override
    {
        if (acceptWebRequests) {
            return std::nullopt;
        }
        return AppState::TryTransitionTo(domainName);
    }

    bool acceptWebRequests = false;
    std::function<void()> onEnter;
    std::function<void()> onExit;

private:
    std::shared_ptr<Journal> journal_;
};

// A domain whose first state is a probe named after the domain with "1".
template <class Base>
class ProbeDomain : public Base {
public:
    ProbeDomain(std::shared_ptr<AppComponents> components, AppController* controller, const std::string& name,
                bool inactivityTimer, std::shared_ptr<Journal> journal) :
        Base(std::move(components), controller, name, inactivityTimer),
        journal_(std::move(journal))
    {
    }
    ~ProbeDomain() override { journal_->push_back("destroy domain " + this->GetName()); }

    std::optional<std::unique_ptr<AppState>> CreateInitialState() override { return MakeState(this->GetName() + "1"); }
    std::unique_ptr<ProbeState> MakeState(const std::string& name)
    {
        return std::make_unique<ProbeState>(this->components_, this, name, journal_);
    }
    void ChangeToProbeState(const std::string& name) { this->ChangeState(MakeState(name)); }

private:
    std::shared_ptr<Journal> journal_;
};

using RegularProbe = ProbeDomain<StateDomainRegular>;
using SubroutineProbe = ProbeDomain<StateDomainSubroutine>;

class CoreTest : public ::testing::Test {
protected:
    static constexpr std::chrono::seconds kInactivityTimeout{60};

    CoreTest()
    {
        // The controller installs its own time-out callback.
        timer->SetTimeoutDuration(kInactivityTimeout);
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.deviceManager = std::make_shared<DeviceManager>(mainloop);
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = head;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.flashMonitor = flashMonitor;
        members.clockMonitor = clockMonitor;
        members.statusLedController = statusLed;
        members.settings = settings;
        components = std::make_shared<AppComponents>(std::move(members));
        MakeController();
    }

    ~CoreTest() override
    {
        controller.reset();
        kesto::testing::RunUntilIdle();
    }

    void MakeController()
    {
        // The old controller goes first: it takes its inactivity callback with it.
        controller.reset();
        controller = std::make_shared<AppController>(components, nullptr, components->GetDeviceManager());
    }

    static void Run() { kesto::testing::RunUntilIdle(); }

    std::unique_ptr<RegularProbe> Regular(const std::string& name, bool inactivityTimer = true)
    {
        return std::make_unique<RegularProbe>(components, controller.get(), name, inactivityTimer, journal);
    }
    std::unique_ptr<SubroutineProbe> Subroutine(const std::string& name, bool inactivityTimer = true)
    {
        return std::make_unique<SubroutineProbe>(components, controller.get(), name, inactivityTimer, journal);
    }

    // Offers the domain, carries the change out and hands back a pointer to it.
    template <class Domain>
    Domain* Enter(std::unique_ptr<Domain> domain)
    {
        Domain* raw = domain.get();
        EXPECT_TRUE(controller->ChangeDomain(std::move(domain)));
        Run();
        EXPECT_EQ(&controller->GetCurrentDomain(), raw);
        return raw;
    }

    std::string CurrentStateName() const { return controller->GetCurrentState()->GetName(); }

    // Time-outs the controller passed on (each is audited).
    int InactivityTimeouts() const
    {
        int count = 0;
        for (const auto& entry : audit->Entries()) {
            count += entry.message == "Automatic standby triggered" ? 1 : 0;
        }
        return count;
    }

    kesto::testing::LogCapture log;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<kesto::InactivityTimer> timer =
        std::make_shared<kesto::InactivityTimer>(mainloop, [loop = mainloop.get()]() { return loop->Now(); });
    std::shared_ptr<FakeHeadController> head = std::make_shared<FakeHeadController>();
    std::shared_ptr<FakePowerManager> powerManager = std::make_shared<FakePowerManager>();
    std::shared_ptr<user::LoginService> loginService = std::make_shared<user::LoginService>();
    std::shared_ptr<GlobalStatus> globalStatus = std::make_shared<GlobalStatus>();
    std::shared_ptr<user::UserManager> userManager = std::make_shared<user::UserManager>(
        mainloop, [status = globalStatus] { status->RequestRefresh(); });
    std::shared_ptr<report::RecordingAudittrailWriter> audit = std::make_shared<report::RecordingAudittrailWriter>();
    std::shared_ptr<kesto::StatusLedController> statusLed = std::make_shared<kesto::StatusLedController>(nullptr);
    // Settings kept in memory only.
    std::shared_ptr<Settings> settings =
        std::make_shared<Settings>(mainloop, std::make_shared<kesto::JsonFile>(nullptr),
                                   std::make_shared<kesto::JsonFile>(nullptr), std::make_shared<kesto::JsonFile>(nullptr),
                                   std::make_shared<kesto::JsonFile>(nullptr), audit, nullptr);
    // Little flash left: the start-up stops at the flash warning, so a test that
    // leads there finds the domain where it sent it.
    std::uint64_t freeFlash = 600000;
    std::shared_ptr<FlashMonitor> flashMonitor = std::make_shared<FlashMonitor>(
        [this](const std::string&) { return std::optional<std::uint64_t>(freeFlash); });
    // The clock is later than the newest audit entry of earlier runs unless a
    // test sets it back.
    kesto::DateTime clockNow = 1'700'000'000;
    std::shared_ptr<ClockMonitor> clockMonitor = std::make_shared<ClockMonitor>([this] { return clockNow; });
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<AppComponents> components;
    std::shared_ptr<AppController> controller;
};

}  // namespace korvan::core::testing
