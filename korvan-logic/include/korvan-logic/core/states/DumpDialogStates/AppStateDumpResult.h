#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainDumpDialog;

// Stand-in until the backup dialog states are built: shows the empty screen.
class AppStateDumpResult : public AppState {
public:
    static constexpr const char* kName = "DumpResult";

    AppStateDumpResult(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain, bool success);
    void OnEnter() override;
    bool IsSuccess() const { return success_; }

private:
    bool success_;
};

}  // namespace korvan::core
