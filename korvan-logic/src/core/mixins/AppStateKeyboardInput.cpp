/*
 * Gives a state an on-screen keyboard and one text field, plain or password. Touch keys and window
 * keys both end in OnCharEntered, which edits the field, switches between the four keyboard
 * screens or reports completion. What is drawn is derived from the field each time by BuildLayers
 * and BuildValues, so a change of the field shows only after a screen is shown or updated. Screens
 * must have been fetched by StartKeyboardInput before one can be shown.
 */
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

#include <utility>

#include <sodium.h>

#include "kesto-utils/Log.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"

namespace korvan::core {
namespace {

constexpr const char* kTextInputLayer = "$[TextInput]";
constexpr const char* kPasswordInputLayer = "$[PasswordInput]";
constexpr const char* kPlaceholderLayer = "$[Placeholder]";
constexpr const char* kPasswordShownLayer = "$[PasswordShown]";
constexpr const char* kPasswordHiddenLayer = "$[PasswordHidden]";
constexpr const char* kCapslockLayer = "$[Capslock]";

constexpr const char* kBullet = "\xE2\x80\xA2";

// Masks by byte, not by character: a two-byte character is drawn as two bullets. A plain field
// ignores the revealed flag.
std::string DisplayText(const AppStateKeyboardInput::TextField& field)
{
    if (!field.password || field.revealed) {
        return field.input;
    }
    std::string bullets;
    // One bullet takes three bytes in UTF-8, so seven input bytes need 21.
    bullets.reserve(field.input.size() * 3);
    for (std::size_t i = 0; i < field.input.size(); ++i) {
        bullets += kBullet;
    }
    return bullets;
}

}  // namespace

// Listening begins with construction, before any screen is shown. Keys arriving until then change
// the text only.
AppStateKeyboardInput::AppStateKeyboardInput()
{
    StartKeyboardInput();
}

// The listener is disconnected first, so no window key can reach the field while it is wiped. The
// wipe is done with sodium_memzero because a compiler may drop an ordinary clear of memory that is
// about to be freed.
AppStateKeyboardInput::~AppStateKeyboardInput()
{
    StopKeyboardInput();
    // The text may be a password.
    sodium_memzero(textField_.input.data(), textField_.input.size());
}

// May be called repeatedly: listenerKey_ keeps the window connection single, while the screens are
// fetched and given their callback again. A missing window is logged but does not keep the touch
// screens from working.
void AppStateKeyboardInput::StartKeyboardInput()
{
    if (!listenerKey_) {
        auto window = components_->GetMainWindow();
        if (window) {
            listenerKey_ = window->KeyTextEntered.Connect(sigc::mem_fun(*this, &AppStateKeyboardInput::OnCharEntered));
        } else {
            LOG(ERROR) << "No main window: keys of a keyboard do not reach " << GetName();
        }
    }
    auto repository = components_->GetSvgScreenRepository();
    if (!repository) {
        LOG(ERROR) << "No screen repository: no keyboard screens for " << GetName();
        return;
    }
    lowerScreen_ = repository->GetScreen(kLowerScreen);
    upperScreen_ = repository->GetScreen(kUpperScreen);
    numberScreen_ = repository->GetScreen(kNumberScreen);
    specialScreen_ = repository->GetScreen(kSpecialScreen);
    for (const auto* screen : {&lowerScreen_, &upperScreen_, &numberScreen_, &specialScreen_}) {
        if (*screen) {
            (*screen)->SetKeyInputCallback(sigc::mem_fun(*this, &AppStateKeyboardInput::OnCharEntered));
        }
    }
}

// Only the window connection is ended here. Clearing the key lets a later StartKeyboardInput
// connect again.
void AppStateKeyboardInput::StopKeyboardInput()
{
    if (!listenerKey_) {
        return;
    }
    if (auto window = components_->GetMainWindow()) {
        window->KeyTextEntered.Disconnect(*listenerKey_);
    }
    listenerKey_.reset();
}

void AppStateKeyboardInput::ShowTextInput(std::optional<std::string> text, std::optional<std::string> placeholder)
{
    ShowInput(std::move(text), std::move(placeholder), false);
}

void AppStateKeyboardInput::ShowPasswordInput(std::optional<std::string> text,
                                              std::optional<std::string> placeholder)
{
    ShowInput(std::move(text), std::move(placeholder), true);
}

// Starts on the lower-case screen. An absent or empty text keeps what was typed before: with "ab"
// in the field, an empty text leaves "ab", while "last.user" replaces it. The placeholder follows
// the same rule.
void AppStateKeyboardInput::ShowInput(std::optional<std::string> text, std::optional<std::string> placeholder,
                                      bool password)
{
    // This first drawing still shows the previous entry; the update below the new one.
    ShowKeyboardScreen(lowerScreen_);
    textField_.password = password;
    if (text && !text->empty()) {
        textField_.input = std::move(*text);
    }
    if (placeholder && !placeholder->empty()) {
        textField_.placeholder = std::move(*placeholder);
    }
    // Needed because the field has changed since the screen was shown above.
    UpdateCurrentScreen();
}

// Works from the field alone. Layers left out of the map are not decided here, which is how an
// empty field without a placeholder keeps its own drawing.
std::map<std::string, bool> AppStateKeyboardInput::BuildLayers(const TextField& field)
{
    std::map<std::string, bool> layers;
    const bool empty = field.input.empty();
    if (!field.password) {
        layers[kPasswordInputLayer] = false;
        layers[kPasswordShownLayer] = false;
        layers[kPasswordHiddenLayer] = false;
        if (empty) {
            if (!field.placeholder.empty()) {
                layers[kTextInputLayer] = false;
                layers[kPlaceholderLayer] = true;
            }
        } else {
            layers[kTextInputLayer] = true;
            layers[kPlaceholderLayer] = false;
        }
        return layers;
    }
    layers[kTextInputLayer] = false;
    // The two names run against the state of the text: the hidden layer is on while the password
    // is readable, the shown layer while bullets are drawn.
    layers[kPasswordHiddenLayer] = field.revealed;
    layers[kPasswordShownLayer] = !field.revealed;
    if (empty) {
        if (!field.placeholder.empty()) {
            layers[kPasswordInputLayer] = false;
            layers[kPlaceholderLayer] = true;
            // A prompt replaces the entry, so neither of the two reveal layers is shown, whatever
            // was set above.
            layers[kPasswordShownLayer] = false;
            layers[kPasswordHiddenLayer] = false;
        }
    } else {
        layers[kPasswordInputLayer] = true;
        layers[kPlaceholderLayer] = false;
    }
    return layers;
}

// Typed text wins over the placeholder, and the one not in use is set to an empty string so that
// no earlier value stays visible. With both empty the map is empty too.
std::map<std::string, std::string> AppStateKeyboardInput::BuildValues(const TextField& field)
{
    if (!field.input.empty()) {
        return {{"TextInput", DisplayText(field)}, {"Placeholder", ""}};
    }
    if (!field.placeholder.empty()) {
        return {{"TextInput", ""}, {"Placeholder", field.placeholder}};
    }
    return {};
}

// Values are set before showing, so the screen appears with the current field. If the screen is
// missing, currentScreen_ stays as it was, and callers cannot assume that the switch took place.
void AppStateKeyboardInput::ShowKeyboardScreen(const std::shared_ptr<local_ui::SvgScreenHandler>& screen)
{
    if (!screen) {
        LOG(ERROR) << "Keyboard screen missing in " << GetName();
        return;
    }
    screen->SetValues(BuildValues(textField_));
    screen->ShowWithVisibility(BuildLayers(textField_));
    currentScreen_ = screen;
}

// Redraws in place, without changing which screen is current.
void AppStateKeyboardInput::UpdateCurrentScreen()
{
    if (!currentScreen_) {
        LOG(ERROR) << "Trying to update a screen that is not shown!";
        return;
    }
    currentScreen_->SetValues(BuildValues(textField_));
    currentScreen_->UpdateVisibility(BuildLayers(textField_));
}

void AppStateKeyboardInput::EnableCapsLock()
{
    capsLock_ = true;
    ShowKeyboardScreen(upperScreen_);
    if (currentScreen_) {
        // BuildLayers knows nothing of the caps lock layer, so it is switched on separately and
        // the screen shown once more.
        currentScreen_->ShowLayer(kCapslockLayer);
        currentScreen_->Show();
    }
}

// Does nothing when caps lock is off. Otherwise it passes through the lower-case screen, and
// callers then show the screen they want.
void AppStateKeyboardInput::LeaveCapsLock()
{
    if (capsLock_) {
        capsLock_ = false;
        ShowKeyboardScreen(lowerScreen_);
    }
}

// Removes one whole UTF-8 character. For "a" followed by a three-byte character the size is 4: two
// continuation bytes bring end to 2, the lead byte to 1, and "a" remains. Empty input stays empty.
void AppStateKeyboardInput::DeleteLastCharacter()
{
    std::string& input = textField_.input;
    std::size_t end = input.size();
    // Trailing continuation bytes (10xxxxxx), then the byte that leads them.
    while (end > 0 && (static_cast<unsigned char>(input[end - 1]) & 0xC0) == 0x80) {
        --end;
    }
    if (end > 0) {
        --end;
    }
    input.resize(end);
}

// Control keys arrive as whole words such as "upper" or "number", and text that matches none of
// them is appended. Each branch returns, so a control word never ends up in the field.
void AppStateKeyboardInput::OnCharEntered(std::string text)
{
    // Keys belong to the subroutine's screen while the domain is paused.
    if (IsDomainPaused()) {
        return;
    }
    if (text == "\n" || text == "\r") {
        // What is typed is never written to the log, only its size: a password
        // typed into the wrong field is a password all the same.
        if (textField_.password) {
            LOG(DEBUG) << "Complete Keyboard Input: (password of " << textField_.input.size() << " bytes)";
        } else {
            LOG(DEBUG) << "Complete Keyboard Input: (" << textField_.input.size() << " bytes)";
        }
        // The handler gets a copy, so it may change the field without altering the text it is
        // reading. The copy is wiped afterwards; the field itself keeps its input.
        std::string input = textField_.input;
        OnKeyboardInputComplete(input);
        sodium_memzero(input.data(), input.size());
        return;
    }
    if (text == "\b") {
        DeleteLastCharacter();
        UpdateCurrentScreen();
        return;
    }
    // Repeated presses go from shift to caps lock to lower case. The special-character screen
    // ignores the key.
    if (text == "upper") {
        if (currentScreen_ && currentScreen_ == specialScreen_) {
            return;
        }
        if (currentScreen_ && currentScreen_ == upperScreen_) {
            if (!capsLock_) {
                EnableCapsLock();
            } else {
                capsLock_ = false;
                ShowKeyboardScreen(lowerScreen_);
            }
            return;
        }
        ShowKeyboardScreen(upperScreen_);
        if (currentScreen_) {
            // The same screen serves shift and caps lock, so the layer left from an earlier caps
            // lock must be hidden.
            currentScreen_->HideLayer(kCapslockLayer);
            currentScreen_->Show();
        }
        return;
    }
    if (text == "number") {
        LeaveCapsLock();
        ShowKeyboardScreen(numberScreen_);
        return;
    }
    if (text == "lower") {
        LeaveCapsLock();
        ShowKeyboardScreen(lowerScreen_);
        return;
    }
    if (text == "special") {
        LeaveCapsLock();
        // The key toggles: pressed on the special screen it returns to lower case, from any other
        // screen it opens the special one.
        ShowKeyboardScreen(currentScreen_ && currentScreen_ == specialScreen_ ? lowerScreen_ : specialScreen_);
        return;
    }
    if (text == "textfield") {
        // In a plain field a touch only redraws; the revealed flag has meaning for passwords
        // alone.
        if (textField_.password) {
            textField_.revealed = !textField_.revealed;
        }
        UpdateCurrentScreen();
        return;
    }
    textField_.input += text;
    // With caps lock on the upper-case screen stays, so several capitals can follow each other.
    if (currentScreen_ && currentScreen_ == upperScreen_ && !capsLock_) {
        // One-shot shift.
        ShowKeyboardScreen(lowerScreen_);
    }
    UpdateCurrentScreen();
}

}  // namespace korvan::core
