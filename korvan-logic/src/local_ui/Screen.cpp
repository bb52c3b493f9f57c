/*
 * Builds the device's local display pages: each Show method fills a map of texts and a map of
 * layer visibility, fetches a named handler from the repository and passes it the texts before
 * showing it with its key slots. Info and dialog pages go through ShowFitted and error pages
 * through FitErrorMessage, which move messages too wide for their lines to a layer with smaller
 * ones. The general progress builders and UpdateProgressScreen share progressValues_ and
 * progressVisibility_, so an update keeps what the last Show set. SetSvgScreenRepository has to be
 * called before the methods that fetch a screen.
 */
#include "korvan-logic/local_ui/Screen.h"

#include <libintl.h>

#include <optional>

#include "kesto-utils/Conversions.h"
#include "kesto-utils/SystemTime.h"
#include "korvan-logic/local_ui/SamplingNoteScreen.h"
#include "korvan-logic/local_ui/SamplingSettingsScreen.h"
#include "korvan-logic/local_ui/ScreenText.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/sampling/SamplingResultController.h"

namespace korvan::local_ui {
namespace {

using Values = std::map<std::string, std::string>;
using Layers = std::map<std::string, bool>;
using Callbacks = std::map<std::string, SvgScreenHandler::KeySlot>;

const std::string kInfoScreen = "InfoScreen";
const std::string kDialogScreen = "DialogScreen";
const std::string kProgressScreen = "ProgressScreen";
const std::string kFlushScreen = "FlushScreen";
const std::string kQrCodeScreen = "QRCodeScreen";
const std::string kErrorScreen = "ErrorScreen";

const std::string kButton = "$[Button]";
const std::string kLeftButton = "$[LeftButton]";
const std::string kRightButton = "$[RightButton]";
const std::string kLid = "$[Lid]";
const std::string kAgar = "$[Agar]";
const std::string kFilter = "$[Filter]";
const std::string kVolume = "$[Volume]";
const std::string kSqs = "$[SqS]";
const std::string kWarning = "$[Warning]";
const std::string kSuccess = "$[Success]";
const std::string kFailed = "$[Failed]";
const std::string kCancelled = "$[Cancelled]";
const std::string kNoCode = "$[NoCode]";
const std::string kPowerOff = "$[Poweroff]";

// These values are looked up in the warning set of ShowQRCodeScreen to decide which of the agar,
// filter and lid layers appear.
constexpr auto kAgarNotDetected = static_cast<Head::ExceptionType>(27);
constexpr auto kFilterNotDetected = static_cast<Head::ExceptionType>(28);
constexpr auto kLidNotDetected = static_cast<Head::ExceptionType>(29);

// The message lines of the info and dialog screens and of the error screen,
// and the five smaller lines each of them has for long messages. They leave 10
// of the 304 pixels inside the margins for the renderer's own rounding.
const std::vector<std::string> kMessageKeys = {"premessage", "message", "aftermessage"};
// One entry per key in kMessageKeys, because SetLines pairs keys and lines by position. The five
// entries of kLongLines match line1 to line5 in the same way.
const std::vector<TextLine> kMessageLines(3, TextLine{18, true, 294});
const std::vector<TextLine> kLongLines(5, TextLine{16, true, 294});
const std::vector<std::string> kErrorKeys = {"message", "submessage"};
const std::vector<TextLine> kErrorLines = {{17, true, 294}, {13, false, 294}};
// Three message lines and two sublines together fill line1 to line5 of the long error layer, so
// the two counts have to add up to five.
const std::vector<TextLine> kLongErrorLines(3, TextLine{15, true, 294});
const std::vector<TextLine> kLongErrorSublines(2, TextLine{13, false, 294});
const TextLine kErrorDetailLine{13, false, 294};
const std::string kMessage = "$[Message]";
const std::string kLongMessage = "$[LongMessage]";

std::string Tr(const std::string& id)
{
    // gettext returns the id itself when the catalogue has no entry for it. For an empty id it
    // returns the catalogue's header, which is why blank texts are passed as plain "" and not
    // through here.
    return gettext(id.c_str());
}

// The texts of keys as they will show, placeholders of templates filled.
std::vector<std::string> Shown(const Values& values, const std::set<std::string>& templates,
                               const std::vector<std::string>& keys)
{
    // The result has one entry per key in the order of keys, with a missing key giving an empty
    // text. Callers rely on those positions, for instance FitErrorMessage, which reads entries 0
    // and 1.
    std::vector<std::string> shown;
    for (const auto& key : keys) {
        const auto found = values.find(key);
        // A missing key is looked up with find rather than operator[], so reading leaves the map
        // unchanged.
        const std::string text = found == values.end() ? std::string() : found->second;
        shown.push_back(templates.count(key) != 0 ? ExpandPlaceholders(text, values) : text);
    }
    return shown;
}

// The texts spread over the lines as FitTextLines fits them; texts that fit as
// they stand are centred on the lines.
std::vector<std::string> OnLines(const std::vector<std::string>& texts, const std::vector<TextLine>& lines)
{
    // An empty result from FitTextLines means that the texts already fit, which leads to the
    // centring below.
    if (auto fitted = FitTextLines(texts, lines)) {
        return *fitted;
    }
    std::vector<std::string> result(lines.size());
    // Half of the spare lines go above the texts: one text on three lines starts at (3 - 1) / 2 =
    // 1, the middle, and three texts on five lines also start at 1, leaving the first and last
    // blank. With more texts than lines the start is 0 and the surplus is dropped.
    const std::size_t first = texts.size() < lines.size() ? (lines.size() - texts.size()) / 2 : 0;
    for (std::size_t i = 0; i < texts.size() && first + i < result.size(); ++i) {
        result[first + i] = texts[i];
    }
    return result;
}

void SetLines(Values& values, std::set<std::string>& templates, const std::vector<std::string>& keys,
              const std::vector<std::string>& lines)
{
    // Keys beyond the given lines are set to an empty text, so calling this with {} blanks a whole
    // group.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        values[keys[i]] = i < lines.size() ? lines[i] : std::string();
        // The lines were measured with their placeholders already filled in. Dropping the key from
        // templates keeps the handler from being asked to expand the text a second time, which
        // could change its width.
        templates.erase(keys[i]);
    }
}

// SVG text does not wrap: a message that would run off the display is spread
// over the screen's lines, and when even those cannot hold it, over the five
// smaller lines of the long-message layer. Adds the two layers to layers.
void FitMessage(Values& values, std::set<std::string>& templates, Layers& layers)
{
    const std::vector<std::string> longKeys = {"line1", "line2", "line3", "line4", "line5"};
    const std::vector<std::string> shown = Shown(values, templates, kMessageKeys);
    bool useLong = false;
    // There are three outcomes. If the texts fit, they and their templates stay untouched; if they
    // do not, SpreadWords tries the same three lines; if that fails too, the five smaller lines
    // take over.
    if (FitTextLines(shown, kMessageLines)) {
        if (auto spread = SpreadWords(shown, kMessageLines)) {
            SetLines(values, templates, kMessageKeys, *spread);
        } else {
            useLong = true;
            // The long lines are filled from the same expanded texts. The three normal keys keep
            // their old values, which does no harm to the page because their layer is hidden
            // below.
            SetLines(values, templates, longKeys, OnLines(shown, kLongLines));
        }
    }
    if (!useLong) {
        // Blanks the long lines so that their keys have a value on the page even when the layer is
        // not used.
        SetLines(values, templates, longKeys, {});
    }
    // The two flags are opposites, so exactly one of the message layers is visible.
    layers[kMessage] = !useLong;
    layers[kLongMessage] = useLong;
}

// Fits the message to the screen's lines, fills in the values and shows the
// screen. Without callbacks the keys stay bound as they are.
std::shared_ptr<SvgScreenHandler> ShowFitted(std::shared_ptr<SvgScreenHandler> handler, Values values,
                                             std::set<std::string> templates, Layers layers,
                                             const std::optional<Callbacks>& callbacks = std::nullopt)
{
    // Has to come first: it changes the texts, the template set and the layers that the following
    // calls pass on. The three are taken by value, so the caller's maps are not altered.
    FitMessage(values, templates, layers);
    handler->SetValues(values, templates);
    if (callbacks) {
        handler->ShowWithVisibilityAndCallbacks(layers, *callbacks);
    } else {
        handler->ShowWithVisibility(layers);
    }
    return handler;
}

// A name without spaces (a file's) on at most two lines: broken after the last
// "-" or "_" that lets the first line fit.
std::vector<std::string> BreakName(const std::string& name, const TextLine& line)
{
    // An empty name also returns one entry, so the result has at least one line and front() on it
    // is valid.
    if (name.empty() || MeasureText(name, line) <= line.width) {
        return {name};
    }
    // Searches from the end, so the first line gets as much as fits: "abc-def_ghi" is tried as
    // "abc-def_" and "ghi", then as "abc-" and "def_ghi". Starting at size() - 1 keeps the second
    // line from being empty. That second line is not measured.
    for (std::size_t end = name.size() - 1; end > 0; --end) {
        const char c = name[end - 1];
        if ((c == '-' || c == '_') && MeasureText(name.substr(0, end), line) <= line.width) {
            return {name.substr(0, end), name.substr(end)};
        }
    }
    // Without a usable break the name stays whole on one line, even if it is too wide.
    return {name};
}

// The error's message and submessage, and under them the detail ("detail":
// what the error is about, such as a file's name) on up to two lines.
void FitErrorMessage(Values& values, Layers& layers)
{
    // The detail is taken out of values because the page shows it under detail1 and detail2 or on
    // the long lines, not under its own key.
    std::string detail;
    if (const auto found = values.find("detail"); found != values.end()) {
        detail = found->second;
        values.erase(found);
    }
    // Left empty on purpose of the lookup below: with no templates, Shown returns the error texts
    // as they stand, and a "${" in a message or file name is not expanded.
    std::set<std::string> templates;
    const std::vector<std::string> shown = Shown(values, templates, kErrorKeys);
    const std::vector<std::string> detailLines = BreakName(detail, kErrorDetailLine);
    // The normal layer's detail lines are filled whether or not the long layer ends up being used.
    // Without a detail both become empty.
    SetLines(values, templates, {"detail1", "detail2"}, detailLines);
    bool useLong = false;
    if (FitTextLines(shown, kErrorLines)) {
        // The message on up to three lines, the submessage (or with a detail,
        // the submessage and the detail's first line) on up to two below.
        useLong = true;
        // The message is fitted by itself, so a short one is centred on its three lines while a
        // long submessage is what caused the switch to this layer.
        std::vector<std::string> lines = OnLines({shown[0]}, kLongErrorLines);
        const std::vector<std::string> sublines =
            detail.empty() ? OnLines({shown[1]}, kLongErrorSublines)
                           : std::vector<std::string>{shown[1], detailLines.front()};
        lines.insert(lines.end(), sublines.begin(), sublines.end());
        SetLines(values, templates, {"line1", "line2", "line3", "line4", "line5"}, lines);
    }
    if (!useLong) {
        SetLines(values, templates, {"line1", "line2", "line3", "line4", "line5"}, {});
    }
    layers[kMessage] = !useLong;
    layers[kLongMessage] = useLong;
}

}  // namespace

// The clock is kept as a callable, which GetRemaining reads to work out elapsed seconds. A
// monotonic clock is used so that setting the time of day does not shift a running countdown.
Screen::Screen(std::shared_ptr<Settings> settings, std::shared_ptr<kesto::StatusLedController> statusLed,
               std::shared_ptr<IFileLocator> locator, std::shared_ptr<user::UserManager> userManager,
               std::shared_ptr<kesto::InactivityTimer> inactivityTimer) :
    ScreenFrame(std::move(settings), std::move(statusLed), std::move(locator), std::move(userManager),
                std::move(inactivityTimer)),
    clock_(&kesto::SystemTime::GetMonotonicClock)
{
}

Screen::~Screen() = default;

void Screen::SetSvgScreenRepository(std::shared_ptr<SvgScreenRepository> repository)
{
    // The repository is stored first because the following steps fetch screens through it.
    repository_ = std::move(repository);
    SetFrameState(1);
    ShowEmptyScreen();
    samplingSettingsScreen_ = std::make_shared<SamplingSettingsScreen>(GetScreen("SamplingSettingsScreen"));
    samplingNoteScreen_ = std::make_shared<SamplingNoteScreen>(GetScreen("NoteScreen"));
}

Screen::Handler Screen::GetScreen(const std::string& name)
{
    // Dereferences repository_ without a check, so the repository has to be set before the first
    // call.
    return repository_->GetScreen(name);
}

void Screen::ShowEmptyScreen()
{
    GetScreen("EmptyScreen")->Show();
}

// ---- Info family

Screen::Handler Screen::ShowInfoScreen(const std::string& premessage, const std::string& message,
                                       const std::string& aftermessage)
{
    Values values{{"premessage", premessage}, {"message", message}, {"aftermessage", aftermessage}};
    // The template set is empty, so a text containing "${" is measured and shown as given. Passing
    // no callbacks leaves the key bindings as they were.
    return ShowFitted(GetScreen(kInfoScreen), values, {}, {{kButton, false}});
}

Screen::Handler Screen::ShowOkInfoScreen(const std::string& premessage, const std::string& message,
                                         const std::string& aftermessage, const Slot& ok, bool showButton)
{
    Values values{{"premessage", premessage}, {"message", message}, {"aftermessage", aftermessage}};
    // The OK slot is bound even when showButton is false: the flag controls the drawn button, not
    // the key.
    return ShowFitted(GetScreen(kInfoScreen), values, {}, {{kButton, showButton}}, Callbacks{{"OK", ok}});
}

Screen::Handler Screen::ShowStepInfoScreen(const std::string& message, const std::string& premessage,
                                           const std::string& aftermessage, int currentStep, int totalSteps)
{
    Values values{{"message", message},
                  {"premessage", premessage},
                  {"aftermessage", aftermessage},
                  {"current_step", std::to_string(currentStep)},
                  {"total_steps", std::to_string(totalSteps)}};
    // The three message lines are templates here, so they may contain ${current_step} and
    // ${total_steps}. FitMessage measures them with the numbers filled in, since a step of 10 is
    // wider than a step of 9.
    return ShowFitted(GetScreen(kInfoScreen), values, {"premessage", "message", "aftermessage"},
                      {{kButton, false}});
}

Screen::Handler Screen::ShowMountLidScreen(const std::string& lidType, const std::string& anemometerType,
                                           const Slot& ok)
{
    // Only the fixed parts are translated and the types are inserted afterwards: with lid type
    // "A", an untranslated first line becomes "MOUNT LID TYPE A". The spaces around the other
    // texts are part of their catalogue ids and have to match there exactly.
    Values values{{"premessage", Tr("MOUNT LID TYPE ${lid_type}")},
                  {"message", Tr(" AND PLACE ${anemometer_type} ")},
                  {"aftermessage", Tr(" ON TOP")},
                  {"lid_type", lidType},
                  {"anemometer_type", anemometerType}};
    return ShowFitted(GetScreen(kInfoScreen), values, {"premessage", "message", "aftermessage"},
                      {{kButton, true}}, Callbacks{{"OK", ok}});
}

Screen::Handler Screen::ShowFixedInfo(const std::string& text, const std::string& pre, const std::string& post)
{
    // One text stands for three catalogue ids, such as "PRE: PASSWORD EXPIRED", "PASSWORD EXPIRED"
    // and "POST: PASSWORD EXPIRED", which lets a translation spread over three lines. An id
    // without an entry is shown as it is, prefix included, so a new text needs entries for all
    // three.
    return ShowInfoScreen(Tr(pre + text), Tr(text), Tr(post + text));
}

Screen::Handler Screen::ShowFixedOkInfo(const std::string& text, const std::string& pre, const std::string& post,
                                        const Slot& ok, bool showButton)
{
    return ShowOkInfoScreen(Tr(pre + text), Tr(text), Tr(post + text), ok, showButton);
}

Screen::Handler Screen::ShowGoingToStandByScreen()
{
    return ShowFixedInfo("GOING TO STAND-BY", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowGoingToShutDownScreen()
{
    return ShowFixedInfo("GOING TO SHUT DOWN", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowInsufficientBatteryShutdownScreen()
{
    return ShowFixedInfo("SHUTTING DOWN DUE TO INSUFFICIENT BATTERY", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowPasswordExpiredScreen()
{
    return ShowFixedInfo("PASSWORD EXPIRED", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowPasswordChangedScreen()
{
    return ShowFixedInfo("PASSWORD CHANGED SUCCESSFULLY", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowBackupInProgressScreen()
{
    return ShowFixedInfo("BACKUP IN PROGRESS", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowUserAlreadyLoggedInScreen()
{
    return ShowFixedInfo("A USER IS ALREADY LOGGED IN", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowWaitingForAnemometerScreen()
{
    return ShowFixedInfo("WAITING FOR ANEMOMETER", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowHeadInitialisingScreen()
{
    return ShowFixedInfo("HEAD INITIALISING. DON'T SHUT DOWN!", "PRE: ", "POST: ");
}

Screen::Handler Screen::ShowLidAndDustCoverMountedScreen(const Slot& ok)
{
    return ShowFixedOkInfo("ARE THE LID AND DUST COVER MOUNTED?", "PRE: ", "POST: ", ok, true);
}

Screen::Handler Screen::ShowStartManualTimerCheckScreen(const Slot& ok)
{
    return ShowFixedOkInfo("START THE MANUAL TIMER CHECK?", "PRE: ", "POST: ", ok, true);
}

Screen::Handler Screen::ShowDumpOkScreen(const Slot& ok)
{
    return ShowFixedOkInfo("DUMP OK", "PRE: ", "POST: ", ok, true);
}

Screen::Handler Screen::ShowNoUserLoggedInScreen(const Slot& ok)
{
    return ShowFixedOkInfo("NO USER IS LOGGED IN", "PRE: ", "POST: ", ok, true);
}

Screen::Handler Screen::ShowCalibrationResultScreen(int result, const Slot& ok)
{
    // 0 means passed and 1 failed; other values give the neutral "finished" text.
    const std::string text = result == 0   ? "CALIBRATION PASSED"
                             : result == 1 ? "CALIBRATION FAILED"
                                           : "CALIBRATION FINISHED";
    // The prefixes have no space after the colon here, unlike those of the other fixed info pages.
    // They are part of the catalogue ids, so changing them breaks the lookup. The button is
    // hidden, but the OK key still runs the slot.
    return ShowFixedOkInfo(text, "PRE:", "POST:", ok, false);
}

Screen::Handler Screen::ShowTimeCalibrationResultScreen(int result, const Slot& ok)
{
    const std::string text = result == 0   ? "TIME CALIBRATION PASSED"
                             : result == 1 ? "TIME CALIBRATION FAILED"
                                           : "TIME CALIBRATION FINISHED";
    return ShowFixedOkInfo(text, "PRE:", "POST:", ok, false);
}

Screen::Handler Screen::ShowTextOkInfoScreen(const std::string& premessage, const std::string& message,
                                             const std::string& aftermessage, const Slot& ok)
{
    return ShowOkInfoScreen(premessage, message, aftermessage, ok, false);
}

// ---- Dialog family

Screen::Handler Screen::ShowDialogScreen(const std::string& message, const std::string& rightButton,
                                         const std::string& leftButton, const Slot& right, const Slot& left,
                                         const std::string& premessage, const std::string& aftermessage)
{
    Values values{{"message", message},
                  {"premessage", premessage},
                  {"aftermessage", aftermessage},
                  {"right_button", rightButton},
                  {"left_button", leftButton}};
    // The keys "right" and "left" name the buttons by position, so the meaning of a slot comes
    // from the label passed for the same side.
    return ShowFitted(GetScreen(kDialogScreen), values, {}, {{kLeftButton, true}, {kRightButton, true}},
                      Callbacks{{"right", right}, {"left", left}});
}

Screen::Handler Screen::ShowFixedDialog(const std::string& text, const std::string& rightButton,
                                        const std::string& leftButton, const Slot& right, const Slot& left)
{
    // Dialog ids are formed with "PRE:" and "POST:" without a space. The button labels are looked
    // up as well, so callers pass the untranslated ids.
    return ShowDialogScreen(Tr(text), Tr(rightButton), Tr(leftButton), right, left, Tr("PRE:" + text),
                            Tr("POST:" + text));
}

Screen::Handler Screen::ShowAbortLeakTestDialog(const Slot& first, const Slot& second)
{
    // In the usual arrangement the first slot belongs to the right button and the second to the
    // left, here YES and NO.
    return ShowFixedDialog("DO YOU REALLY WANT TO ABORT THE LEAK TEST?", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowShutDownDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("SHUT DOWN", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowUserBlockedDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("USER IS BLOCKED", "RETRY", "CANCEL", first, second);
}

Screen::Handler Screen::ShowInvalidUserNameDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("INVALID USERNAME ENTERED", "RETRY", "CANCEL", first, second);
}

Screen::Handler Screen::ShowCancelSamplingDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("CANCEL SAMPLING?", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowReportSamplingFailureDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("REPORT SAMPLING FAILURE?", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowBackupDataDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("BACKUP DATA?", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowIncorrectPasswordDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("PASSWORD IS INCORRECT", "RETRY", "CANCEL", first, second);
}

Screen::Handler Screen::ShowNoncompliantPasswordDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("PASSWORD IS NOT COMPLIANT WITH PASSWORD CONSTRAINTS", "RETRY", "CANCEL", first, second);
}

Screen::Handler Screen::ShowPasswordNotConfirmedDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("NEW PASSWORD NOT CONFIRMED", "RETRY", "CANCEL", first, second);
}

Screen::Handler Screen::ShowAnemometerCalibrationExpiredDialog(const Slot& first, const Slot& second)
{
    // The slots are swapped on the way in: the right button, ABORT, runs second and the left one,
    // CONTINUE, runs first. A caller's first slot is therefore the one that goes on.
    return ShowFixedDialog("CALIBRATION OF ANEMOMETER HAS EXPIRED. DO YOU WANT TO CONTINUE ANYWAY?", "ABORT",
                           "CONTINUE", second, first);
}

Screen::Handler Screen::ShowAbortCalibrationDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("DO YOU REALLY WANT TO ABORT THE CALIBRATION?", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowAbortTimeCalibrationDialog(const Slot& first, const Slot& second)
{
    return ShowFixedDialog("DO YOU REALLY WANT TO ABORT THE TIME CALIBRATION?", "YES", "NO", first, second);
}

Screen::Handler Screen::ShowResetEepromDialog(const Slot& first, const Slot& second)
{
    // The first slot runs on RESET EEP, the right button, and the second on POWER OFF, the left
    // one.
    return ShowFixedDialog("RESET EEPROM?", "RESET EEP", "POWER OFF", first, second);
}

Screen::Handler Screen::ShowAbortTimeCheckerDialog(const Slot& first, const Slot& second)
{
    // The labels are the other way round than in the other abort dialogs: first runs on NO and
    // second on YES. Callers have to pass their slots in that order.
    return ShowFixedDialog("DO YOU REALLY WANT TO ABORT THE TIME CHECKER?", "NO", "YES", first, second);
}

Screen::Handler Screen::ShowTimerCheckResultDialog(const Slot& passed, const Slot& failed,
                                                   const std::string& timeDuration, const std::string& deviation)
{
    // The id is looked up with its placeholders in it and the values are inserted later, so one
    // catalogue entry serves any duration or deviation.
    Values values{{"premessage", Tr("PRE:INSTRUMENT TIMER ${deviation}")},
                  {"message", Tr("INSTRUMENT TIMER ${time_duration}")},
                  {"aftermessage", Tr("POST:INSTRUMENT TIMER ${deviation}")},
                  {"right_button", Tr("FAILED")},
                  {"left_button", Tr("PASSED")},
                  {"time_duration", timeDuration},
                  {"deviation", deviation}};
    // FAILED is on the right and PASSED on the left, while the parameters come in the order
    // passed, failed. The names have to stay matched to the sides here.
    return ShowFitted(GetScreen(kDialogScreen), values, {"premessage", "message", "aftermessage"},
                      {{kLeftButton, true}, {kRightButton, true}}, Callbacks{{"right", failed}, {"left", passed}});
}

// ---- Progress family

Screen::Handler Screen::ShowProgressScreenWithoutButtons(const std::string& pretitle, const std::string& title,
                                                         const std::string& remainingTime)
{
    progressValues_["pretitle"] = pretitle;
    progressValues_["title"] = title;
    progressValues_["remaining_time"] = remainingTime;
    // These fields are blanked because progressValues_ outlives the call and would otherwise still
    // hold the volume or cycles of an earlier run.
    for (const char* key : {"volume", "lid_type", "current_cycle", "total_cycles", "delay"}) {
        progressValues_[key] = "";
    }
    progressValues_["Bar_width"] = "0";
    progressValues_["left_button"] = Tr("CANCEL");
    for (const auto* layer : {&kLid, &kAgar, &kFilter, &kVolume, &kSqs, &kWarning, &kLeftButton}) {
        progressVisibility_[*layer] = false;
    }
    auto handler = GetScreen(kProgressScreen);
    handler->SetValues(progressValues_);
    // No callbacks are passed and the left button's layer is hidden, so this variant offers no
    // cancelling of its own.
    handler->ShowWithVisibility(progressVisibility_);
    return handler;
}

Screen::Handler Screen::ShowProgressScreenWithButton(const std::string& pretitle, const std::string& title,
                                                     const std::string& remainingTime, const Slot& left, int volume,
                                                     const std::string& lidType, int currentCycle, int totalCycles)
{
    progressValues_["pretitle"] = pretitle;
    progressValues_["title"] = title;
    progressValues_["remaining_time"] = remainingTime;
    progressValues_["volume"] = std::to_string(volume);
    progressValues_["lid_type"] = lidType;
    progressValues_["current_cycle"] = std::to_string(currentCycle);
    progressValues_["total_cycles"] = std::to_string(totalCycles);
    progressValues_["Bar_width"] = "0";
    progressValues_["delay"] = "";
    progressValues_["left_button"] = Tr("CANCEL");
    progressVisibility_[kLid] = false;
    progressVisibility_[kAgar] = false;
    progressVisibility_[kFilter] = false;
    // A volume of 0 stands for a page without a volume, and the cycle display appears from two
    // cycles on: 0 of 1, as ShowFixedProgress passes, hides both.
    progressVisibility_[kVolume] = volume != 0;
    progressVisibility_[kSqs] = totalCycles > 1;
    progressVisibility_[kLeftButton] = true;
    auto handler = GetScreen(kProgressScreen);
    handler->SetValues(progressValues_);
    // The bar starts at 0 and moves with later calls of UpdateProgressScreen, which work on the
    // same two maps.
    handler->ShowWithVisibilityAndCallbacks(progressVisibility_, {{"left", left}});
    return handler;
}

void Screen::UpdateProgressScreen(kesto::Duration total, kesto::Duration remaining, unsigned currentCycle)
{
    float shown = 0;
    // Yields two results: the bar's width as the return value and, through the pointer, the
    // seconds to print. The text uses that second value instead of the raw remaining time.
    const float bar = ProgressBarWidth(kesto::ToSeconds(total), kesto::ToSeconds(remaining), &shown);
    progressValues_["remaining_time"] = FormatMinutesSeconds(shown);
    progressValues_["Bar_width"] = FormatFixed(bar);
    // Cycle 0 means that the caller has no cycle to report, and the number already on the page
    // stays.
    if (currentCycle > 0) {
        progressValues_["current_cycle"] = std::to_string(currentCycle);
    }
    progressVisibility_[kLid] = false;
    progressVisibility_[kAgar] = false;
    progressVisibility_[kFilter] = false;
    auto handler = GetScreen(kProgressScreen);
    handler->SetValues(progressValues_);
    // Titles, volume and button label are left from the last Show, so one has to come before the
    // first update for the page to carry the right texts.
    handler->UpdateVisibility(progressVisibility_);
}

kesto::Duration Screen::GetRemaining(const kesto::CountDown& countDown) const
{
    kesto::Duration elapsed{0};
    // A start of 0 marks a countdown that has not begun, so its full time remains.
    if (countDown.start != 0) {
        const kesto::DateTime seconds = clock_() - countDown.start;
        // A clock reading before the start counts as no time elapsed.
        elapsed = seconds > 0 ? std::chrono::duration_cast<kesto::Duration>(std::chrono::seconds(seconds))
                              : kesto::Duration{0};
    }
    // Clamped at zero, so the result is never negative. With a total of 60 s and a start at 1000,
    // a clock at 1045 gives 15 s, at 1070 gives 0, and at 990 the full 60 s.
    return elapsed >= countDown.total ? kesto::Duration{0} : countDown.total - elapsed;
}

Screen::Handler Screen::ShowDeviceCleaningScreen(const kesto::CountDown& countDown)
{
    // The page begins with an empty bar whatever time is left; UpdateDeviceCleaningScreen computes
    // the real width.
    return ShowProgressScreenWithoutButtons(Tr("PRE: DEVICE CLEANING"), Tr("DEVICE CLEANING"),
                                            FormatMinutesSeconds(kesto::ToSeconds(GetRemaining(countDown))));
}

Screen::Handler Screen::UpdateDeviceCleaningScreen(const kesto::CountDown& countDown)
{
    // Works on local maps instead of progressValues_ and progressVisibility_, so what those hold
    // for the other progress pages is not changed.
    const float remaining = kesto::ToSeconds(GetRemaining(countDown));
    // Every field gets a value, so that no placeholder of the other builders shows.
    Values values{{"pretitle", Tr("PRE: DEVICE CLEANING")},
                  {"title", Tr("DEVICE CLEANING")},
                  {"remaining_time", FormatMinutesSeconds(remaining)},
                  {"Bar_width", FormatFixed(ProgressBarWidth(kesto::ToSeconds(countDown.total), remaining))},
                  {"volume", ""},
                  {"lid_type", ""},
                  {"current_cycle", ""},
                  {"total_cycles", ""},
                  {"delay", ""},
                  {"left_button", ""}};
    Layers layers;
    for (const auto* layer : {&kVolume, &kWarning, &kSqs, &kLeftButton, &kLid, &kAgar, &kFilter}) {
        layers[*layer] = false;
    }
    auto handler = GetScreen(kProgressScreen);
    handler->SetValues(values);
    handler->UpdateVisibility(layers);
    return handler;
}

Screen::Handler Screen::ShowFixedProgress(const std::string& text, float remainingSeconds, const Slot& left,
                                          const std::string& lidType)
{
    // The zeros and the 1 are volume, current cycle and total cycles: no volume and a single
    // cycle, which hides both layers.
    return ShowProgressScreenWithButton(Tr("PRE: " + text), Tr(text), FormatMinutesSeconds(remainingSeconds), left,
                                        0, lidType, 0, 1);
}

Screen::Handler Screen::ShowLeakTestProgressScreen(const kesto::CountDown& countDown, const Slot& left)
{
    // The time left is computed from the countdown here, whereas the three builders below get a
    // remaining duration from their caller.
    return ShowFixedProgress("LEAK TEST", kesto::ToSeconds(GetRemaining(countDown)), left, Tr("DUST COVER"));
}

Screen::Handler Screen::ShowTimeCalibrationProgressScreen(const kesto::Duration& remaining, const Slot& left)
{
    return ShowFixedProgress("TIME CALIBRATION", kesto::ToSeconds(remaining), left, "");
}

Screen::Handler Screen::ShowCountDownToStartScreen(const kesto::Duration& remaining, const Slot& left)
{
    return ShowFixedProgress("COUNT DOWN TO START", kesto::ToSeconds(remaining), left, "");
}

Screen::Handler Screen::ShowCountDownScreen(const kesto::Duration& remaining, const Slot& left)
{
    return ShowFixedProgress("COUNT DOWN", kesto::ToSeconds(remaining), left, "");
}

// ---- Flush family

namespace {

Values FlushValues(const kesto::Duration& elapsed)
{
    // Used by both the Show and the Update method, so that they fill the same keys. The time
    // counts up from the start, so there is no total and no bar.
    return {{"premessage", Tr("TIME SINCE START")},
            {"message", FormatMinutesSeconds(kesto::ToSeconds(elapsed))},
            {"aftermessage", ""},
            {"left_button", Tr("STOP")}};
}

}  // namespace

Screen::Handler Screen::ShowFlushScreen(const kesto::Duration& elapsed, const Slot& stop)
{
    auto handler = GetScreen(kFlushScreen);
    handler->SetValues(FlushValues(elapsed));
    handler->ShowWithVisibilityAndCallbacks({{kLeftButton, true}}, {{"left", stop}});
    return handler;
}

void Screen::UpdateFlushScreen(const kesto::Duration& elapsed)
{
    // The stop slot was bound by ShowFlushScreen; this refresh passes texts alone and neither
    // layers nor callbacks.
    auto handler = GetScreen(kFlushScreen);
    handler->SetValues(FlushValues(elapsed));
    handler->Update();
}

// ---- QR code family

Screen::Handler Screen::ShowQRCodeScreen(const std::string& button, const std::string& path, int modules, int margin,
                                         const std::shared_ptr<SamplingResultController>& result,
                                         const std::shared_ptr<std::set<Head::ExceptionType>>& warnings,
                                         const Slot& ok)
{
    // Scale and position are computed from the module count and the margin, so codes of different
    // sizes can share one drawing.
    const QrPlacement placement = PlaceQrCode(modules, margin);
    const std::string scale = FormatFixed(placement.scale);
    const std::string position = FormatFixed(placement.position);
    // The same number is written twice, for x and y, which keeps the code square and puts it
    // equally far from both edges.
    Values values{{"button", button}, {"scale", scale + "," + scale}, {"position", position + "," + position},
                  {"QRCode", path}};
    // The outcome and warning layers start hidden and are switched on below as needed. The no-code
    // layer depends on the path alone: an empty path shows it.
    Layers layers{{kLid, false},     {kAgar, false},   {kFilter, false},          {kSuccess, false},
                  {kWarning, false}, {kFailed, false}, {kCancelled, false}, {kNoCode, path.empty()}};
    // A missing controller is treated as an unknown result instead of being dereferenced.
    const SamplingResult outcome = result ? result->GetResult() : SamplingResult::UNKNOWN;
    // At most one of the four outcome layers is switched on. The specific results are tested
    // before the general failure check, and a user-reported failure is named separately so that it
    // shows as failed too.
    if (outcome == SamplingResult::SUCCESS) {
        layers[kSuccess] = true;
    } else if (outcome == SamplingResult::ABORTED) {
        layers[kCancelled] = true;
    } else if (IsFailedSamplingResult(outcome) || outcome == SamplingResult::FAILED_USER_INDICATED) {
        layers[kFailed] = true;
    } else if (outcome == SamplingResult::SUCCESS_WITH_WARNING) {
        layers[kWarning] = true;
        // The set may be null; the general warning then shows without naming lid, agar or filter.
        // Several of the three can show at once.
        if (warnings) {
            layers[kLid] = warnings->count(kLidNotDetected) != 0;
            layers[kAgar] = warnings->count(kAgarNotDetected) != 0;
            layers[kFilter] = warnings->count(kFilterNotDetected) != 0;
        }
    }
    auto handler = GetScreen(kQrCodeScreen);
    handler->SetValues(values);
    // This page's key is "ok" in lower case, while the info and error pages bind "OK". The two are
    // different map keys.
    handler->ShowWithVisibilityAndCallbacks(layers, {{"ok", ok}});
    return handler;
}

Screen::Handler Screen::ShowSamplingResultQrScreen(const Slot& ok, const std::string& path, int modules, int margin,
                                                   const std::shared_ptr<SamplingResultController>& result,
                                                   const std::shared_ptr<std::set<Head::ExceptionType>>& warnings)
{
    return ShowQRCodeScreen(Tr("OK"), path, modules, margin, result, warnings, ok);
}

Screen::Handler Screen::ShowSamplingResultWithoutQrScreen(const Slot& ok,
                                                          const std::shared_ptr<SamplingResultController>& result,
                                                          const std::shared_ptr<std::set<Head::ExceptionType>>& warnings)
{
    // One module keeps the empty drawing's scale finite.
    return ShowQRCodeScreen(Tr("OK"), "", 1, 4, result, warnings, ok);
}

// ---- Error family

Screen::Handler Screen::ShowErrorScreen(const std::string& message, const std::string& submessage, const Slot& ok)
{
    // Number and username are set to empty texts so that these fields of the page have a value
    // too.
    Values values{{"number", ""}, {"message", message}, {"submessage", submessage}, {"username", ""}};
    Layers layers{{kButton, true}, {kPowerOff, false}};
    // Has to run before SetValues, since it adds the detail and long-line texts to values and both
    // message layers to layers.
    FitErrorMessage(values, layers);
    auto handler = GetScreen(kErrorScreen);
    handler->SetValues(values);
    handler->ShowWithVisibilityAndCallbacks(layers, {{"OK", ok}});
    return handler;
}

Screen::Handler Screen::ShowErrorScreenWithPowerOff(std::map<std::string, std::string> values, const Slot& powerOff,
                                                    const Slot& restart)
{
    // Adds an empty user name only when the caller gave none; a name that is present is kept.
    values.try_emplace("username", "");
    // The two buttons take the OK button's place, so the OK button and its
    // touch area are hidden.
    Layers layers{{kButton, false}, {kPowerOff, true}};
    // values is the method's own copy, so taking the detail out of it does not affect the caller.
    // A missing message or submessage counts as empty.
    FitErrorMessage(values, layers);
    auto handler = GetScreen(kErrorScreen);
    handler->SetValues(values);
    // No slot is bound for "OK" here: the page is left by one of the two buttons, which have their
    // own keys.
    handler->ShowWithVisibilityAndCallbacks(layers, {{"Poweroff", powerOff}, {"Re_init", restart}});
    return handler;
}

Screen::Handler Screen::ShowDumpFailedScreen(const Slot& ok)
{
    return ShowErrorScreen(Tr("DUMP FAILED"), "", ok);
}

}  // namespace korvan::local_ui
