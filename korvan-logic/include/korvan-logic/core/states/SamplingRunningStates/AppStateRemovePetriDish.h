#pragma once

#include <memory>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan {
class Settings;
namespace local_ui {
class SvgScreenHandler;
}
namespace report {
class IAudittrailWriter;
}
}  // namespace korvan

namespace korvan::core {

class StateDomainSamplingRunning;

// After a successful run: reminds the operator to take the plate out of the
// head, or lets the operator report the run as failed.
//
//   from      event                                   to
//   entry     domain not interactive or reminder off  "SamplingDoneNonInteractive"
//   entry     reminder on                             reminder shown
//   reminder  "OK"                                    "Agar plate removed", "SamplingDone"
//   reminder  "left" or power button                  report-failure dialog
//   dialog    YES                                     FAILED_USER_INDICATED, sampling note
//   dialog    NO or power button                      reminder shown again
//
// The run has ended, so an error or head error arriving now is kept with the
// run and acted on once the run is archived. The reminder holds no login: a
// logout waiting for the run is carried out here, and a web login is taken
// with the reminder staying on screen.
class AppStateRemovePetriDish : public AppStateLoginAllowed {
public:
    static constexpr const char* kName = "RemovePetriDish";
    static constexpr const char* kScreenName = "RemovePetriScreen";

    AppStateRemovePetriDish(std::shared_ptr<AppComponents> components, StateDomainSamplingRunning* domain,
                            std::unique_ptr<WritableSamplingStatus>& status);
    ~AppStateRemovePetriDish() override;

    void OnEnter() override;
    void OnPowerButtonPressed() override;
    bool HoldsLogin() const override { return false; }
    // The reminder again, after the notice that a user is logged in.
    void InitScreen() override;
    // The reminder stays where a web login is taken.
    void OnWebLoggedIn() override {}
    void OnError(kesto::ErrorCode code) override;
    void OnHeadError(const gas::Exception& exception) override;

    void OnPlateRemoved();
    void OnReportFailureRequested();
    void OnReportFailureConfirmed();
    void OnReportFailureDeclined();

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }
    bool IsDialogShown() const { return dialog_ != nullptr; }

private:
    bool IsReminderWanted() const;

    StateDomainSamplingRunning* owner_;
    std::shared_ptr<local_ui::SvgScreenHandler> dialog_;
    std::unique_ptr<WritableSamplingStatus>& status_;
};

}  // namespace korvan::core
