#pragma once

#include <memory>

#include "korvan-logic/core/AppStateOf.h"

namespace kesto {
class ITimerTask;
}

namespace korvan::core {

class StateDomainChangePassword;

// "PASSWORD CHANGED SUCCESSFULLY" for "PasswordChangedInfoDurationMs", then the
// menu; the power button goes there at once.
class AppStatePasswordChangedSuccessfully
    : public AppStateOf<AppStatePasswordChangedSuccessfully, StateDomainChangePassword> {
public:
    static constexpr const char* kName = "PasswordChangedSuccessfully";

    AppStatePasswordChangedSuccessfully(std::shared_ptr<AppComponents> components, StateDomainChangePassword* domain);
    ~AppStatePasswordChangedSuccessfully() override;
    void OnEnter() override;
    void OnPowerButtonPressed() override;

private:
    std::unique_ptr<kesto::ITimerTask> noticeTimer_;
};

}  // namespace korvan::core
