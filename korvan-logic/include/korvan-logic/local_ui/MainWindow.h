#pragma once

#include <memory>
#include <string>

#include <gtkmm/label.h>
#include <gtkmm/stack.h>
#include <gtkmm/window.h>

#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/Signal.h"

namespace korvan {
class Factory;
class IFileLocator;
}  // namespace korvan

namespace korvan::local_ui {

class Screen;

// UTF-8 text of one character; values above U+10FFFF give U+FFFD.
std::string CodepointToUtf8(std::uint32_t codepoint);

// The application's one 320x240 window. Shows a splash label until its deferred
// set-up (one idle callback) has bound the translations, built the composition
// root and put the screen into its stack; then turns keys into the power button
// (F5), typed text and the simulated memory stick (F12).
class MainWindow : public Gtk::Window, public std::enable_shared_from_this<MainWindow> {
public:
    static constexpr const char* kTextDomain = "kesto-translations";

    explicit MainWindow(std::shared_ptr<IFileLocator> locator);
    ~MainWindow() override;

    std::shared_ptr<kesto::glib::Mainloop> GetMainloop() const { return mainloop_; }
    std::shared_ptr<Screen> GetScreen() const { return screen_; }
    std::shared_ptr<Factory> GetFactory() const { return factory_; }

    bool OnKeyPress(GdkEventKey* event);
    bool OnKeyRelease(GdkEventKey* event);
    // A remote press of the instrument's button; the armed flag stays as it is.
    void EmitPowerButtonPressed();
    // Ends the run (the window closes from the main loop) so that the program
    // starts again and reads every file anew.
    void RequestRestart();
    bool RestartRequested() const { return restartRequested_; }

private:
    std::shared_ptr<kesto::glib::Mainloop> mainloop_;

public:
    kesto::Signal<> PowerButtonPressed;
    kesto::Signal<std::string> KeyTextEntered;
    kesto::Signal<bool> MemoryPluggedChanged;

private:
    // The process's event handler once set up: input events are dispatched
    // within the actor context of the screen's user.
    static void DispatchInScope(GdkEvent* event, gpointer window);
    void SetupLogging();
    void OnSetup();
    // The set-up waits for the splash's first frame (or at most kSplashWait).
    void ScheduleSetup(bool drawn);

    static constexpr unsigned kSplashWaitMs = 1000;
    sigc::connection splashDrawn_;
    sigc::connection splashWait_;
    bool setupScheduled_ = false;

    std::shared_ptr<Factory> factory_;
    std::shared_ptr<Screen> screen_;
    std::shared_ptr<IFileLocator> locator_;
    bool memoryPlugged_ = false;
    bool powerKeyArmed_ = true;
    bool inputScoped_ = false;
    bool restartRequested_ = false;
    Gtk::Label splash_;
    Gtk::Stack stack_;
};

}  // namespace korvan::local_ui
