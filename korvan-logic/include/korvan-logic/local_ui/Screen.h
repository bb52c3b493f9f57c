#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kesto-utils/CountDown.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/local_ui/ScreenFrame.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"

// The head's exception and warning types (27 agar, 28 filter, 29 lid not detected).
namespace Head {
enum class ExceptionType : std::int16_t;
}

namespace korvan {
class SamplingResultController;
}

namespace korvan::local_ui {

class SamplingNoteScreen;
class SamplingSettingsScreen;
class SvgScreenRepository;

// The one screen widget of the main window: the frame with its top bar, plus the
// builders through which the states show info, dialog, progress, flush, QR code
// and error screens. Each builder fetches its named screen, fills its fields,
// sets its layers, connects the given slots to its touch keys, shows it and
// returns its handler. Texts the builders supply are translated when called.
// Long texts are spread over the lines a screen has, so none runs off the display.
// Main loop only; no builder may run before SetSvgScreenRepository.
class Screen : public ScreenFrame {
public:
    using Slot = SvgScreenHandler::KeySlot;
    using Handler = std::shared_ptr<SvgScreenHandler>;
    // Whole seconds of the monotonic clock, the time base of the count-downs.
    using MonotonicSeconds = std::function<kesto::DateTime()>;

    Screen(std::shared_ptr<Settings> settings, std::shared_ptr<kesto::StatusLedController> statusLed,
           std::shared_ptr<IFileLocator> locator, std::shared_ptr<user::UserManager> userManager,
           std::shared_ptr<kesto::InactivityTimer> inactivityTimer);
    ~Screen() override;

    // Called once by the composition root: keeps the repository, sets frame state
    // 1, shows "EmptyScreen" and creates the two sampling screens.
    void SetSvgScreenRepository(std::shared_ptr<SvgScreenRepository> repository);
    std::shared_ptr<SamplingSettingsScreen> GetSamplingSettingsScreen() const { return samplingSettingsScreen_; }
    std::shared_ptr<SamplingNoteScreen> GetSamplingNoteScreen() const { return samplingNoteScreen_; }
    // Tests replace the clock of the count-downs.
    void SetMonotonicClock(MonotonicSeconds clock) { clock_ = std::move(clock); }

    void ShowEmptyScreen();

    // Info family ("InfoScreen").
    Handler ShowInfoScreen(const std::string& premessage, const std::string& message, const std::string& aftermessage);
    Handler ShowOkInfoScreen(const std::string& premessage, const std::string& message,
                             const std::string& aftermessage, const Slot& ok, bool showButton);
    Handler ShowStepInfoScreen(const std::string& message, const std::string& premessage,
                               const std::string& aftermessage, int currentStep, int totalSteps);
    Handler ShowMountLidScreen(const std::string& lidType, const std::string& anemometerType, const Slot& ok);
    Handler ShowGoingToStandByScreen();
    Handler ShowGoingToShutDownScreen();
    Handler ShowInsufficientBatteryShutdownScreen();
    Handler ShowPasswordExpiredScreen();
    Handler ShowPasswordChangedScreen();
    Handler ShowBackupInProgressScreen();
    Handler ShowUserAlreadyLoggedInScreen();
    Handler ShowWaitingForAnemometerScreen();
    Handler ShowHeadInitialisingScreen();
    Handler ShowLidAndDustCoverMountedScreen(const Slot& ok);
    Handler ShowStartManualTimerCheckScreen(const Slot& ok);
    Handler ShowDumpOkScreen(const Slot& ok);
    Handler ShowNoUserLoggedInScreen(const Slot& ok);
    Handler ShowCalibrationResultScreen(int result, const Slot& ok);
    Handler ShowTimeCalibrationResultScreen(int result, const Slot& ok);
    Handler ShowTextOkInfoScreen(const std::string& premessage, const std::string& message,
                                 const std::string& aftermessage, const Slot& ok);

    // Dialog family ("DialogScreen"). Unless named otherwise, the first slot
    // belongs to the right button and the second to the left one.
    Handler ShowDialogScreen(const std::string& message, const std::string& rightButton,
                             const std::string& leftButton, const Slot& right, const Slot& left,
                             const std::string& premessage, const std::string& aftermessage);
    Handler ShowAbortLeakTestDialog(const Slot& first, const Slot& second);
    Handler ShowShutDownDialog(const Slot& first, const Slot& second);
    Handler ShowUserBlockedDialog(const Slot& first, const Slot& second);
    Handler ShowInvalidUserNameDialog(const Slot& first, const Slot& second);
    Handler ShowCancelSamplingDialog(const Slot& first, const Slot& second);
    Handler ShowReportSamplingFailureDialog(const Slot& first, const Slot& second);
    Handler ShowBackupDataDialog(const Slot& first, const Slot& second);
    Handler ShowIncorrectPasswordDialog(const Slot& first, const Slot& second);
    Handler ShowNoncompliantPasswordDialog(const Slot& first, const Slot& second);
    Handler ShowPasswordNotConfirmedDialog(const Slot& first, const Slot& second);
    // The first slot is the left button "CONTINUE", the second the right "ABORT".
    Handler ShowAnemometerCalibrationExpiredDialog(const Slot& first, const Slot& second);
    Handler ShowAbortCalibrationDialog(const Slot& first, const Slot& second);
    Handler ShowAbortTimeCalibrationDialog(const Slot& first, const Slot& second);
    Handler ShowResetEepromDialog(const Slot& first, const Slot& second);
    // The right button reads "NO" here.
    Handler ShowAbortTimeCheckerDialog(const Slot& first, const Slot& second);
    // "PASSED" is the left button, "FAILED" the right one.
    Handler ShowTimerCheckResultDialog(const Slot& passed, const Slot& failed, const std::string& timeDuration,
                                       const std::string& deviation);

    // Progress family ("ProgressScreen"). The values and layers are kept between
    // a show and its updates, so an update changes only what it sets.
    Handler ShowProgressScreenWithoutButtons(const std::string& pretitle, const std::string& title,
                                             const std::string& remainingTime);
    Handler ShowProgressScreenWithButton(const std::string& pretitle, const std::string& title,
                                         const std::string& remainingTime, const Slot& left, int volume,
                                         const std::string& lidType, int currentCycle, int totalCycles);
    void UpdateProgressScreen(kesto::Duration total, kesto::Duration remaining, unsigned currentCycle);
    Handler ShowDeviceCleaningScreen(const kesto::CountDown& countDown);
    Handler UpdateDeviceCleaningScreen(const kesto::CountDown& countDown);
    Handler ShowLeakTestProgressScreen(const kesto::CountDown& countDown, const Slot& left);
    Handler ShowTimeCalibrationProgressScreen(const kesto::Duration& remaining, const Slot& left);
    Handler ShowCountDownToStartScreen(const kesto::Duration& remaining, const Slot& left);
    Handler ShowCountDownScreen(const kesto::Duration& remaining, const Slot& left);

    // Flush family ("FlushScreen").
    Handler ShowFlushScreen(const kesto::Duration& elapsed, const Slot& stop);
    void UpdateFlushScreen(const kesto::Duration& elapsed);

    // QR code family ("QRCodeScreen"): path is SVG path data in module units of a
    // square code of modules x modules (see DrawQrCode); an empty path shows the
    // notice "$[NoCode]" instead.
    Handler ShowQRCodeScreen(const std::string& button, const std::string& path, int modules, int margin,
                             const std::shared_ptr<SamplingResultController>& result,
                             const std::shared_ptr<std::set<Head::ExceptionType>>& warnings, const Slot& ok);
    Handler ShowSamplingResultQrScreen(const Slot& ok, const std::string& path, int modules, int margin,
                                       const std::shared_ptr<SamplingResultController>& result,
                                       const std::shared_ptr<std::set<Head::ExceptionType>>& warnings);
    // The same screen for a result too long for any QR code: a notice that the
    // result is in the archive takes the code's place.
    Handler ShowSamplingResultWithoutQrScreen(const Slot& ok, const std::shared_ptr<SamplingResultController>& result,
                                              const std::shared_ptr<std::set<Head::ExceptionType>>& warnings);

    // Error family ("ErrorScreen").
    // The error state's screen: "number", "message", "submessage" and the user's
    // names from values; "Poweroff" and "Re_init" in place of the OK button.
    Handler ShowErrorScreenWithPowerOff(std::map<std::string, std::string> values, const Slot& powerOff,
                                        const Slot& restart);
    Handler ShowErrorScreen(const std::string& message, const std::string& submessage, const Slot& ok);
    Handler ShowDumpFailedScreen(const Slot& ok);

    // The remaining time of a count-down now: its total less the time since its
    // start, never below 0; the full total while it has not started.
    kesto::Duration GetRemaining(const kesto::CountDown& countDown) const;

private:
    Handler GetScreen(const std::string& name);
    Handler ShowFixedInfo(const std::string& text, const std::string& pre, const std::string& post);
    Handler ShowFixedOkInfo(const std::string& text, const std::string& pre, const std::string& post,
                            const Slot& ok, bool showButton);
    Handler ShowFixedDialog(const std::string& text, const std::string& rightButton, const std::string& leftButton,
                            const Slot& right, const Slot& left);
    Handler ShowFixedProgress(const std::string& text, float remainingSeconds, const Slot& left,
                              const std::string& lidType);

    std::shared_ptr<SvgScreenRepository> repository_;
    std::map<std::string, std::string> progressValues_;
    std::map<std::string, bool> progressVisibility_;
    std::shared_ptr<SamplingSettingsScreen> samplingSettingsScreen_;
    std::shared_ptr<SamplingNoteScreen> samplingNoteScreen_;
    MonotonicSeconds clock_;
};

}  // namespace korvan::local_ui
