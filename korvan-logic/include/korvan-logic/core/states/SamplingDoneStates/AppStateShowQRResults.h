#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/IMainloop.h"
#include "korvan-logic/core/AppState.h"
#include "korvan-logic/core/mixins/AppStateLoginAllowed.h"
#include "korvan-logic/gas/Exception.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan {
class DisplayManager;
class ISamplingArchive;
class Settings;
class SamplingSummary;
namespace local_ui {
class SvgScreenHandler;
}
namespace user {
class LoginService;
class UserManager;
}  // namespace user
}  // namespace korvan

namespace korvan::core {

class StateDomainSamplingDone;

// The only state of both sampling-done domains: archives the finished run once
// and shows its sampling XML as a QR code with the outcome, until OK (or the
// web's confirmation of the local dialog).
//
//   event                      reaction
//   entry                      archive (first entry only), show the code
//   OK                         log-out when the display had gone black, then
//                              head-error, error or application-start domain
//   error, head error          kept; decides where OK leads
//   inactivity                 dim the backlight, then the black cover
//   power button while dimmed  backlight and display back
//   backup dialog returns      the code again, no second archive entry
//   web login                  taken while nobody holds the instrument; the
//                              result stays: it holds no login
class AppStateShowQRResults : public AppStateLoginAllowed {
public:
    static constexpr const char* kName = "ShowQRResults";
    // Codes wider than this are hard to read at one pixel per module or two on
    // the 240-pixel-high display; version 25 has 117 modules, version 26 121.
    static constexpr int kMaxModules = 118;
    static constexpr int kMargin = 4;
    static constexpr std::chrono::milliseconds kDimmingStep{25};
    // "The instrument has no memory left": the run's record or entries were lost.
    static constexpr kesto::ErrorCode kNoMemoryLeft = static_cast<kesto::ErrorCode>(46694);

    // An encoded QR code: size × size modules, row by row, true for dark.
    struct QrModules {
        int size = 0;
        std::vector<bool> dark;
        bool IsDark(int x, int y) const { return dark[static_cast<std::size_t>(y * size + x)]; }
    };
    enum class QrLevel { Medium, Low };

    AppStateShowQRResults(std::shared_ptr<AppComponents> components, StateDomainSamplingDone* domain,
                          std::unique_ptr<WritableSamplingStatus>& status);
    ~AppStateShowQRResults() override;

    void OnEnter() override;
    void OnExit() override;
    void OnInactivityTimeout() override;
    void OnHeadError(const gas::Exception& exception) override;
    void OnError(kesto::ErrorCode code) override;
    void OnPowerButtonPressed() override;
    void OnWebConfirmDialog() override;
    // The result again, after the notice that a user is logged in.
    void InitScreen() override;
    // The result stays where a web login is taken.
    void OnWebLoggedIn() override {}

    void ShowQRCode(const SamplingSummary& summary);
    void OnResultsConfirmed(const std::string& button);
    void OnDisplayDimmed();

    // The text in qrcodegen's defaults (versions 1 to 40, automatic mask,
    // error correction raised where the version allows); empty when it fits
    // no version at that level.
    static std::optional<QrModules> EncodeText(const std::string& text, QrLevel level);
    // One closed rectangle "Mx,yhNv1h-Nz" per run of N dark modules in a row,
    // row by row, separated by single spaces, shifted by border modules. A
    // square per module would give the renderer about twice the shapes.
    static std::string BuildQrCodePath(int border, const QrModules& code);

    const std::unique_ptr<WritableSamplingStatus>& GetStatus() const { return status_; }
    const SamplingSummary* GetSummary() const { return summary_.get(); }
    bool IsArchived() const { return archived_; }
    bool IsDimmed() const { return dimmed_; }
    bool WillLogOutAtExit() const { return logOutAtExit_; }
    const std::optional<QrModules>& GetShownCode() const { return shownCode_; }

private:
    void BuildSummary();
    // A run whose record or audit entries were not stored is no success.
    void FailUnrecorded();
    void RestoreDisplay();

    std::shared_ptr<ISamplingArchive> samplingArchive_;
    std::shared_ptr<DisplayManager> displayManager_;
    std::unique_ptr<WritableSamplingStatus>& status_;
    std::optional<kesto::ErrorCode> keptError_;
    std::optional<gas::Exception> keptHeadException_;
    bool dimmed_ = false;
    bool logOutAtExit_ = false;
    // Set once the archive has stored the run, so that entering again after a
    // subroutine shows the run without storing it twice.
    bool archived_ = false;
    // Built at the first entry: a later entry shows what was archived.
    std::unique_ptr<SamplingSummary> summary_;
    std::optional<QrModules> shownCode_;
    std::shared_ptr<local_ui::SvgScreenHandler> handler_;
    std::unique_ptr<kesto::IIdleTask> showTask_;
};

}  // namespace korvan::core
