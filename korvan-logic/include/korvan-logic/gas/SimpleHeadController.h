#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "kesto-power/IPowerManager.h"
#include "kesto-power/PowerObservers.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/SelfTest.h"
#include "korvan-logic/gas/ISimpleHeadCommands.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan {
class SettingsRepository;
namespace core {
class AppComponents;
}
namespace settings {
class Configurations;
}
}  // namespace korvan

namespace korvan::gas {

// The application's view of the sampling head. Stand-in until the head control
// is built: knows its head commands and head power, passes detection-warning
// switches and the self test on to the command set; the head reports Idle once a
// head link exists and no state before. The registry is held without owning it,
// since the registry holds this object.
class SimpleHeadController : public ISimpleHeadController,
                             public kesto::ISelfTestable,
                             public kesto::BatteryHealthMonitorInterface {
public:
    SimpleHeadController(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<report::IAudittrailWriter> writer,
                         std::shared_ptr<kesto::IPowerManager> powerManager,
                         std::shared_ptr<settings::Configurations> configurations,
                         std::shared_ptr<SettingsRepository> settingsRepository) :
        mainloop_(std::move(mainloop)),
        writer_(std::move(writer)),
        powerManager_(std::move(powerManager)),
        configurations_(std::move(configurations)),
        settingsRepository_(std::move(settingsRepository))
    {
    }

    void Initialize(std::shared_ptr<ISimpleHeadCommands> commands, std::shared_ptr<core::AppComponents> components,
                    std::shared_ptr<ISimpleHeadPower> headPower)
    {
        commands_ = std::move(commands);
        components_ = components;
        headPower_ = std::move(headPower);
    }

    std::shared_ptr<ISimpleHeadPower> GetSimpleHeadPower() override { return headPower_; }
    std::optional<SimpleHeadState> GetSimpleHeadState() override
    {
        return commands_ ? std::optional<SimpleHeadState>(SimpleHeadState::Idle) : std::nullopt;
    }
    std::optional<SimpleHeadState> GetLastSimpleHeadState()
    {
        return headPower_ && headPower_->GetStateId() == SimpleHeadPowerStateId::Ready ? GetSimpleHeadState()
                                                                                        : std::nullopt;
    }
    bool IsAsyncJobRunning() override { return false; }
    void SuppressDetectionWarnings() override
    {
        detectionWarningsSuppressed_ = true;
        if (commands_) {
            commands_->SuppressDetectionWarnings();
        }
    }
    void AllowDetectionWarnings() override
    {
        detectionWarningsSuppressed_ = false;
        if (commands_) {
            commands_->AllowDetectionWarnings();
        }
    }

    void RunSelfTest(std::shared_ptr<std::vector<kesto::SelfTestResult>> results) override
    {
        if (!commands_) {
            results->push_back({false, "Sampling head: no link"});
            return;
        }
        commands_->RunSelfTest(results);
    }
    // False exactly while the head is powered and ready.
    bool IsNotReady() override
    {
        return !(headPower_ && headPower_->GetStateId() == SimpleHeadPowerStateId::Ready);
    }

    std::shared_ptr<ISimpleHeadCommands> GetSimpleHeadCommands() const { return commands_; }

private:
    std::shared_ptr<kesto::IMainloop> mainloop_;
    std::shared_ptr<report::IAudittrailWriter> writer_;
    std::shared_ptr<kesto::IPowerManager> powerManager_;
    std::shared_ptr<settings::Configurations> configurations_;
    std::shared_ptr<SettingsRepository> settingsRepository_;
    std::shared_ptr<ISimpleHeadCommands> commands_;
    std::weak_ptr<core::AppComponents> components_;
    std::shared_ptr<ISimpleHeadPower> headPower_;
    bool detectionWarningsSuppressed_ = false;
};

}  // namespace korvan::gas
