#pragma once

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/simple-head-power/ISimpleHeadPower.h"

namespace korvan::core {

// The head reports that its storage (EEPROM) is corrupt: asks the operator to
// reset it to the factory default ("RESET EEP") or to switch off. After the
// reset the head is switched off and the checks run again from the start.
class AppStateCorrectEepromError
    : public AppStateOf<AppStateCorrectEepromError, StateDomainSimpleHeadInitialization> {
public:
    static constexpr const char* kName = "CorrectEepromError";
    static constexpr kesto::ErrorCode kResetFailed = static_cast<kesto::ErrorCode>(-74801);
    static constexpr const char* kAuditReset = "Head storage reset to factory default";

    AppStateCorrectEepromError(std::shared_ptr<AppComponents> components, StateDomainSimpleHeadInitialization* domain);

    void OnEnter() override;
    bool IsSimpleHeadInUse() const override { return headInUse_; }
    void OnPowerButtonPressed() override;

    // "RESET EEP". Pressed again while the reset runs, it does nothing.
    void ResetEeprom();
    void SimpleHeadControllerAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job);
    void HeadTurnedOffCallback(SimpleHeadPowerStateId state);

private:
    void PowerOff();

    bool headInUse_ = true;
    bool resetRunning_ = false;
};

}  // namespace korvan::core
