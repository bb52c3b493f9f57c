/*
 * Drives a Screen inside a window and checks what it draws and how it answers touches. Builder
 * calls return a handler, whose values, final SVG and visible layers are read back, while clicks
 * run slots that append to a shared list, so picture and touch areas are proven together. The
 * fixtures form a chain: the language is set before the base fixture runs, and derived set-ups
 * call their base first. Tests for dialogs, progress, caching, settings, notes and keyboards come
 * first; at the end one list of builders is shown in English and German, measured and saved as
 * screenshots.
 */
#include "korvan-logic/local_ui/Screen.h"

#include <libintl.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <json/reader.h>

#include "ScreenFixture.h"
#include "kesto-settings/SettingsNode.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/local_ui/SamplingNoteScreen.h"
#include "korvan-logic/local_ui/SamplingSettingsScreen.h"
#include "korvan-logic/local_ui/ScreenText.h"
#include "korvan-logic/sampling/SamplingResultController.h"

namespace korvan::local_ui::testing {
namespace {

using namespace std::chrono_literals;
using Slot = SvgScreenHandler::KeySlot;
using Handler = std::shared_ptr<SvgScreenHandler>;
// Click and PixelAt take window coordinates, so points on screens below the bar add this height,
// as in kBar + 184. Callback takes the screen's own coordinates and does without it, and the error
// and sampling result screens are clicked without it too.
constexpr int kBar = ScreenFrame::kBarHeight;

// Screens in the language of Language(), translated from the build's catalogues.
class ScreenBuilderTest : public ScreenFixture {
protected:
    // Virtual so that a derived fixture can run the same set-up in another language. SetUp runs
    // after construction, so the override is already in effect there.
    virtual const char* Language() const { return "en_US"; }

    void SetUp() override
    {
        // The domain has to be bound before the first text is looked up. The codeset makes gettext
        // return UTF-8 whatever the character set of the locale, as GTK expects.
        bindtextdomain("kesto-translations", KORVAN_UI_LOCALE_DIR);
        bind_textdomain_codeset("kesto-translations", "utf8");
        textdomain("kesto-translations");
        // gettext ignores LANGUAGE while the message locale is plain C. Under the name C.UTF-8 the
        // variable decides which catalogue is used.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", Language(), 1);
        ScreenFixture::SetUp();
        // The base set-up has to provide the screen first. The clock reads the member at each
        // call, so a test moves time on by assigning to now.
        screen->SetMonotonicClock([this] { return now; });
    }
    void TearDown() override
    {
        // The base goes first, while the language is still set; after it the environment is put
        // back for tests that follow in the same process.
        ScreenFixture::TearDown();
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, "C");
    }

    Slot Record(const std::string& label)
    {
        // Builds a slot that notes who was called and with which key: Record("first") touched on
        // the right button adds "first:right". All slots write to one list, so comparing it also
        // checks the order and that nothing else fired.
        return [this, label](std::string key) { calls.push_back(label + ":" + key); };
    }
    // Finds the layer's name in the final SVG and searches the rest of that tag, up to its closing
    // bracket, for display:inline. The style must therefore follow the name within the tag. A
    // layer that is absent counts as not shown.
    static bool Shown(const Handler& handler, const std::string& layer)
    {
        const std::string svg = handler->GetFinalSVGData();
        const std::size_t at = svg.find(layer);
        return at != std::string::npos && svg.substr(at, svg.find('>', at) - at).find("display:inline") != std::string::npos;
    }
    static std::string Value(const Handler& handler, const std::string& key)
    {
        const auto& values = handler->GetValues();
        const auto found = values.find(key);
        // The marker keeps a value that was never set apart from one set to empty text, which the
        // error screen's number needs.
        return found == values.end() ? "<none>" : found->second;
    }

    std::vector<std::string> calls;
    // Seconds on the monotonic clock. The value is not zero, because a count-down with start 0 is
    // treated as not yet started.
    kesto::DateTime now = 5000;
};

// ---- Dialogs: each slot sits on the button the table gives it.

TEST_F(ScreenBuilderTest, DialogSlotsSitOnTheirButtons)
{
    using Builder = std::function<Handler(Screen&, const Slot&, const Slot&)>;
    // Captions and slots are checked apart from each other. firstOnRight says whether the first
    // slot passed belongs to the right button: for AnemometerCalibrationExpired the first slot is
    // CONTINUE on the left, for AbortTimeChecker it is NO on the right.
    struct Case {
        const char* name;
        Builder show;
        const char* right;
        const char* left;
        bool firstOnRight;
    };
    const Case cases[] = {
        {"AbortLeakTest", &Screen::ShowAbortLeakTestDialog, "YES", "NO", true},
        {"ShutDown", &Screen::ShowShutDownDialog, "YES", "NO", true},
        {"UserBlocked", &Screen::ShowUserBlockedDialog, "RETRY", "CANCEL", true},
        {"InvalidUserName", &Screen::ShowInvalidUserNameDialog, "RETRY", "CANCEL", true},
        {"CancelSampling", &Screen::ShowCancelSamplingDialog, "YES", "NO", true},
        {"ReportSamplingFailure", &Screen::ShowReportSamplingFailureDialog, "YES", "NO", true},
        {"BackupData", &Screen::ShowBackupDataDialog, "YES", "NO", true},
        {"IncorrectPassword", &Screen::ShowIncorrectPasswordDialog, "RETRY", "CANCEL", true},
        {"NoncompliantPassword", &Screen::ShowNoncompliantPasswordDialog, "RETRY", "CANCEL", true},
        {"PasswordNotConfirmed", &Screen::ShowPasswordNotConfirmedDialog, "RETRY", "CANCEL", true},
        {"AnemometerCalibrationExpired", &Screen::ShowAnemometerCalibrationExpiredDialog, "ABORT", "CONTINUE", false},
        {"AbortCalibration", &Screen::ShowAbortCalibrationDialog, "YES", "NO", true},
        {"AbortTimeCalibration", &Screen::ShowAbortTimeCalibrationDialog, "YES", "NO", true},
        {"ResetEeprom", &Screen::ShowResetEepromDialog, "RESET EEP", "POWER OFF", true},
        {"AbortTimeChecker", &Screen::ShowAbortTimeCheckerDialog, "NO", "YES", true},
        {"TimerCheckResult",
         [](Screen& s, const Slot& first, const Slot& second) { return s.ShowTimerCheckResultDialog(first, second, "5:00", "0.3 %"); },
         "FAILED", "PASSED", false},
    };
    for (const auto& c : cases) {
        calls.clear();
        const Handler handler = c.show(*screen, Record("first"), Record("second"));
        EXPECT_EQ(Value(handler, "right_button"), c.right) << c.name;
        EXPECT_EQ(Value(handler, "left_button"), c.left) << c.name;
        // The loop has to run before the capture, or the picture of the round before could still
        // be in the window.
        Pump();
        // This point lies 18 pixels above the one clicked next. Finding the button's colour here
        // ties the drawn button to its touch area.
        EXPECT_EQ(PixelAt(Capture(*window), 238, kBar + 166), 0x005a9cu) << c.name;  // the drawn right button
        // The right button is always clicked first, so the expected list begins with a right entry
        // whichever slot sits there.
        Click(238, kBar + 184);
        Click(82, kBar + 184);
        const std::vector<std::string> expected =
            c.firstOnRight ? std::vector<std::string>{"first:right", "second:left"}
                           : std::vector<std::string>{"second:right", "first:left"};
        EXPECT_EQ(calls, expected) << c.name;
    }
}

TEST_F(ScreenBuilderTest, TimerCheckResultFillsItsPlaceholdersLiterally)
{
    // The time passed in looks like the placeholder of the second value. It must appear unchanged,
    // while the real deviation is filled in on its own line.
    const Handler handler = screen->ShowTimerCheckResultDialog(Record("p"), Record("f"), "${deviation}", "0.3 %");
    const std::string svg = handler->GetFinalSVGData();
    EXPECT_NE(svg.find(">TIMER ${deviation}<"), std::string::npos);
    EXPECT_NE(svg.find(">DEVIATION 0.3 %<"), std::string::npos);
}

// ---- Info screens: the OK button and its callback.

TEST_F(ScreenBuilderTest, OkButtonShowsOnlyWhereTheTableSaysSo)
{
    struct Case {
        const char* name;
        std::function<Handler(const Slot&)> show;
        bool button;
        // The stored value before placeholders are filled. That is why MountLid expects its
        // template here, while the type itself is looked for in the final SVG.
        const char* message;
    };
    Screen& s = *screen;
    // The result codes 0 and 1 choose passed and failed, and 7 stands for a code with no wording
    // of its own, which gives FINISHED. Some builders take a slot although their button stays
    // hidden.
    const Case cases[] = {
        {"DumpOk", [&](const Slot& ok) { return s.ShowDumpOkScreen(ok); }, true, "DUMP OK"},
        {"LidMounted", [&](const Slot& ok) { return s.ShowLidAndDustCoverMountedScreen(ok); }, true, "COVER MOUNTED?"},
        {"CalibrationPassed", [&](const Slot& ok) { return s.ShowCalibrationResultScreen(0, ok); }, false, "CALIBRATION PASSED"},
        {"CalibrationFailed", [&](const Slot& ok) { return s.ShowCalibrationResultScreen(1, ok); }, false, "CALIBRATION FAILED"},
        {"CalibrationFinished", [&](const Slot& ok) { return s.ShowCalibrationResultScreen(7, ok); }, false, "CALIBRATION FINISHED"},
        {"TimeCalibrationFailed", [&](const Slot& ok) { return s.ShowTimeCalibrationResultScreen(1, ok); }, false, "FAILED"},
        {"TextOk", [&](const Slot& ok) { return s.ShowTextOkInfoScreen("A", "B", "C", ok); }, false, "B"},
        {"MountLid", [&](const Slot& ok) { return s.ShowMountLidScreen("S1", "A100", ok); }, true, "AND PLACE ${anemometer_type}"},
    };
    for (const auto& c : cases) {
        calls.clear();
        const Handler handler = c.show(Record("ok"));
        EXPECT_EQ(Shown(handler, "$[Button]"), c.button) << c.name;
        EXPECT_EQ(Value(handler, "message"), c.message) << c.name;
        // The click lands where the button would be in every case, so a hidden button that still
        // reacted would add a call and fail.
        Click(160, kBar + 184);
        EXPECT_EQ(calls.size(), c.button ? 1U : 0U) << c.name;
    }
    // The lid is given the placeholder of the other value. If filled texts were expanded again,
    // the lid would turn into A100.
    const std::string svg = screen->ShowMountLidScreen("${anemometer_type}", "A100", Record("ok"))->GetFinalSVGData();
    EXPECT_NE(svg.find("${anemometer_type}"), std::string::npos);  // inserted, never expanded
    EXPECT_EQ(svg.find("TYPE A100"), std::string::npos);
    EXPECT_NE(svg.find("A100"), std::string::npos);
}

// ---- Progress screens.

TEST_F(ScreenBuilderTest, ProgressUpdatesKeepWhatTheyDoNotSet)
{
    // The last arguments are volume, lid and the cycle 1 of 2; having them opens the Volume and
    // SqS layers. The leak test further down passes none of them and keeps both hidden.
    Handler handler = screen->ShowProgressScreenWithButton("PRE", "TITLE", "1:00", Record("cancel"), 500, "S1", 1, 2);
    EXPECT_TRUE(Shown(handler, "$[Volume]"));
    EXPECT_TRUE(Shown(handler, "$[SqS]"));
    EXPECT_EQ(Value(handler, "volume"), "500");
    // A cycle of 0 means leave it as it is, so 1 stays; the 2 passed later replaces it. 30 of 60
    // seconds gives a bar of 50.
    screen->UpdateProgressScreen(60s, 30s, 0);
    EXPECT_EQ(Value(handler, "current_cycle"), "1");
    EXPECT_EQ(Value(handler, "title"), "TITLE");
    EXPECT_EQ(Value(handler, "Bar_width"), "50.000000");
    EXPECT_TRUE(Shown(handler, "$[SqS]"));
    // More time left than the total must give an empty bar, not a negative width.
    screen->UpdateProgressScreen(60s, 61s, 2);
    EXPECT_EQ(Value(handler, "current_cycle"), "2");
    EXPECT_EQ(Value(handler, "Bar_width"), "0.000000");
    // A total of zero with nothing left counts as finished: the bar is full and the negative time
    // is shown as 0:00.
    screen->UpdateProgressScreen(0s, -1s, 0);
    EXPECT_EQ(Value(handler, "Bar_width"), "100.000000");
    EXPECT_EQ(Value(handler, "remaining_time"), "0:00");
    // Half a second rounds up to 0:01, and with a total of zero the bar stands at 50.
    screen->UpdateProgressScreen(0s, 500ms, 0);
    EXPECT_EQ(Value(handler, "Bar_width"), "50.000000");
    EXPECT_EQ(Value(handler, "remaining_time"), "0:01");
    // The slot given when the screen was built must still answer after the updates, none of which
    // passes it again.
    Click(82, kBar + 184);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel:left"});

    // With start 0 the count-down has not begun, so the whole 120 seconds show as 2:00.
    handler = screen->ShowLeakTestProgressScreen(kesto::CountDown{120s, 0}, Record("abort"));
    EXPECT_FALSE(Shown(handler, "$[Volume]"));
    EXPECT_FALSE(Shown(handler, "$[SqS]"));
    EXPECT_EQ(Value(handler, "lid_type"), "DUST COVER");
    EXPECT_EQ(Value(handler, "remaining_time"), "2:00");
    EXPECT_EQ(handler->GetFinalSVGData().find("${"), std::string::npos);
}

// The picture the widget draws: the image's own surface, or null when the
// image holds it in another form (which the widget converts and keeps besides).
cairo_surface_t* ShownPicture(SvgScreen& widget)
{
    // Relies on the widget's first child being a button that holds the image. With another kind of
    // child the result is null, which the caller asserts against.
    auto* button = dynamic_cast<Gtk::Button*>(widget.get_children().at(0));
    auto* image = button != nullptr ? dynamic_cast<Gtk::Image*>(button->get_image()) : nullptr;
    if (image == nullptr || image->get_storage_type() != Gtk::IMAGE_SURFACE) {
        return nullptr;
    }
    cairo_surface_t* surface = nullptr;
    // Reading the property hands over a reference of its own, which the next line gives back. The
    // pointer returned is borrowed: it serves to compare identity and lasts only as long as the
    // image keeps the surface.
    g_object_get(image->gobj(), "surface", &surface, nullptr);
    cairo_surface_destroy(surface);  // the image holds it still
    return surface;
}

// A picture is rasterised only when the screen's text changed; showing a
// screen again takes its picture from the cache.
TEST_F(ScreenBuilderTest, UnchangedScreensAreNotRasterisedAgain)
{
    const auto& widget = screen->GetFramedScreen();
    // Counts are compared as differences, because setting up the fixture may already have
    // rasterised something.
    const std::size_t before = widget->GetRasterisedCount();
    screen->ShowProgressScreenWithButton("PRE", "TITLE", "1:00", Record("cancel"), 500, "S1", 1, 2);
    screen->UpdateProgressScreen(60s, 30s, 0);
    // One picture for showing the screen and one for the update, since the update changes the time
    // and the bar.
    EXPECT_EQ(widget->GetRasterisedCount(), before + 2);
    // Four refreshes a second, one change of the text.
    for (int i = 0; i < 4; ++i) {
        screen->UpdateProgressScreen(60s, 30s, 0);
    }
    EXPECT_EQ(widget->GetRasterisedCount(), before + 2);
    // One second more changes 0:30 to 0:31 and the bar from 50 to 40, since 29 of 60 is 48
    // percent. Both land in one new picture.
    screen->UpdateProgressScreen(60s, 31s, 0);
    EXPECT_EQ(widget->GetRasterisedCount(), before + 3);

    // Away and back: the picture comes from the cache and is shown as it is
    // kept, with no copy of the widget's own.
    cairo_surface_t* const progress = ShownPicture(*widget);
    ASSERT_NE(progress, nullptr);
    screen->ShowPasswordExpiredScreen();
    // Taken after the other screen was drawn, so that its own picture is not charged to the
    // return.
    const std::size_t afterInfo = widget->GetRasterisedCount();
    screen->UpdateProgressScreen(60s, 31s, 0);
    EXPECT_EQ(widget->GetRasterisedCount(), afterInfo);
    // The same surface address shows that the cached picture itself is displayed and not an equal
    // copy.
    EXPECT_EQ(ShownPicture(*widget), progress);
    Click(82, kBar + 184);
    EXPECT_EQ(calls, std::vector<std::string>{"cancel:left"}) << "touches follow the picture shown";

    // Two screens away the picture is no longer kept and is made again.
    screen->ShowPasswordExpiredScreen();
    screen->ShowHeadInitialisingScreen();
    // Counted once both other screens are up, so the one picture added after this belongs to the
    // progress screen alone.
    const std::size_t afterTwo = widget->GetRasterisedCount();
    screen->UpdateProgressScreen(60s, 31s, 0);
    EXPECT_EQ(widget->GetRasterisedCount(), afterTwo + 1);
}

// A screen may go right after it drew: what it left waiting on the loop for
// after the drawing must not refer to it.
TEST_F(ScreenBuilderTest, AScreenGoneRightAfterItDrewLeavesNothingBehindOnTheLoop)
{
    auto gone = std::make_unique<SvgScreen>(100, 100);
    gone->Render(R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100"><rect width="50" height="50"/></svg>)");
    EXPECT_EQ(gone->GetRasterisedCount(), 1U);
    // The widget is destroyed before the loop runs. Pump then carries out whatever was queued
    // while drawing; a callback still holding the widget would use freed memory.
    gone.reset();
    Pump();
}

// Count-downs run on the monotonic clock: setting the wall clock changes nothing.
TEST_F(ScreenBuilderTest, CountDownsFollowTheMonotonicClock)
{
    // 90 seconds from 1000: at 1045 half is gone, which gives 0:45 and a bar of 50. Long after the
    // end the time stays at 0:00. Before the start, or with start 0, the full 1:30 is shown, and a
    // length of zero counts as finished.
    const kesto::CountDown countDown{90s, 1000};
    struct Case {
        kesto::DateTime now;
        kesto::CountDown countDown;
        const char* remaining;
        const char* bar;
    };
    const Case cases[] = {{1045, countDown, "0:45", "50.000000"},
                          {1000 + 3600, countDown, "0:00", "100.000000"},
                          {900, countDown, "1:30", "0.000000"},
                          {1045, kesto::CountDown{90s, 0}, "1:30", "0.000000"},
                          {1045, kesto::CountDown{0s, 1000}, "0:00", "100.000000"}};
    for (const auto& c : cases) {
        // The clock must be set first, because the builder works out the remaining time while it
        // builds the screen.
        now = c.now;
        Handler handler = screen->ShowDeviceCleaningScreen(c.countDown);
        EXPECT_EQ(Value(handler, "remaining_time"), c.remaining) << c.now;
        // The update is given the same count-down and no elapsed time: it reads the clock itself,
        // so the bar follows from now alone.
        handler = screen->UpdateDeviceCleaningScreen(c.countDown);
        EXPECT_EQ(Value(handler, "Bar_width"), c.bar) << c.now;
        EXPECT_EQ(handler->GetFinalSVGData().find("${"), std::string::npos);
    }
}

// ---- QR code screen.

TEST_F(ScreenBuilderTest, QrLayersFollowTheResultAndWarnings)
{
    // These two types open the Lid and Agar layers. Filter must stay closed, as its type is not in
    // the set.
    const auto warnings = std::make_shared<std::set<Head::ExceptionType>>(
        std::set<Head::ExceptionType>{Head::ExceptionType(27), Head::ExceptionType(29)});
    struct Case {
        SamplingResult result;
        bool success, warning, lid, agar, filter;
    };
    // The same warnings go with each result, yet their layers open only for SUCCESS_WITH_WARNING.
    // FAILED opens none of the five layers checked here.
    const Case cases[] = {{SamplingResult::SUCCESS, true, false, false, false, false},
                          {SamplingResult::SUCCESS_WITH_WARNING, false, true, true, true, false},
                          {SamplingResult::FAILED, false, false, false, false, false}};
    const QrDrawing drawing = DrawQrCode("x");
    for (const auto& c : cases) {
        const Handler handler = screen->ShowSamplingResultQrScreen(
            Record("ok"), drawing.path, drawing.modules, 4, std::make_shared<SamplingResultController>(c.result), warnings);
        EXPECT_EQ(Shown(handler, "$[Success]"), c.success);
        EXPECT_EQ(Shown(handler, "$[Warning]"), c.warning);
        EXPECT_EQ(Shown(handler, "$[Lid]"), c.lid);
        EXPECT_EQ(Shown(handler, "$[Agar]"), c.agar);
        EXPECT_EQ(Shown(handler, "$[Filter]"), c.filter);
    }
    // The click reaches the screen of the last round, the failed one, so its button is shown to
    // work without any of those layers.
    Click(280, 210);
    EXPECT_EQ(calls, std::vector<std::string>{"ok:ok"});
}

TEST_F(ScreenBuilderTest, QrCodeScreenshotDecodesToTheText)
{
    const std::string text =
        "<Sampling><Id>20261212-1203</Id><Volume>1000</Volume><Lid>S1</Lid><Result>SUCCESS</Result></Sampling>";
    const QrDrawing drawing = DrawQrCode(text);
    // A null set of warnings is accepted along with a successful result.
    const Handler handler = screen->ShowSamplingResultQrScreen(
        Record("ok"), drawing.path, drawing.modules, 4,
        std::make_shared<SamplingResultController>(SamplingResult::SUCCESS), nullptr);
    // The transform takes a factor for each axis. Both must be equal, or the modules would not be
    // square and the code would be hard to read.
    EXPECT_EQ(Value(handler, "scale"), FormatFixed(PlaceQrCode(drawing.modules, 4).scale) + "," +
                                           FormatFixed(PlaceQrCode(drawing.modules, 4).scale));
    // Saved before the tool is looked for, so the picture is there for viewing even when the test
    // is skipped.
    const std::string shot = SaveScreenshot(*window, "QRCodeScreen-decoded");
    if (std::system("command -v zbarimg >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "zbarimg is not installed";
    }
    const std::string out = shot + ".txt";
    // The raw option leaves out the code type that zbarimg otherwise puts before the text. The
    // output goes through a file because system returns only the exit status.
    ASSERT_EQ(std::system(("zbarimg --quiet --raw " + shot + " > " + out).c_str()), 0);
    std::ifstream file(out);
    std::string decoded((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // zbarimg ends its output with a line break that is not part of the encoded text.
    while (!decoded.empty() && decoded.back() == '\n') {
        decoded.pop_back();
    }
    EXPECT_EQ(decoded, text);
}

// ---- Error screen.

TEST_F(ScreenBuilderTest, ErrorScreenHasNoNumberAndItsButton)
{
    const Handler handler = screen->ShowErrorScreen("HEAD ERROR", "-82047", Record("ok"));
    EXPECT_EQ(Value(handler, "number"), "");
    EXPECT_TRUE(Shown(handler, "$[Button]"));
    EXPECT_FALSE(Shown(handler, "$[LongMessage]"));
    Click(160, 210);
    // Key names differ between screens: OK here, ok on the sampling result screen, right and left
    // on dialogs. Slots that look at the key depend on this.
    EXPECT_EQ(calls, std::vector<std::string>{"ok:OK"});
    EXPECT_EQ(Value(screen->ShowDumpFailedScreen(Record("ok")), "message"), "DUMP FAILED");
}

// ---- Sampling settings screen.

class SamplingSettingsTest : public ScreenBuilderTest {
protected:
    void SetUp() override
    {
        ScreenBuilderTest::SetUp();
        settingsScreen = screen->GetSamplingSettingsScreen();
        // A settings node with the four values of an SQS run: 3 cycles of 500 with a duration of
        // 30 minutes, which reaches the start callback as 1800 seconds. Tests change single values
        // before they show the screen.
        sqs = std::make_unique<kesto::SettingsNode>(mainloop);
        sqs->AddValue("Enable", true);
        sqs->AddValue("Cycles", 3U);
        sqs->AddValue("Volume", 500.0F);
        sqs->AddValue("Duration", 30);
    }
    // Shows the screen with a callback that stores each start as delay, volume, wait and cycles,
    // in this order. All become whole numbers so that one nested list can be compared; the cast
    // cuts 200.9 to 200. The chosen point is kept apart because its identity matters.
    Handler Show(std::vector<std::shared_ptr<gas::CalibrationPoint>> points, std::vector<kesto::Delay> delays)
    {
        return settingsScreen->Show(points, volumes, *sqs, delays,
                                    [this](std::chrono::seconds delay, float volume,
                                           std::shared_ptr<gas::CalibrationPoint> point, std::chrono::seconds wait,
                                           int cycles) {
                                        starts.push_back({delay.count(), static_cast<long long>(volume), wait.count(), cycles});
                                        started = point;
                                    });
    }
    // Touches a row or the start button through the handler, in the screen's own coordinates and
    // past the window. An unknown key throws instead of touching the wrong place.
    void Tap(const Handler& handler, const std::string& key)
    {
        const std::map<std::string, kesto::Point> centres = {
            {"lid", {56, 54}}, {"volume", {160, 54}}, {"delay", {264, 54}}, {"start", {238, 184}}};
        handler->Callback(centres.at(key));
    }

    std::shared_ptr<SamplingSettingsScreen> settingsScreen;
    std::unique_ptr<kesto::SettingsNode> sqs;
    // The third volume is switched off and must never be offered. 200.9 shows as 200, so the
    // caption is cut like the recorded start and not rounded.
    std::vector<kesto::Volume> volumes{{true, 100.0F}, {true, 200.9F}, {false, 300.0F}};
    std::vector<std::vector<long long>> starts;
    std::shared_ptr<gas::CalibrationPoint> started;
    std::vector<std::shared_ptr<gas::CalibrationPoint>> points{std::make_shared<gas::CalibrationPoint>("S1", 100.0F),
                                                               std::make_shared<gas::CalibrationPoint>("S2", 50.0F)};
};

TEST_F(SamplingSettingsTest, RowsStepThroughTheirValuesAndStartPassesTheChoice)
{
    const Handler handler = Show(points, {{true, 0}, {true, 60}});
    settingsScreen->SetCalibrationValidity(kesto::TimePeriod(1'700'000'000, 1'700'000'000 + 200 * 86400));
    EXPECT_TRUE(Shown(handler, "$[Start]"));
    EXPECT_TRUE(Shown(handler, "$[VolumeEnable]"));
    EXPECT_TRUE(Shown(handler, "$[DelayEnable]"));
    EXPECT_TRUE(Shown(handler, "$[LidEnable]"));
    std::vector<std::string> shown;
    for (int i = 0; i < 4; ++i) {
        // Read before the tap, so the first entry is the choice on opening. The fourth tap comes
        // after the last reading and leaves the row at 200; the next one reaches SQS.
        shown.push_back(Value(handler, "volume"));
        Tap(handler, "volume");
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"100", "200", "SQS", "100"}));
    Tap(handler, "volume");  // SQS
    Tap(handler, "delay");
    Tap(handler, "lid");
    EXPECT_EQ(Value(handler, "lid"), "S2");
    EXPECT_EQ(Value(handler, "flow"), "50");
    EXPECT_EQ(Value(handler, "delay"), "60");
    // Starts with SQS, the second delay and the second point chosen. The two taps after it step
    // from SQS over 100 to 200.
    Tap(handler, "start");
    Tap(handler, "volume");
    Tap(handler, "volume");  // 200
    Tap(handler, "start");
    // The SQS start carries volume, wait and cycles from the settings, with 30 minutes as 1800
    // seconds. The plain volume starts with no wait and a single cycle, while the delay of 60 is
    // kept for both.
    EXPECT_EQ(starts, (std::vector<std::vector<long long>>{{60, 500, 1800, 3}, {60, 200, 0, 1}}));
    // Compares pointers: the callback must receive the very point that was passed to Show.
    EXPECT_EQ(started, points[1]);
    SaveScreenshot(*window, "SamplingSettingsScreen-steps");

    // The same number of points keeps the lid row; one more goes back to the first.
    Show(points, {{true, 0}, {true, 60}});
    EXPECT_EQ(Value(handler, "lid"), "S2");
    // A third point changes the length of the list, after which the old choice is given up for the
    // first entry.
    points.push_back(std::make_shared<gas::CalibrationPoint>("S3", 20.0F));
    Show(points, {{true, 0}, {true, 60}});
    EXPECT_EQ(Value(handler, "lid"), "S1");
}

TEST_F(SamplingSettingsTest, SingleChoicesAndEmptyListsLockTheirRows)
{
    sqs->SetValue("Cycles", 0U);
    sqs->SetValue("Duration", 0);
    volumes = {{true, 100.0F}};
    // One point and one delay leave nothing to step through, so their rows are locked. The volume
    // row stays open, as the single volume and the SQS entry make two choices.
    const Handler handler = Show({points[0]}, {{true, 30}});
    EXPECT_FALSE(Shown(handler, "$[LidEnable]"));
    EXPECT_FALSE(Shown(handler, "$[DelayEnable]"));
    EXPECT_TRUE(Shown(handler, "$[VolumeEnable]"));
    Tap(handler, "volume");
    EXPECT_EQ(Value(handler, "volume"), "500");  // SQS without cycles or wait is a plain volume
    Tap(handler, "start");
    // Zero cycles and zero duration still give one cycle without a wait, the same as for an
    // ordinary volume.
    EXPECT_EQ(starts, (std::vector<std::vector<long long>>{{30, 500, 0, 1}}));

    // With empty lists the rows read N/A, and taps on them must neither fail nor start anything.
    // The count of starts stays at the one made before.
    Show({}, {});
    EXPECT_EQ(Value(handler, "lid"), "N/A");
    EXPECT_EQ(Value(handler, "delay"), "N/A");
    EXPECT_FALSE(Shown(handler, "$[Start]"));
    Tap(handler, "lid");
    Tap(handler, "start");
    EXPECT_EQ(starts.size(), 1U);
}

TEST_F(SamplingSettingsTest, BatteryAndApprovalWithholdTheStart)
{
    const Handler handler = Show(points, {{true, 0}});
    struct Case {
        // Three settings go in and three layers are expected, in the order in which the cases list
        // them.
        bool battery, approval, canApprove, start, approve, batteryShown;
    };
    // A low battery outranks approval and hides both buttons. Required approval opens its layer
    // whether or not the user may approve; Start stays only when the user may.
    const Case cases[] = {{true, true, true, false, false, true},
                          {false, true, true, true, true, false},
                          {false, true, false, false, true, false},
                          {false, false, false, true, false, false}};
    for (const auto& c : cases) {
        settingsScreen->SetInsufficientBattery(c.battery);
        settingsScreen->SetApprovalRequired(c.approval);
        settingsScreen->SetCanApproveSettings(c.canApprove);
        // Called after all three setters, so the layers are judged for the whole combination and
        // not for a mixture with the case before.
        settingsScreen->Refresh();
        EXPECT_EQ(Shown(handler, "$[Start]"), c.start);
        EXPECT_EQ(Shown(handler, "$[ApproveSettingsChange]"), c.approve);
        EXPECT_EQ(Shown(handler, "$[InsufficientBattery]"), c.batteryShown);
    }
    settingsScreen->SetInsufficientBattery(true);
    settingsScreen->Refresh();
    SaveScreenshot(*window, "SamplingSettingsScreen-battery");
    settingsScreen->SetInsufficientBattery(false);
    settingsScreen->SetApprovalRequired(true);
    settingsScreen->SetCanApproveSettings(true);
    settingsScreen->Refresh();
    SaveScreenshot(*window, "SamplingSettingsScreen-approval");
}

TEST_F(SamplingSettingsTest, CalibrationValidityPicksItsLayer)
{
    const Handler handler = Show(points, {{true, 0}});
    const kesto::DateTime from = 1'704'880'800;  // 2024-01-10 10:00 UTC
    struct Case {
        kesto::DateTime to;
        int status;
        const char* time;
        const char* layer;
    };
    // 45 days are still counted in days, while 65 turn into 2 months with status 2 and no layer. A
    // minute over one day and a single hour both read 1 day, yet only the hour counts as expired,
    // so the text alone does not tell the status.
    const Case cases[] = {{from + 45 * 86400, 1, "45 days", "$[CalibrationValid]"},
                          {from + 65 * 86400, 2, "2 months", ""},
                          {from + 86400 + 60, 1, "1 day", "$[CalibrationValid]"},
                          {from + 3600, 4, "1 day", "$[CalibrationExpired]"}};
    const std::string layers[] = {"$[CalibrationValid]", "$[CalibrationExpired]", "$[CalibrationInvalid]",
                                  "$[CalibrationTrackedExternally]"};
    for (const auto& c : cases) {
        settingsScreen->SetCalibrationValidity(kesto::TimePeriod(from, c.to));
        EXPECT_EQ(settingsScreen->GetCalibrationStatus(), c.status);
        EXPECT_EQ(Value(handler, "time"), c.time);
        // Goes through all four layers, so one left open from the case before is noticed. The
        // empty name matches none and demands that all are closed.
        for (const auto& layer : layers) {
            EXPECT_EQ(Shown(handler, layer), layer == c.layer) << layer << " " << c.time;
        }
    }
    settingsScreen->ShowCalibrationTrackedExternally();
    EXPECT_TRUE(Shown(handler, "$[CalibrationTrackedExternally]"));
    // Must close the layer opened just before, since only one calibration state may be visible at
    // a time.
    settingsScreen->ShowCalibrationInvalid();
    EXPECT_TRUE(Shown(handler, "$[CalibrationInvalid]"));
    EXPECT_FALSE(Shown(handler, "$[CalibrationTrackedExternally]"));
}

// ---- Sampling note screen.

TEST_F(ScreenBuilderTest, NoteScreenChoosesReasonsFromTheFirstAfterEveryReset)
{
    auto note = screen->GetSamplingNoteScreen();
    std::vector<std::shared_ptr<SamplingNoteScreen::Reason>> reasons;
    for (int i = 1; i <= 5; ++i) {
        const std::string n = std::to_string(i);
        // A reason has a label for the screen and a value for the record: the label reads NO
        // REMARK, while GetNote returns "No remark". Both are looked up by a numbered key in the
        // current language.
        reasons.push_back(std::make_shared<SamplingNoteScreen::Reason>(gettext(("Sampling Note Label " + n).c_str()),
                                                                       gettext(("Sampling Note Value " + n).c_str())));
    }
    note->Show(reasons, [this](const std::string& key) { calls.push_back("chosen:" + key); });
    // Fetched from the repository by its name, to look at the picture that the note screen put up.
    const Handler handler = repository->GetScreen("NoteScreen");
    EXPECT_EQ(Value(handler, "message"), "CHOOSE A REASON");
    EXPECT_FALSE(Shown(handler, "$[RightButton]"));
    SaveScreenshot(*window, "NoteScreen-choose");
    Click(238, kBar + 184);  // the hidden confirming button does nothing
    EXPECT_TRUE(calls.empty());
    // Until a reason is chosen the note is empty, which goes with the missing confirming button.
    EXPECT_EQ(note->GetNote(), "");

    // Each touch of the middle steps to the next reason; the first one leads from the prompt to
    // reason 1.
    Click(160, kBar + 88);
    EXPECT_EQ(Value(handler, "message"), "NO REMARK");
    EXPECT_EQ(note->GetNote(), "No remark");
    EXPECT_TRUE(Shown(handler, "$[RightButton]"));
    Click(160, kBar + 88);
    EXPECT_EQ(note->GetNote(), "Door opened during sampling");
    SaveScreenshot(*window, "NoteScreen-reason");
    Click(238, kBar + 184);
    EXPECT_EQ(calls, std::vector<std::string>{"chosen:right"});

    // Without the reset the next touch would go on from reason 2, which was confirmed above.
    note->ResetSelection();
    note->Show(reasons, [this](const std::string& key) { calls.push_back("again:" + key); });
    Click(160, kBar + 88);
    EXPECT_EQ(Value(handler, "message"), "NO REMARK");  // reason 1 again, not reason 2
    // There are five reasons, so five touches lead once round and back to the one they began with.
    for (int i = 0; i < 5; ++i) {
        Click(160, kBar + 88);
    }
    EXPECT_EQ(Value(handler, "message"), "NO REMARK");  // wrapped round
}

// ---- Keyboard screens: every key is drawn where it is touched.

TEST_F(ScreenBuilderTest, KeyboardKeysAreTouchedWhereTheyAreDrawn)
{
    for (const std::string name : {"KeyboardLowerScreen", "KeyboardUpperScreen", "KeyboardNumberScreen",
                                   "KeyboardSpecialScreen"}) {
        // Reads the key map itself, so the test compares the touch areas with the drawing and
        // needs no list of keys of its own.
        std::ifstream file(std::string(KORVAN_UI_RESOURCE_DIR) + "/images/" + name + ".json");
        Json::Value keymap;
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), file, &keymap, nullptr)) << name;
        const Handler handler = repository->GetScreen(name);
        std::vector<std::string> typed;
        handler->SetKeyInputCallback([&typed](const std::string& key) { typed.push_back(key); });
        handler->SetValues({{"TextInput", "user.name"}});
        // The layers are set before the SVG is read. Capslock belongs to the upper-case keyboard
        // alone.
        handler->ShowWithVisibility({{"$[TextInput]", true}, {"$[Capslock]", name == "KeyboardUpperScreen"}});
        const std::string svg = handler->GetFinalSVGData();
        std::vector<std::string> keys;
        for (const auto& button : keymap["Buttons"]) {
            const int left = button["left_top"][0].asInt(), top = button["left_top"][1].asInt();
            const int right = button["right_bottom"][0].asInt(), bottom = button["right_bottom"][1].asInt();
            // Key areas must lie within the 320 by 240 pixels of the display.
            EXPECT_TRUE(left >= 0 && top >= 0 && right <= 320 && bottom <= 240) << name;
            // Builds the attributes as the drawing writes them, in the order x, y, width, height.
            // The search is for exact text, so a key drawn one pixel off fails, and so does a
            // drawing that lists its attributes in another order.
            const std::string rect = "x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(top) + "\" width=\"" +
                                     std::to_string(right - left) + "\" height=\"" + std::to_string(bottom - top) + "\"";
            EXPECT_NE(svg.find(rect), std::string::npos) << name << " key " << button["key"].asString();
            keys.push_back(button["key"].asString());
            // Touches the middle of the key. If another area covered this point, the wrong name
            // would be typed and the two lists would differ.
            handler->Callback({(left + right) / 2, (top + bottom) / 2});
        }
        EXPECT_EQ(typed, keys) << name;  // no key hides another
        SaveScreenshot(*window, name);
    }
}

// ---- Every builder on the display, in American English and in German.

struct Shot {
    // Goes into failure messages and the screenshot's name, so each entry needs a name of its own.
    std::string name;
    std::function<Handler(Screen&, const Slot&)> show;
};

std::vector<Shot> AllBuilders()
{
    // The drawing and the shared pointers are captured by value in the list, because its functions
    // run after this one has returned.
    const QrDrawing qr = DrawQrCode("<Sampling><Id>1</Id></Sampling>");
    const auto warned = std::make_shared<SamplingResultController>(SamplingResult::SUCCESS_WITH_WARNING);
    // Three warning types here, one more than in the layer test, so that the result screen is
    // shown at its fullest.
    const auto warnings = std::make_shared<std::set<Head::ExceptionType>>(
        std::set<Head::ExceptionType>{Head::ExceptionType(27), Head::ExceptionType(28), Head::ExceptionType(29)});
    using S = Screen;
    const Slot n;
    return {
        {"GoingToStandBy", [](S& s, const Slot&) { return s.ShowGoingToStandByScreen(); }},
        {"GoingToShutDown", [](S& s, const Slot&) { return s.ShowGoingToShutDownScreen(); }},
        {"InsufficientBatteryShutdown", [](S& s, const Slot&) { return s.ShowInsufficientBatteryShutdownScreen(); }},
        {"PasswordExpired", [](S& s, const Slot&) { return s.ShowPasswordExpiredScreen(); }},
        {"PasswordChanged", [](S& s, const Slot&) { return s.ShowPasswordChangedScreen(); }},
        {"BackupInProgress", [](S& s, const Slot&) { return s.ShowBackupInProgressScreen(); }},
        {"UserAlreadyLoggedIn", [](S& s, const Slot&) { return s.ShowUserAlreadyLoggedInScreen(); }},
        {"WaitingForAnemometer", [](S& s, const Slot&) { return s.ShowWaitingForAnemometerScreen(); }},
        {"HeadInitialising", [](S& s, const Slot&) { return s.ShowHeadInitialisingScreen(); }},
        {"LidAndDustCoverMounted", [](S& s, const Slot& k) { return s.ShowLidAndDustCoverMountedScreen(k); }},
        {"StartManualTimerCheck", [](S& s, const Slot& k) { return s.ShowStartManualTimerCheckScreen(k); }},
        {"DumpOk", [](S& s, const Slot& k) { return s.ShowDumpOkScreen(k); }},
        {"CalibrationResult", [](S& s, const Slot& k) { return s.ShowCalibrationResultScreen(1, k); }},
        {"TimeCalibrationResult", [](S& s, const Slot& k) { return s.ShowTimeCalibrationResultScreen(0, k); }},
        {"TextOkInfo", [](S& s, const Slot& k) { return s.ShowTextOkInfoScreen("LEAK TEST", "PASSED", "LEAK RATE 0.2 L/MIN", k); }},
        {"StepInfo", [](S& s, const Slot&) {
             // The text passed in carries placeholders of its own, which the two numbers at the
             // end fill: STEP 2 OF 5.
             return s.ShowStepInfoScreen("STEP ${current_step} OF ${total_steps}", "ADJUSTING FLOW", " ", 2, 5); }},
        {"MountLid", [](S& s, const Slot& k) { return s.ShowMountLidScreen("S1", "ANEMOMETER A-100", k); }},
        {"AbortLeakTestDialog", [](S& s, const Slot& k) { return s.ShowAbortLeakTestDialog(k, k); }},
        {"ShutDownDialog", [](S& s, const Slot& k) { return s.ShowShutDownDialog(k, k); }},
        {"UserBlockedDialog", [](S& s, const Slot& k) { return s.ShowUserBlockedDialog(k, k); }},
        {"InvalidUserNameDialog", [](S& s, const Slot& k) { return s.ShowInvalidUserNameDialog(k, k); }},
        {"CancelSamplingDialog", [](S& s, const Slot& k) { return s.ShowCancelSamplingDialog(k, k); }},
        {"ReportSamplingFailureDialog", [](S& s, const Slot& k) { return s.ShowReportSamplingFailureDialog(k, k); }},
        {"BackupDataDialog", [](S& s, const Slot& k) { return s.ShowBackupDataDialog(k, k); }},
        {"IncorrectPasswordDialog", [](S& s, const Slot& k) { return s.ShowIncorrectPasswordDialog(k, k); }},
        {"NoncompliantPasswordDialog", [](S& s, const Slot& k) { return s.ShowNoncompliantPasswordDialog(k, k); }},
        {"PasswordNotConfirmedDialog", [](S& s, const Slot& k) { return s.ShowPasswordNotConfirmedDialog(k, k); }},
        {"AnemometerCalibrationExpiredDialog", [](S& s, const Slot& k) { return s.ShowAnemometerCalibrationExpiredDialog(k, k); }},
        {"AbortCalibrationDialog", [](S& s, const Slot& k) { return s.ShowAbortCalibrationDialog(k, k); }},
        {"AbortTimeCalibrationDialog", [](S& s, const Slot& k) { return s.ShowAbortTimeCalibrationDialog(k, k); }},
        {"ResetEepromDialog", [](S& s, const Slot& k) { return s.ShowResetEepromDialog(k, k); }},
        {"AbortTimeCheckerDialog", [](S& s, const Slot& k) { return s.ShowAbortTimeCheckerDialog(k, k); }},
        {"TimerCheckResultDialog", [](S& s, const Slot& k) { return s.ShowTimerCheckResultDialog(k, k, "5:00", "+0.3 %"); }},
        {"ProgressWithoutButtons", [](S& s, const Slot&) { return s.ShowProgressScreenWithoutButtons("", "SAMPLING", "4:30"); }},
        {"ProgressWithButton", [](S& s, const Slot& k) {
             // The handler comes from showing the screen and is returned after the update, so the
             // checks see the updated state: 600 of 1000 seconds left give 10:00 and a bar of 40.
             auto h = s.ShowProgressScreenWithButton(" ", "SQS SAMPLING", "12:05", k, 1000, "S1", 2, 3);
             s.UpdateProgressScreen(1000s, 600s, 2);
             return h; }},
        {"DeviceCleaning", [](S& s, const Slot&) {
             // The fixture's clock stands at 5000, so 120 of the 300 seconds are gone: 3:00 remain
             // and the bar is at 40.
             s.ShowDeviceCleaningScreen(kesto::CountDown{300s, 4880});
             return s.UpdateDeviceCleaningScreen(kesto::CountDown{300s, 4880}); }},
        {"LeakTestProgress", [](S& s, const Slot& k) { return s.ShowLeakTestProgressScreen(kesto::CountDown{300s, 0}, k); }},
        {"TimeCalibrationProgress", [](S& s, const Slot& k) { return s.ShowTimeCalibrationProgressScreen(3600s, k); }},
        {"CountDownToStart", [](S& s, const Slot& k) { return s.ShowCountDownToStartScreen(10s, k); }},
        {"CountDown", [](S& s, const Slot& k) { return s.ShowCountDownScreen(300s, k); }},
        {"Flush", [](S& s, const Slot& k) { return s.ShowFlushScreen(754s, k); }},
        {"SamplingResultQrSuccess", [qr](S& s, const Slot& k) {
             return s.ShowSamplingResultQrScreen(k, qr.path, qr.modules, 4,
                                                 std::make_shared<SamplingResultController>(SamplingResult::SUCCESS), nullptr); }},
        {"SamplingResultQrWarning", [qr, warned, warnings](S& s, const Slot& k) {
             return s.ShowSamplingResultQrScreen(k, qr.path, qr.modules, 4, warned, warnings); }},
        {"Error", [](S& s, const Slot& k) { return s.ShowErrorScreen("HEAD COMMUNICATION FAILED", "Error occurred in head (-82047)", k); }},
        {"ErrorLong", [](S& s, const Slot& k) {
             // Both texts are too long for the short layout and go to the layer with five lines.
             return s.ShowErrorScreen("UNABLE TO PUT POWER MANAGER IN CALIBRATION STATE", "Unable to put power manager in calibration state (-11391)", k); }},
        {"DumpFailed", [](S& s, const Slot& k) { return s.ShowDumpFailedScreen(k); }},
        // Texts no line can hold: one unbreakable word, and a flood of words.
        {"InfoLongWord", [](S& s, const Slot&) { return s.ShowInfoScreen("", "ABCDEFGHIJKLMNOPQRSTUVW", ""); }},
        {"InfoLongWordAround", [](S& s, const Slot&) {
             return s.ShowInfoScreen("PRE", "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ", "POST"); }},
        {"InfoFlood", [](S& s, const Slot&) {
             std::string flood;
             // Sixty words make about 400 characters for each of the three lines, far more than
             // any layout holds, so the text has to be cut and must still fit its lines.
             for (int i = 0; i < 60; ++i) {
                 flood += "WORD" + std::to_string(i) + " ";
             }
             return s.ShowInfoScreen(flood, flood, flood); }},
        {"DialogLongWord", [](S& s, const Slot& k) {
             return s.ShowDialogScreen("ABCDEFGHIJKLMNOPQRSTUVW", "OK", "Cancel", k, k, "", ""); }},
        {"ErrorLongWord", [](S& s, const Slot& k) {
             return s.ShowErrorScreen("ABCDEFGHIJKLMNOPQRSTUVWABCDEFGHIJKLMNOPQRSTUVW", "ABCDEFGHIJKLMNOPQRSTUVWABCDEFGHIJKLMNOPQRSTUVW", k); }},
    };
}

// The message lines a builder filled and the display shows, with the font of each.
std::vector<std::pair<std::string, TextLine>> MessageLines(const Handler& handler)
{
    const std::string svg = handler->GetFinalSVGData();
    // A picture of the full 240 pixels is taken for the error screen, which uses smaller fonts
    // than the screens below the bar.
    const bool error = svg.find("height=\"240\"") != std::string::npos;
    const std::size_t at = svg.find("$[LongMessage]");
    // The same search as in Shown, which is a protected member of the fixture and out of reach for
    // a free function.
    const bool longShown = at != std::string::npos &&
                           svg.substr(at, svg.find('>', at) - at).find("display:inline") != std::string::npos;
    const auto& values = handler->GetValues();
    std::vector<std::pair<std::string, TextLine>> lines;
    // Stored values may be templates, so they are filled before they are measured. Builders set
    // different keys, and a missing one is passed over.
    auto add = [&](const std::string& key, TextLine line) {
        if (values.count(key) != 0) {
            lines.emplace_back(ExpandPlaceholders(values.at(key), values), line);
        }
    };
    // Only the layout on display is measured. The lines of the hidden one may be too long without
    // doing harm.
    if (longShown) {
        for (int i = 1; i <= 5; ++i) {
            // On the error screen three bold lines of 15 are followed by two plain ones of 13;
            // elsewhere all five are bold 16. Sizes and widths must agree with the screen
            // templates, or the measurement says nothing about the display.
            add("line" + std::to_string(i), error ? TextLine{i <= 3 ? 15 : 13, i <= 3, 304} : TextLine{16, true, 304});
        }
    } else {
        for (const char* key : {"premessage", "message", "aftermessage"}) {
            add(key, error ? TextLine{17, true, 304} : TextLine{18, true, 304});
        }
        add("submessage", TextLine{13, false, 304});
    }
    for (const char* key : {"right_button", "left_button"}) {
        add(key, TextLine{16, true, 140});
    }
    return lines;
}

// Runs the whole list in one window and checks each picture for open placeholders, leftover
// translation marks and lines wider than their space. The language argument serves only for
// messages and file names; the fixture decides which one is shown, so the two have to agree.
void ShowEveryBuilder(ScreenBuilderTest& test, Screen& screen, Gtk::Window& window, const std::string& language)
{
    (void)test;
    for (const auto& shot : AllBuilders()) {
        // A slot that does nothing is enough, as no button is touched here.
        const Handler handler = shot.show(screen, [](std::string) {});
        const std::string svg = handler->GetFinalSVGData();
        EXPECT_EQ(svg.find("${"), std::string::npos) << shot.name << ": an unfilled placeholder";
        // A text still wrapped in the translation mark was never passed to the catalogue.
        EXPECT_EQ(svg.find(">_("), std::string::npos) << shot.name << ": an untranslated text";
        for (const auto& [text, line] : MessageLines(handler)) {
            EXPECT_LE(MeasureText(text, line), line.width) << shot.name << " " << language << ": " << text;
        }
        SaveScreenshot(window, "Builder-" + shot.name + "-" + language);
    }
}

TEST_F(ScreenBuilderTest, EveryBuilderShowsLegibly)
{
    ShowEveryBuilder(*this, *screen, *window, "en_US");
}

class GermanScreenBuilderTest : public ScreenBuilderTest {
protected:
    // The inherited set-up calls this before it builds the screens, so the tests of this class
    // start with German texts.
    const char* Language() const override { return "de_DE"; }
};

TEST_F(GermanScreenBuilderTest, EveryBuilderShowsLegibly)
{
    ShowEveryBuilder(*this, *screen, *window, "de_DE");
    auto settings = screen->GetSamplingSettingsScreen();
    // This fixture does not derive from SamplingSettingsTest, so it fills a settings node of its
    // own with the same four values.
    kesto::SettingsNode sqs(mainloop);
    sqs.AddValue("Enable", true);
    sqs.AddValue("Cycles", 3U);
    sqs.AddValue("Volume", 500.0F);
    sqs.AddValue("Duration", 30);
    settings->SetApprovalRequired(true);
    settings->SetCanApproveSettings(true);
    // The callback accepts any arguments and ignores them, since Start is never touched here. Two
    // entries for volume and delay keep those rows open, while the single point locks the lid row.
    settings->Show({std::make_shared<gas::CalibrationPoint>("S1", 100.0F)}, {{true, 1000.0F}, {true, 500.0F}}, sqs,
                   {{true, 30}, {true, 0}}, [](auto...) {});
    settings->SetCalibrationValidity(kesto::TimePeriod(1'704'880'800, 1'704'880'800 + 20 * 86400));
    SaveScreenshot(*window, "SamplingSettingsScreen-de_DE");
    settings->ShowCalibrationTrackedExternally();
    SaveScreenshot(*window, "SamplingSettingsScreen-external-de_DE");
    // Swaps approval for the battery warning and the calibration state for the invalid one, so a
    // single picture shows two more German texts.
    settings->SetApprovalRequired(false);
    settings->SetInsufficientBattery(true);
    settings->ShowCalibrationInvalid();
    SaveScreenshot(*window, "SamplingSettingsScreen-battery-de_DE");
    auto note = screen->GetSamplingNoteScreen();
    // The value is a dummy: only the translated label is to be seen in the pictures.
    note->Show({std::make_shared<SamplingNoteScreen::Reason>(gettext("Sampling Note Label 3"), "x")}, [](const std::string&) {});
    SaveScreenshot(*window, "NoteScreen-choose-de_DE");
    // Touches the middle in the screen's own coordinates, hence without the bar height, and so
    // chooses the one reason.
    repository->GetScreen("NoteScreen")->Callback({160, 88});
    SaveScreenshot(*window, "NoteScreen-reason-de_DE");
}

}  // namespace
}  // namespace korvan::local_ui::testing
