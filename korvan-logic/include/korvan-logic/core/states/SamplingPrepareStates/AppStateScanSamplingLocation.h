/*
 * Supplies the names and the two static steps with which the shared scan template, parameterised
 * with this class, stores a location code and moves the preparation on to the sampling settings.
 */
#pragma once

#include "korvan-logic/core/states/SamplingPrepareStates/AppStatePrepareScan.h"

namespace korvan::core {

// Last scan of the preparation: the barcode of the sampling location.
class AppStateScanSamplingLocation : public AppStatePrepareScan<AppStateScanSamplingLocation> {
public:
    static constexpr const char* kName = "ScanSamplingLocation";
    static constexpr const char* kScreen = "ScanLocationScreen";
    static constexpr const char* kSetting = "BarcodeScanSamplingLocation";
    static constexpr const char* kAuditMessage = "Sampling location barcode scanned";

    using AppStatePrepareScan::AppStatePrepareScan;

    // Static like Next, so it can change only the status handed in, not this state's own members.
    static void Store(WritableSamplingStatus& status, const std::string& code) { status.SetLocationBarcode(code); }
    static void Next(StateDomainSamplingPrepare& domain) { domain.ChangeToStateSamplingSettings(); }

    // The plate scan has no such override; here the status is fetched anew at each call and the
    // guard's result returned unchanged.
    kesto::ErrorCode OnWebOpenSession(user::SessionId* session, const kesto::Binary& token) override
    {
        return prepare::GuardedOpenSession(*this, GetStatus().get(), session, token);
    }
    // Unlike opening a session, this guard also gets the domain.
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override
    {
        return prepare::GuardedTransition(*this, GetDomain(), GetStatus().get(), domainName);
    }
};

}  // namespace korvan::core
