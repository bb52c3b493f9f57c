#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/core/mixins/AppStateLogoutAllowed.h"

namespace kesto {
class ITimerTask;
}

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

class StateDomainMenuScreen;

// Identity, versions, label, site id and addresses of the instrument, read
// afresh every second while the state is shown.
class AppStateInstrumentInfo : public AppStateLogoutAllowed, public AppStateLoginAllowed {
public:
    static constexpr const char* kName = "InstrumentInfo";

    AppStateInstrumentInfo(std::shared_ptr<AppComponents> components, StateDomainMenuScreen* domain);
    ~AppStateInstrumentInfo() override;

    void OnEnter() override;
    // The refresh stops while a dialog is pushed over the menu, so it neither
    // draws over that dialog nor takes its touches.
    void OnPause() override;
    void OnReEnter() override;
    void OnPowerButtonPressed() override;
    void OnWebLoggedIn() override;
    std::optional<std::string> TryTransitionTo(const std::string& domainName) override;
    void InitScreen() override;

    // The values one refresh shows.
    std::map<std::string, std::string> CollectValues() const;

private:
    bool Refresh();

    StateDomainMenuScreen* menuDomain_;
    std::shared_ptr<local_ui::SvgScreenHandler> infoScreen_;
    std::unique_ptr<kesto::ITimerTask> refreshTask_;
};

}  // namespace korvan::core
