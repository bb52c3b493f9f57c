/*
 * Gives UI tests a live widget tree to drive instead of mocks. SetUp builds the objects in the
 * order they need each other: main loop and file locator, then timer, settings and user manager,
 * then the screen with its repository, and last the window that shows them. Test bodies reach
 * these objects through the protected members. TearDown takes the window apart before the members
 * themselves are destroyed.
 */
#pragma once

// A screen in a 320x240 window at the display's top-left corner, with real
// settings (in memory), user manager, inactivity timer and screen repository.

#include <memory>

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include "UiTestSupport.h"
#include "kesto-utils/GlibMainloop.h"
#include "kesto-utils/JsonFile.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "korvan-logic/settings/Settings.h"
#include "korvan-logic/user/UserManager.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan::local_ui::testing {

// Drops each entry, so Settings has a writer to call although the tests keep no trail.
class NullAudittrail : public report::IAudittrailWriter {
public:
    void Write(int, const std::string&) override {}
};

class ScreenFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        mainloop = std::make_shared<kesto::glib::Mainloop>();
        locator = MakeResourceLocator(dir.Path().string());
        // Settings as shipped, written into the test's directory: a change is
        // taken once it is on the medium.
        auto file = [this](const char* name) {
            auto json = std::make_shared<kesto::JsonFile>(nullptr);
            json->SetWritableFile((dir.Path() / name).string());
            return json;
        };
        inactivityTimer = std::make_shared<kesto::InactivityTimer>(mainloop, util::SteadyClock());
        settings = std::make_shared<Settings>(
            mainloop, file("instrument-settings.json"), file("instrument-settings-validation.json"),
            file("instrument-secret-settings.json"), file("instrument-secret-settings-validation.json"),
            std::make_shared<NullAudittrail>(), inactivityTimer);
        userManager = std::make_shared<user::UserManager>(mainloop);
        screen = std::make_shared<Screen>(settings, nullptr, locator, userManager, inactivityTimer);
        repository = std::make_shared<SvgScreenRepository>(locator, screen, settings->GetSettingsRepository());
        // Screen and repository refer to each other, so this link can only be set once both exist.
        screen->SetSvgScreenRepository(repository);
        window = std::make_unique<Gtk::Window>();
        window->set_default_size(320, 240);
        window->set_resizable(false);
        window->add(*screen);
        window->move(0, 0);
        window->show();
        Pump();
    }
    void TearDown() override
    {
        // The screen is owned by its shared_ptr, not by the window, so it is taken out before the
        // window is destroyed.
        window->remove();
        window.reset();
        Pump();
    }

    // Members are destroyed in reverse order: declared first, the directory outlives the settings
    // whose files lie in it.
    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::glib::Mainloop> mainloop;
    std::shared_ptr<FileLocator> locator;
    std::shared_ptr<kesto::InactivityTimer> inactivityTimer;
    std::shared_ptr<Settings> settings;
    std::shared_ptr<user::UserManager> userManager;
    std::shared_ptr<Screen> screen;
    std::shared_ptr<SvgScreenRepository> repository;
    std::unique_ptr<Gtk::Window> window;
};

}  // namespace korvan::local_ui::testing
