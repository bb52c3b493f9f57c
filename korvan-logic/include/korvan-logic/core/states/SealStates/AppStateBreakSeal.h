#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSeal.h"
#include "korvan-logic/gas/ISimpleHeadController.h"
#include "korvan-logic/util/Timer.h"

namespace korvan {
namespace local_ui {
class SvgScreenHandler;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

// Holds a sealed instrument on the seal screen until somebody breaks the seal
// ("Unseal", then "Yes"); an instrument whose head already holds a seal-break
// date goes on to the application start. Nobody answering switches the
// instrument off after "SealedTimeout" seconds, but only once the head is idle.
//
//   entry            -> head initialisation -> OnReEnter -> certificates read
//   read, unsealed   -> "AppStart"
//   read, sealed/failed -> seal screen, shut-down timer
//   "Unseal" -> confirmation; "No" -> seal notice; "Yes" -> unseal job
//   unseal done      -> refresh web clients, "AppStart"; failed -> error -46586
//   timer, head idle -> "PowerOff"; head busy -> retry every 250 ms
class AppStateBreakSeal : public AppStateOf<AppStateBreakSeal, StateDomainSeal> {
public:
    static constexpr const char* kName = "BreakSeal";
    static constexpr kesto::ErrorCode kSealBreakFailed = static_cast<kesto::ErrorCode>(-46586);
    static constexpr kesto::ErrorCode kHeadErrorCode = static_cast<kesto::ErrorCode>(-82047);
    static constexpr std::chrono::milliseconds kRetryPeriod{250};

    AppStateBreakSeal(std::shared_ptr<AppComponents> components, StateDomainSeal* domain);
    ~AppStateBreakSeal() override;

    void OnEnter() override;
    void OnReEnter() override;
    void OnExit() override;
    bool IsSimpleHeadInUse() const override { return true; }
    void OnHeadError(const gas::Exception& exception) override;
    bool OnWebUnseal() override;
    void OnPowerButtonPressed() override;

    void SimpleHeadControllerAsyncJobDone(bool success, gas::SimpleHeadControllerAsyncJob job);
    void ShutdownTimeout(std::chrono::nanoseconds elapsed);
    // The seal screen with the seal notice showing.
    void ShowScreen();

private:
    void ShowConfirmation();
    void BreakSeal();

    std::shared_ptr<report::IAudittrailWriter> audittrailWriter_;
    std::shared_ptr<gas::ISimpleHeadController> headController_;
    std::shared_ptr<local_ui::SvgScreenHandler> sealScreen_;
    std::shared_ptr<local_ui::SvgScreenHandler> shutDownDialog_;
    util::Timer shutdownTimer_;
    bool retry_ = false;
    // One connection to the job signal for the state's whole life, however
    // often a subroutine returns to it.
    std::optional<std::uint64_t> jobConnection_;
};

}  // namespace korvan::core
