#pragma once

#include "korvan-logic/core/AppState.h"

namespace korvan::core {

class StateDomainDumpDialog;

// Stand-in until the backup dialog states are built: shows the empty screen.
class AppStateDumpDialog : public AppState {
public:
    static constexpr const char* kName = "DumpDialog";

    AppStateDumpDialog(std::shared_ptr<AppComponents> components, StateDomainDumpDialog* domain);
    void OnEnter() override;
};

}  // namespace korvan::core
