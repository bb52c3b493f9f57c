/*
 * Fills the scan template with the lid's screen, setting, audit text and two static hooks. An
 * accepted code is audited, then passed to Store, then followed by Next.
 */
#pragma once

#include "korvan-logic/core/states/SamplingPrepareStates/AppStatePrepareScan.h"

namespace korvan::core {

// Third step of the preparation: the barcode of the perforated lid.
class AppStateScanLid : public AppStatePrepareScan<AppStateScanLid> {
public:
    static constexpr const char* kName = "ScanLid";
    static constexpr const char* kScreen = "ScanHeadScreen";
    static constexpr const char* kSetting = "BarcodeScanLid";
    static constexpr const char* kAuditMessage = "Perforated lid barcode scanned";

    using AppStatePrepareScan::AppStatePrepareScan;

    static void Store(WritableSamplingStatus& status, const std::string& code) { status.SetLidBarcode(code); }
    // Also runs without Store: from OnEnter when the setting is off, and after a scan when there
    // is no record. Later steps therefore cannot rely on a lid barcode being present.
    static void Next(StateDomainSamplingPrepare& domain) { domain.ChangeToStateScanSamplingLocation(); }

    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override
    {
        return prepare::GuardedOpenSession(*this, GetStatus().get(), session, token);
    }
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override
    {
        return prepare::GuardedTransition(*this, GetDomain(), GetStatus().get(), domainName);
    }
};

}  // namespace korvan::core
