#pragma once

#include "korvan-logic/core/states/SamplingPrepareStates/AppStatePrepareScan.h"

namespace korvan::core {

// First step of the preparation: the nutrient plate's barcode. Every web domain
// request is refused here, also before anything was scanned.
class AppStateScanPetriDish : public AppStatePrepareScan<AppStateScanPetriDish> {
public:
    static constexpr const char* kName = "ScanNutrientPlate";
    static constexpr const char* kScreen = "ScanPetriScreen";
    static constexpr const char* kSetting = "BarcodeScanNutrientPlate";
    static constexpr const char* kAuditMessage = "Agar plate barcode scanned";

    using AppStatePrepareScan::AppStatePrepareScan;

    static void Store(WritableSamplingStatus& status, const std::string& code) { status.SetPlateBarcode(code); }
    static void Next(StateDomainSamplingPrepare& domain) { domain.ChangeToStateInsertPetriDish(); }
};

}  // namespace korvan::core
