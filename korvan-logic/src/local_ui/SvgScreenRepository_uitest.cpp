/*
 * Drives the repository and its handlers through a real window and checks what comes out: pixels
 * of the captured window, the final SVG text, or the callbacks that ran. Screens come from the
 * built resources, or are written into the test's own directory by AddScreen before they are
 * requested. Touches arrive either as pointer clicks in window coordinates, where a framed screen
 * starts kBar pixels down, or as direct Callback calls in the screen's own coordinates. Callbacks
 * append to one shared list, so their order can be compared too.
 */
#include "korvan-logic/local_ui/SvgScreenRepository.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <X11/keysym.h>

#include "ScreenFixture.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "korvan-logic/local_ui/MainWindow.h"

namespace korvan::local_ui::testing {
namespace {

constexpr unsigned kBlue = 0x005a9c;
constexpr unsigned kWhite = 0xffffff;
constexpr unsigned kBlack = 0x000000;
constexpr unsigned kRed = 0xc62828;
// Offset from a framed screen's own y to the window's y: a button touched at 184 in its screen is
// clicked at 184 + 26 = 210. Full screens start at the window's top and need no offset.
constexpr int kBar = 26;

class SvgScreenRepositoryTest : public ScreenFixture {
protected:
    // A screen of this test's own, found through an extra resource directory.
    void AddScreen(const std::string& name, const std::string& svg, const std::string& keymap)
    {
        // Paths are resolved at the first GetScreen for a name and the handler is cached from then
        // on, so a test has to call this before that request.
        std::filesystem::create_directories(dir.Path() / "res/images");
        dir.WriteFile("res/images/" + name + ".svg", svg);
        dir.WriteFile("res/images/" + name + ".json", keymap);
        locator->AddResourcePath((dir.Path() / "res").string());
    }
    // The label tells apart callbacks of different screens or buttons that share a key:
    // Record("left") called with key "left" adds "left:left". The slot refers to the fixture, so
    // it must not run after the test ends.
    SvgScreenHandler::KeySlot Record(const std::string& label)
    {
        return [this, label](std::string key) { calls.push_back(label + ":" + key); };
    }
    std::vector<std::string> calls;
};

TEST_F(SvgScreenRepositoryTest, FramedScreensSitUnderTheBarAndFullScreensCoverIt)
{
    auto info = repository->GetScreen("InfoScreen");
    // Compares the two pointers, not the contents: the second request must return the cached
    // handler.
    EXPECT_EQ(repository->GetScreen("InfoScreen"), info);
    screen->SetBatteryStatus(3, false, 0.7f);
    screen->UpdateClock(1'700'000'000);
    info->SetValues({{"premessage", "SHUTTING DOWN DUE TO"}, {"message", "INSUFFICIENT BATTERY"}, {"aftermessage", ""}});
    info->ShowWithVisibility({{"$[Button]", true}});
    auto picture = Capture(*window);
    SaveScreenshot(*window, "InfoScreen");
    // Row 4 lies in the bar and row 30 (26 + 4) in the framed screen, so the two colours show
    // where one ends and the other begins.
    EXPECT_EQ(PixelAt(picture, 300, 4), kBlack);
    EXPECT_EQ(PixelAt(picture, 300, kBar + 4), kWhite);
    EXPECT_EQ(PixelAt(picture, 100, kBar + 170), kBlue) << "button drawn where its touch area is";
    EXPECT_TRUE(screen->GetFramedScreen()->get_visible());
    EXPECT_FALSE(screen->GetFullScreen()->get_visible());

    auto error = repository->GetScreen("ErrorScreen");
    error->SetValues({{"number", "-35565"}, {"message", "Invalid file"}, {"submessage", "Unable to restore"}});
    error->Show();
    picture = Capture(*window);
    SaveScreenshot(*window, "ErrorScreen");
    EXPECT_EQ(PixelAt(picture, 300, 4), kRed) << "the full screen covers the bar";
    // Row 196 is the row probed above as kBar + 170, but here it is the screen's own row, because
    // a full screen has no offset.
    EXPECT_EQ(PixelAt(picture, 100, 196), kBlue);
    EXPECT_FALSE(screen->GetFramedScreen()->get_visible());

    auto dialog = repository->GetScreen("DialogScreen");
    dialog->SetValues({{"premessage", "DO YOU REALLY WANT TO"}, {"message", "ABORT THE LEAK TEST?"},
                       {"aftermessage", ""}, {"left_button", "NO"}, {"right_button", "YES"}});
    dialog->Show();
    SaveScreenshot(*window, "DialogScreen");
    repository->GetScreen("EmptyScreen")->Show();
    SaveScreenshot(*window, "EmptyScreen");
}

TEST_F(SvgScreenRepositoryTest, ClicksReachTheButtonUnderThemAndHiddenLayersVanish)
{
    auto dialog = repository->GetScreen("DialogScreen");
    dialog->SetValues({{"message", "CANCEL SAMPLING?"}, {"left_button", "NO"}, {"right_button", "YES"}});
    dialog->ShowWithVisibilityAndCallbacks({{"$[LeftButton]", true}, {"$[RightButton]", true}},
                                           {{"left", Record("left")}, {"right", Record("right")}});
    // The window has to be settled before the clicks. Click takes root coordinates while these are
    // window coordinates, so the test also relies on the window sitting at the root's origin.
    Pump();
    Click(238, kBar + 184);
    Click(82, kBar + 184);
    Click(160, kBar + 80);    // on the text: no button
    Click(160, kBar + 184);   // between the two buttons
    kesto::testing::RunUntilIdle();
    // The right button was clicked first, so this order shows that each click reached its own
    // button and that the two misses added nothing.
    EXPECT_EQ(calls, (std::vector<std::string>{"right:right", "left:left"}));

    EXPECT_EQ(PixelAt(Capture(*window), 300, kBar + 170), kBlue);
    dialog->UpdateVisibility({{"$[RightButton]", false}});
    auto picture = Capture(*window);
    SaveScreenshot(*window, "DialogScreen-right-hidden");
    EXPECT_EQ(PixelAt(picture, 300, kBar + 170), kWhite);
    EXPECT_EQ(PixelAt(picture, 20, kBar + 170), kWhite) << "inside the left button's outline";
    calls.clear();
    // The same point gave "right:right" earlier. Hiding the layer must take away its touch area
    // along with its picture.
    Click(238, kBar + 184);
    kesto::testing::RunUntilIdle();
    EXPECT_TRUE(calls.empty());
}

TEST_F(SvgScreenRepositoryTest, AfterADialogTheUpdatedScreenTakesTheTouchesAgain)
{
    auto info = repository->GetScreen("InfoScreen");
    info->ShowWithVisibilityAndCallbacks({{"$[Button]", true}}, {{"OK", Record("info")}});
    auto dialog = repository->GetScreen("DialogScreen");
    dialog->ShowWithCallbacks({{"right", Record("dialog")}});
    // The dialog is closed by updating the screen below it, as a running count-down does.
    info->Update();
    Pump();
    // Because the two buttons overlap here, the result tells which screen owns the touches. It
    // must be the info screen with the callback given before the dialog opened, without
    // registering it again.
    Click(200, kBar + 184);   // inside both OK and the dialog's right button
    EXPECT_EQ(calls, (std::vector<std::string>{"info:OK"}));
}

TEST_F(SvgScreenRepositoryTest, ValuesShowAsTextNeverAsMarkup)
{
    kesto::testing::LogCapture log;
    auto info = repository->GetScreen("InfoScreen");
    // The message contains a placeholder that does have a value, "PRE". If substituted text were
    // scanned again, "PRE" would appear in the message instead of the literal placeholder.
    info->SetValues({{"message", R"(<b>Tom & "Jerry's"</b> ${premessage})"}, {"premessage", "PRE"}});
    const std::string svg = info->GetFinalSVGData();
    EXPECT_NE(svg.find("&lt;b&gt;Tom &amp; &quot;Jerry&apos;s&quot;&lt;/b&gt; ${premessage}<"), std::string::npos);
    info->Show();
    // Unescaped, the bold tags or the lone ampersand would alter or break the SVG's XML, so a
    // clean rendering confirms the escaping from the other side.
    EXPECT_FALSE(log.Contains("Unable to render screen"));

    // SetValues replaces the whole set instead of merging: "premessage" has no value any more, so
    // its placeholder stays in the text as written.
    info->SetValues({{"message", "ONLY"}});
    EXPECT_NE(info->GetFinalSVGData().find(">${premessage}<"), std::string::npos);

    // A translated template fills its placeholders from the other values.
    info->SetValues({{"premessage", "MOUNT LID TYPE ${lid_type}"}, {"lid_type", "A&B"}}, {"premessage"});
    // Only values named in the second argument are treated as templates. What is filled into them
    // is still escaped, as the ampersand of "A&B" shows.
    EXPECT_NE(info->GetFinalSVGData().find(">MOUNT LID TYPE A&amp;B<"), std::string::npos);
}

TEST_F(SvgScreenRepositoryTest, SetValuesRestoresTheFileLayersSoLayersComeAfterValues)
{
    auto info = repository->GetScreen("InfoScreen");
    // Matches the exact characters, including both blanks before the bracket, so a change to how
    // the picture or the handler writes the style attribute breaks the search.
    const std::string hidden = R"(id="$[Button]" style="display:none"  >)";
    info->HideLayer("$[Button]");
    EXPECT_NE(info->GetFinalSVGData().find(hidden), std::string::npos);
    // The button returns although nothing asked for it to be shown, so a caller that hides layers
    // must hide them again after each SetValues.
    info->SetValues({{"message", "X"}});
    EXPECT_EQ(info->GetFinalSVGData().find(hidden), std::string::npos);
    info->HideLayer("$[Button]");
    EXPECT_NE(info->GetFinalSVGData().find(hidden), std::string::npos);
}

TEST_F(SvgScreenRepositoryTest, TouchesGoToTheFirstEnabledButtonAfterTheKeyInputCallback)
{
    // The picture contains just the second layer, while the first exists only in the touch map. A
    // button therefore needs no matching picture element to be enabled or hidden.
    AddScreen("Overlap", R"(<svg xmlns="http://www.w3.org/2000/svg" width="320" height="214"><g id="$[Second]" style="display:inline"></g></svg>)",
              R"({"Buttons": [{"left_top": [0, 0], "right_bottom": [100, 100], "key": "a", "layer": "$[First]"},
                              {"left_top": [50, 50], "right_bottom": [150, 150], "key": "b", "layer": "$[Second]"}]})");
    auto handler = repository->GetScreen("Overlap");
    handler->ShowWithCallbacks({{"a", Record("button")}, {"b", Record("button")}});
    handler->SetKeyInputCallback([this](const std::string& key) { calls.push_back("input:" + key); });
    // (60, 60) and (99, 99) lie in both areas, and the button listed first wins. (100, 100) is
    // outside the first, as right and bottom edges are exclusive, so it goes to "b". At (150, 60)
    // x is on the second's excluded edge, so nothing runs, not even the key input callback.
    handler->Callback({60, 60});
    handler->Callback({99, 99});
    handler->Callback({100, 100});
    handler->Callback({150, 60});
    EXPECT_EQ(calls, (std::vector<std::string>{"input:a", "button:a", "input:a", "button:a", "input:b", "button:b"}));
    calls.clear();
    handler->HideLayer("$[First]");
    handler->HideLayer("$[Second]");
    handler->Callback({60, 60});
    EXPECT_TRUE(calls.empty());
}

TEST_F(SvgScreenRepositoryTest, HeightDecidesBetweenFramedAndFullScreen)
{
    // A height of 214 is the last that fits the framed screen, and 214 + 26 for the bar makes 240.
    // One pixel more selects the full screen.
    AddScreen("Tall214", R"(<svg width="320" height="214"></svg>)", "{}");
    AddScreen("Tall215", R"(<svg width="320" height="215"></svg>)", "{}");
    repository->GetScreen("Tall215")->Show();
    EXPECT_TRUE(screen->GetFullScreen()->get_visible());
    repository->GetScreen("Tall214")->Show();
    EXPECT_TRUE(screen->GetFramedScreen()->get_visible());
    EXPECT_FALSE(screen->GetFullScreen()->get_visible());
    // A name with no files still yields a handler that can be shown, and it must not switch to the
    // full screen.
    repository->GetScreen("NoSuchScreen")->Show();
    EXPECT_TRUE(screen->GetFramedScreen()->get_visible());
}

TEST_F(SvgScreenRepositoryTest, BrokenKeymapGivesAScreenWithoutButtons)
{
    kesto::testing::LogCapture log;
    AddScreen("BadMap", R"(<svg width="320" height="214"></svg>)", R"({"Buttons": [{"left_top": [-1, "x"]}]})");
    AddScreen("Unparsable", R"(<svg width="320" height="214"></svg>)", R"({"Buttons": [)");
    auto handler = repository->GetScreen("BadMap");
    repository->GetScreen("Unparsable")->Callback({1, 1});
    handler->Callback({0, 0});
    // The two maps fail at different stages: "Unparsable" while the text is read in CreateJson,
    // "BadMap" when the keymap is built from valid JSON in CreateScreen. Each logs this text once,
    // so neither failure may be reported twice.
    EXPECT_EQ(log.Count("Exception while loading keymap "), 2);
}

// Catalogues are the build's; the locales are made for this test in a private directory.
TEST_F(SvgScreenRepositoryTest, LanguageChangeRereadsScreensWithCallbacksKept)
{
    const std::string locales = (dir.Path() / "locales").string();
    std::filesystem::create_directories(locales);
    for (const std::string lang : {"de_DE", "en_US"}) {
        const std::string command = "localedef -i " + lang + " -f UTF-8 " + locales + "/" + lang + ".UTF-8 2>/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // glibc looks for locales in this directory, so it must be set before ApplySystemLanguage
    // selects one.
    setenv("LOCPATH", locales.c_str(), 1);
    setenv("LANGUAGE", "", 1);
    bindtextdomain(MainWindow::kTextDomain, KORVAN_UI_LOCALE_DIR);
    bind_textdomain_codeset(MainWindow::kTextDomain, "utf8");
    textdomain(MainWindow::kTextDomain);
    settings->ApplySystemLanguage();

    auto error = repository->GetScreen("ErrorScreen");
    error->ShowWithCallbacks({{"OK", Record("ok")}});
    EXPECT_NE(error->GetFinalSVGData().find(">ERROR<"), std::string::npos);

    settings->SetLanguage("de_DE");
    kesto::testing::RunUntilIdle();
    error->Show();
    SaveScreenshot(*window, "ErrorScreen-de_DE");
    // The handler was obtained before the switch and not requested again, so the German text shows
    // that unloading made it read its picture anew.
    EXPECT_NE(error->GetFinalSVGData().find(">FEHLER<"), std::string::npos);
    // Untranslated German texts take the American ones, never the message id.
    EXPECT_STREQ(gettext("INSTRUMENT TIMER ${time_duration}"), "TIMER ${time_duration}");
    // The callback was registered before the language change. Unloading must drop the picture but
    // not the callbacks.
    error->Callback({100, 200});
    EXPECT_EQ(calls, (std::vector<std::string>{"ok:OK"}));

    settings->SetLanguage("en_US");
    kesto::testing::RunUntilIdle();
    EXPECT_NE(error->GetFinalSVGData().find(">ERROR<"), std::string::npos);

    // Locale and environment belong to the whole process and would otherwise carry over into tests
    // that run after this one.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
}

}  // namespace
}  // namespace korvan::local_ui::testing
