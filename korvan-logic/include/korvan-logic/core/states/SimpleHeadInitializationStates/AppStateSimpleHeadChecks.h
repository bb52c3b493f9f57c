#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace kesto {
class ITimerTask;
}
namespace korvan::gas {
class ISimpleHeadCommands;
}

namespace korvan::core {

// Powers the sampling head on and checks it before use: it must answer, and
// its firmware must be the one the update data names (or the simulated head's).
// Ends in one of four ways:
//
//   head still moving (a blower or a run winding down)                       -> asked again once it
//                                                                              has settled, at most
//                                                                              kSettleLimit later
//   head not Ready, no answer or wrong firmware, forced, no update tried yet -> firmware update
//   the same without force                                                  -> error -82001
//   head not Ready after an update was tried                                -> error -82001
//   no answer after an update was tried                                     -> error -82923
//   wrong firmware after an update was tried                                -> audited, goes on
//   head exception "EEPROM checksum invalid"                                -> EEPROM correction at once
//   any other head exception                                                -> head-error domain
//   500 ms after the firmware check, that warning seen                      -> EEPROM correction
//   500 ms after the firmware check, otherwise                              -> back to the caller
class AppStateSimpleHeadChecks : public AppStateOf<AppStateSimpleHeadChecks, StateDomainSimpleHeadInitialization> {
public:
    static constexpr const char* kName = "SimpleHeadChecks";
    // The firmware version the simulated head reports.
    static constexpr const char* kSimulatedFirmwareVersion = "SIM_420";
    static constexpr std::chrono::milliseconds kDecisionDelay{500};
    // How often and how long a head that still moves is watched before it is
    // asked for its information: it answers nothing while its blower winds down.
    static constexpr std::chrono::milliseconds kSettleLook{250};
    static constexpr std::chrono::seconds kSettleLimit{60};
    static constexpr kesto::ErrorCode kPowerStateFailed = static_cast<kesto::ErrorCode>(-82001);
    static constexpr kesto::ErrorCode kCommunicationFailed = static_cast<kesto::ErrorCode>(-82923);
    static constexpr int kEepromInvalidChecksum = 7;

    AppStateSimpleHeadChecks(std::shared_ptr<AppComponents> components, StateDomainSimpleHeadInitialization* domain,
                             bool force);
    ~AppStateSimpleHeadChecks() override;

    void OnEnter() override;
    void OnExit() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void OnHeadError(const gas::Exception& exception) override;
    void OnPowerButtonPressed() override;
    bool IsForced() const { return force_; }

    // The head's power has carried out the request to switch on.
    void CheckIfUpdateRequired(SimpleHeadPowerStateId state);
    void OnHeadWarnings(std::shared_ptr<std::vector<gas::Exception>> warnings);
    // The decision task; false, so it runs once.
    bool ExecuteGoToFixEepromOrLastDomain();

private:
    // The head's blower or run still moves, or winds down.
    bool IsHeadMoving() const;
    // The checks of a powered head that has settled: its answer and firmware.
    void CheckInformation();
    void RequestUpdateOrFail(const char* reason);
    std::string ReadUpdateVersion() const;
    void DisconnectWarnings();

    std::shared_ptr<gas::ISimpleHeadCommands> commands_;
    std::optional<std::uint64_t> warningsKey_;
    bool force_;
    bool eepromErrorSeen_ = false;
    std::unique_ptr<kesto::ITimerTask> decisionTask_;
    std::unique_ptr<kesto::ITimerTask> settleTask_;
};

}  // namespace korvan::core
