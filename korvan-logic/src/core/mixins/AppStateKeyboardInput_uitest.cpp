/*
 * Drives the keyboard mixin through real screens and a window. Touches and physical keys test the
 * way into the state, while Type calls the state directly where only the reaction to a key
 * matters. Results are read from the text field, from the current screen's values and from the
 * layers of its final drawing. Window events need Settle before their effect can be checked, and
 * the state must be gone before the fixture is torn down.
 */
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

#include <X11/keysym.h>

#include <string>
#include <vector>

#include "MixinUiFixture.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace korvan::core::testing {
namespace {

using Texts = std::vector<std::string>;
using local_ui::testing::Click;
using local_ui::testing::Key;

// A user-name or password state as the login domain has them.
class EntryState : public AppStateKeyboardInput {
public:
    EntryState(std::shared_ptr<AppComponents> components, bool password) :
        AppState(std::move(components), nullptr, "Entry"),
        password_(password)
    {
    }
    // Starts input although the constructor has done so already; the mixin connects only once.
    // Passing no text keeps an earlier entry when the state is entered again.
    void OnEnter() override
    {
        StartKeyboardInput();
        if (password_) {
            ShowPasswordInput(std::nullopt, std::string("PASSWORD"));
        } else {
            ShowTextInput(std::nullopt, std::string("USER NAME"));
        }
    }
    void OnExit() override { StopKeyboardInput(); }
    void OnKeyboardInputComplete(const std::string& text) override { completed.push_back(text); }

    // One entry per completion, so a Return delivered twice would show as two entries.
    Texts completed;

private:
    bool password_;
};

class KeyboardTest : public MixinUiFixture {
protected:
    void TearDown() override
    {
        // Destroying the state disconnects it from the window, which therefore has to exist still.
        state.reset();
        MixinUiFixture::TearDown();
    }
    // Replaces the state of an earlier call, and settles so that the first screen is drawn before
    // a test touches it.
    EntryState& Enter(bool password = false)
    {
        state = std::make_unique<EntryState>(components, password);
        state->OnEnter();
        Settle();
        return *state;
    }
    std::shared_ptr<local_ui::SvgScreenHandler> Screen(const char* name) { return repository->GetScreen(name); }
    // Compares handlers, not names, and so relies on the repository giving out the same object for
    // the same name.
    bool Shown(const char* name) { return state->GetCurrentScreen() == Screen(name); }
    std::string Svg() { return state->GetCurrentScreen()->GetFinalSVGData(); }
    std::string Input() { return state->GetTextField().input; }
    // Bypasses the window, so the effect is there on return and no Settle is needed. Each element
    // counts as one key, even if it holds several characters.
    void Type(const Texts& keys)
    {
        for (const auto& key : keys) {
            state->OnCharEntered(key);
        }
    }

    std::unique_ptr<EntryState> state;
};

// Centres of keys in the keyboards' touch maps.
constexpr int kRow2 = 119;
constexpr int kRow3 = 167;
constexpr int kRow4 = 215;

// The touches build "a", "aB" and "aB11", and backspace then leaves "aB1". Shift must fall back to
// lower case after the B, or the touch for the digits would be made on the wrong screen.
TEST_F(KeyboardTest, TouchesTypeWithOneShotShiftBackspaceAndReturnOnce)
{
    Enter();
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kLowerScreen));
    EXPECT_TRUE(LayerShown(Svg(), "$[Placeholder]"));
    Click(32, kRow2);  // a
    Click(24, kRow3);  // shift
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kUpperScreen));
    Click(192, kRow3);  // B
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kLowerScreen)) << "shift holds for one character";
    Click(26, kRow4);  // digits
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kNumberScreen));
    Click(16, 71);  // 1
    Click(16, 71);  // 1
    Click(296, kRow3);  // backspace
    EXPECT_EQ(Input(), "aB1");
    EXPECT_TRUE(LayerShown(Svg(), "$[TextInput]"));
    EXPECT_FALSE(LayerShown(Svg(), "$[Placeholder]"));
    // Searches for the text between tags, so the value must stand in the drawing itself and not
    // just in the field.
    EXPECT_NE(Svg().find(">aB1<"), std::string::npos);
    local_ui::testing::SaveScreenshot(*window, "Keyboard-typed");

    Click(284, kRow4);  // Return
    Settle();
    // Exactly one entry: the touch must not arrive a second time by another way.
    EXPECT_EQ(state->completed, (Texts{"aB1"}));
}

TEST_F(KeyboardTest, PhysicalKeysTypeTooAndStopDropsWhatIsNotDeliveredYet)
{
    Enter();
    Key(XK_x, true);
    Key(XK_x, false);
    Settle();
    EXPECT_EQ(Input(), "x");

    // This is the third start, after those of the constructor and OnEnter. The single y shows that
    // there is still just one connection.
    state->StartKeyboardInput();
    window->KeyTextEntered.Emit("y");
    Settle();
    EXPECT_EQ(Input(), "xy") << "a second start does not deliver twice";

    // Emitted but not delivered when the state stops listening, so z is lost. The text "xy"
    // survives the new entry, and w follows it.
    window->KeyTextEntered.Emit("z");
    state->OnExit();
    Settle();
    EXPECT_EQ(Input(), "xy");
    state->OnEnter();
    window->KeyTextEntered.Emit("w");
    Settle();
    EXPECT_EQ(Input(), "xyw");
}

TEST_F(KeyboardTest, ShiftCapsLockAndLayouts)
{
    Enter();
    // The first press is shift, the second turns it into caps lock.
    Type({"upper", "upper"});
    EXPECT_TRUE(state->IsCapsLockOn());
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kUpperScreen));
    EXPECT_TRUE(LayerShown(Svg(), "$[Capslock]"));
    Type({"A", "B"});
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kUpperScreen)) << "caps lock holds";
    // A third press ends caps lock and goes back to lower case.
    Type({"upper"});
    EXPECT_FALSE(state->IsCapsLockOn());
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kLowerScreen));

    Type({"upper"});
    EXPECT_FALSE(LayerShown(Svg(), "$[Capslock]")) << "shift alone";
    // Shift is already active from the step before, so this press sets caps lock, and the change
    // to the digits has to clear it.
    Type({"upper", "number"});
    EXPECT_FALSE(state->IsCapsLockOn());
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kNumberScreen));
    Type({"upper"});
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kUpperScreen)) << "shift from the digits";
    Type({"lower", "special"});
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kSpecialScreen));
    Type({"upper"});
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kSpecialScreen)) << "no shift on special characters";
    // Pressed again on its own screen, the key returns to the letters.
    Type({"special"});
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kLowerScreen));
    // Only A and B were text; none of the control words may have been appended.
    EXPECT_EQ(Input(), "AB");
}

TEST_F(KeyboardTest, BackspaceDeletesWholeCharacters)
{
    Enter();
    // Backspace on an empty field must leave it empty.
    Type({"\b"});
    EXPECT_EQ(Input(), "");
    // Characters of one, two and three bytes. The first backspace has to take three bytes, the
    // second two.
    Type({"a", "\xC3\xA4", "\xE2\x82\xAC"});
    Type({"\b"});
    EXPECT_EQ(Input(), "a\xC3\xA4");
    Type({"\b"});
    EXPECT_EQ(Input(), "a");
}

TEST_F(KeyboardTest, APasswordShowsBulletsUntilRevealedAndIsNeverLogged)
{
    // Capturing starts before the state is entered, so messages from its construction are
    // included.
    kesto::testing::LogCapture log;
    Enter(true);
    // One, two and four bytes make seven, hence seven bullets for six characters and the 7 in the
    // logged size.
    Type({"s", "\xC3\xA4", "cret"});
    EXPECT_EQ(state->GetCurrentScreen()->GetValues().at("TextInput"),
              "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_TRUE(LayerShown(Svg(), "$[PasswordInput]"));
    EXPECT_TRUE(LayerShown(Svg(), "$[PasswordShown]"));
    EXPECT_FALSE(LayerShown(Svg(), "$[PasswordHidden]"));
    Type({"textfield"});
    // The literal is split because c is a hexadecimal digit and would otherwise be read as part of
    // the escape before it.
    EXPECT_EQ(state->GetCurrentScreen()->GetValues().at("TextInput"), "s\xC3\xA4" "cret");
    EXPECT_FALSE(LayerShown(Svg(), "$[PasswordShown]"));
    EXPECT_TRUE(LayerShown(Svg(), "$[PasswordHidden]"));
    local_ui::testing::SaveScreenshot(*window, "Keyboard-password-revealed");
    Type({"textfield"});
    EXPECT_TRUE(LayerShown(Svg(), "$[PasswordShown]"));
    Type({"\r"});
    EXPECT_EQ(state->completed, (Texts{"s\xC3\xA4" "cret"}));
    EXPECT_TRUE(log.Contains("Complete Keyboard Input: (password of 7 bytes)"));
    // Looks through each captured message, not just the one about completion.
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.message.find("cret"), std::string::npos) << entry.message;
    }
}

// A user name is typed into the same field a password would be typed into by
// mistake: its text stays out of the log as a password's does.
TEST_F(KeyboardTest, APlainEntryIsNeverLoggedEither)
{
    kesto::testing::LogCapture log;
    Enter();
    // Typed in two pieces that join to the seven bytes the log may mention.
    Type({"hun", "ter2"});
    Type({"\r"});
    EXPECT_EQ(state->completed, (Texts{"hunter2"}));
    EXPECT_TRUE(log.Contains("Complete Keyboard Input: (7 bytes)"));
    for (const auto& entry : log.Entries()) {
        EXPECT_EQ(entry.message.find("hunter"), std::string::npos) << entry.message;
    }
}

TEST_F(KeyboardTest, CompletionKeepsTheInputAndShowKeepsAnEarlierOne)
{
    Enter();
    // Both line endings complete the entry, even an empty one, and the state goes on accepting
    // keys afterwards.
    Type({"\r", "\n"});
    EXPECT_EQ(state->completed, (Texts{"", ""}));
    Type({"ab", "textfield"});
    EXPECT_EQ(Input(), "ab") << "textfield changes nothing in a plain entry";
    // An empty text counts as none given, so the earlier entry stays.
    state->ShowTextInput(std::string(), std::nullopt);
    EXPECT_EQ(Input(), "ab");
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kLowerScreen));
    // A text that is not empty replaces the earlier one instead of being appended to it.
    state->ShowTextInput(std::string("last.user"), std::string("NAME"));
    Type({"\r"});
    EXPECT_EQ(state->completed.back(), "last.user");
    EXPECT_EQ(state->GetTextField().placeholder, "NAME");
}

TEST_F(KeyboardTest, KeysBeforeAnyScreenChangeTheTextOnly)
{
    kesto::testing::LogCapture log;
    // OnEnter is left out on purpose: the constructor has fetched the screens, but none is current
    // yet.
    state = std::make_unique<EntryState>(components, false);
    state->OnCharEntered("q");
    EXPECT_EQ(Input(), "q");
    EXPECT_TRUE(log.Contains("Trying to update a screen that is not shown!"));
    // Switching the layout shows a screen for the first time, and it must carry the q typed
    // before.
    state->OnCharEntered("number");
    EXPECT_TRUE(Shown(AppStateKeyboardInput::kNumberScreen));
    EXPECT_EQ(Screen(AppStateKeyboardInput::kNumberScreen)->GetValues().at("TextInput"), "q");
}

}  // namespace
}  // namespace korvan::core::testing
