#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppStateOf.h"
#include "korvan-logic/core/domains/StateDomainSamplingPrepare.h"
#include "korvan-logic/core/mixins/AppStateBarcodeScan.h"
#include "korvan-logic/core/mixins/AppStateCalibrationAllowed.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

// What the preparation states share: the guard that keeps the web from
// disturbing a run whose record already holds something, and the reading of
// the public settings that switch steps off.
namespace prepare {

constexpr int kAuditCategoryTechnical = 5;

// The setting, or true when the instrument has no settings (tests of single states).
bool IsStepEnabled(const AppComponents& components, const char* setting);

// A token session may be opened only while nothing has been recorded for the run.
kesto::ErrorCode GuardedOpenSession(AppStateLoginAllowed& state, const WritableSamplingStatus* status,
                                    user::SessionId* session, const kesto::Binary& token);

// A web login takes the instrument for the browser's user (and by default shows
// the menu): allowed only while nothing has been recorded for the run, so an
// operator's prepared run is neither lost nor carried on under another name.
kesto::ErrorCode GuardedLogIn(AppStateLoginAllowed& state, const WritableSamplingStatus* status,
                              user::SessionId session, const std::string& password);
int GuardedLoginReadyState(const AppStateLoginAllowed& state, const WritableSamplingStatus* status);

// While the record is untouched the web may take the instrument for one of the
// domains it may request; otherwise the request is refused with the reason.
std::optional<std::string> GuardedTransition(const AppState& state, StateDomain& domain,
                                             const WritableSamplingStatus* status, const std::string& domainName);

}  // namespace prepare

// One barcode step of the preparation: shows its screen until a non-empty line
// is scanned, then audits the code, stores it in the run's record and moves on.
// Self gives kName, kScreen, kSetting, kAuditMessage, Store and Next.
template <class Self>
class AppStatePrepareScan : public AppStateOf<Self, StateDomainSamplingPrepare, AppStateLoginAllowed,
                                              AppStateBarcodeScan, AppStateCalibrationAllowed> {
    using Base =
        AppStateOf<Self, StateDomainSamplingPrepare, AppStateLoginAllowed, AppStateBarcodeScan, AppStateCalibrationAllowed>;

public:
    AppStatePrepareScan(std::shared_ptr<AppComponents> components, StateDomainSamplingPrepare* domain);

    void OnEnter() override
    {
        this->StartBarcodeScanning();
        if (!prepare::IsStepEnabled(*this->components_, Self::kSetting)) {
            Self::Next(this->GetDomain());
            return;
        }
        InitScreen();
    }

    void InitScreen() override;
    bool CheckBarcode(const std::string& code) override;

    void OnBarcodeAccepted(const std::string& code) override
    {
        if (this->audittrailWriter_) {
            this->audittrailWriter_->WriteWithParameter(prepare::kAuditCategoryTechnical, Self::kAuditMessage, code);
        }
        if (const auto& status = GetStatus()) {
            Self::Store(*status, code);
        }
        Self::Next(this->GetDomain());
    }

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return this->GetDomain().GetStatus(); }

    kesto::ErrorCode OnWebLogIn(user::SessionId session, const std::string& password) override
    {
        return prepare::GuardedLogIn(*this, GetStatus().get(), session, password);
    }
    int GetLoginReadyState() const override { return prepare::GuardedLoginReadyState(*this, GetStatus().get()); }

protected:
    std::shared_ptr<local_ui::SvgScreenHandler> screenHandler_;
};

}  // namespace korvan::core
