#pragma once

#include "korvan-logic/core/StateDomain.h"

namespace korvan::core {

// Subroutine offering a backup to a plugged memory stick.
class StateDomainDumpDialog : public StateDomainSubroutine {
public:
    static constexpr const char* kName = "DumpDialog";

    StateDomainDumpDialog(std::shared_ptr<AppComponents> components, AppController* controller);
    std::optional<std::unique_ptr<AppState>> CreateInitialState() override;

    void ChangeToStateBackupInProgress();
    void ChangeToStateDumpResult(bool success);
};

}  // namespace korvan::core
