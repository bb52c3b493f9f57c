#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "korvan-logic/core/AppState.h"

namespace korvan::local_ui {
class SvgScreenHandler;
}

namespace korvan::core {

// The on-screen keyboard of the states that ask for a text (user name,
// passwords). Shows one of four keyboard screens, keeps the text being typed and
// takes every key as a text: the touched key names of the shown keyboard and
// the text of a physical keyboard or a barcode scanner. "\r" or "\n" hands the
// text to OnKeyboardInputComplete.
//
// A mixin: the concrete state derives from it and from AppState, and constructs
// the one AppState part itself. Main loop only.
class AppStateKeyboardInput : public virtual AppState {
public:
    struct TextField {
        std::string input;
        // The prompt shown while nothing is typed.
        std::string placeholder;
        bool password = false;
        // A password shown in plain.
        bool revealed = false;
    };

    static constexpr const char* kLowerScreen = "KeyboardLowerScreen";
    static constexpr const char* kUpperScreen = "KeyboardUpperScreen";
    static constexpr const char* kNumberScreen = "KeyboardNumberScreen";
    static constexpr const char* kSpecialScreen = "KeyboardSpecialScreen";

    ~AppStateKeyboardInput() override;

    // The concrete state's reaction to a finished entry.
    virtual void OnKeyboardInputComplete(const std::string& text) = 0;

    // Listens to the main window's text (once) and fetches the four screens again,
    // setting their key-input slots.
    void StartKeyboardInput();
    // Stops listening; text emitted before the stop and not yet delivered is dropped.
    void StopKeyboardInput();

    // Start an entry on the lower-case screen; an absent or empty text or
    // placeholder keeps the one there was.
    void ShowTextInput(std::optional<std::string> text, std::optional<std::string> placeholder);
    void ShowPasswordInput(std::optional<std::string> text, std::optional<std::string> placeholder);

    // One key text: a line end, "\b", a layout key, "textfield" or text to append.
    void OnCharEntered(std::string text);

    void UpdateCurrentScreen();
    void ShowKeyboardScreen(const std::shared_ptr<local_ui::SvgScreenHandler>& screen);
    void EnableCapsLock();

    const TextField& GetTextField() const { return textField_; }
    bool IsCapsLockOn() const { return capsLock_; }
    std::shared_ptr<local_ui::SvgScreenHandler> GetCurrentScreen() const { return currentScreen_; }

    // The layers and field values a keyboard screen shows for a text field.
    static std::map<std::string, bool> BuildLayers(const TextField& field);
    static std::map<std::string, std::string> BuildValues(const TextField& field);

protected:
    // The AppState part is constructed by the most derived state.
    AppStateKeyboardInput();

private:
    void ShowInput(std::optional<std::string> text, std::optional<std::string> placeholder, bool password);
    // Caps lock off and the lower-case screen shown, when caps lock is on.
    void LeaveCapsLock();
    void DeleteLastCharacter();

    std::optional<std::uint64_t> listenerKey_;
    std::shared_ptr<local_ui::SvgScreenHandler> lowerScreen_;
    std::shared_ptr<local_ui::SvgScreenHandler> upperScreen_;
    std::shared_ptr<local_ui::SvgScreenHandler> numberScreen_;
    std::shared_ptr<local_ui::SvgScreenHandler> specialScreen_;
    std::shared_ptr<local_ui::SvgScreenHandler> currentScreen_;
    TextField textField_;
    bool capsLock_ = false;
};

}  // namespace korvan::core
