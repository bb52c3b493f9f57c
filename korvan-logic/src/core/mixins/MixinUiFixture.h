#pragma once

// The main window at the display's top-left corner, set up as in the program,
// and state components made of its screen, its screen repository and a main
// loop whose timers follow virtual time.

#include <memory>

#include <gtest/gtest.h>

#include "kesto-utils/Log.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/TempDir.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/Factory.h"
#include "korvan-logic/core/AppComponents.h"
#include "korvan-logic/local_ui/MainWindow.h"
#include "korvan-logic/local_ui/Screen.h"
#include "korvan-logic/local_ui/SvgScreenRepository.h"
#include "core/CoreTestSupport.h"
#include "korvan-logic/core/AppController.h"
#include "local_ui/UiTestSupport.h"

namespace korvan::core::testing {

class MixinUiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.WriteFile("korvan-app-logger.conf", "* GLOBAL:\n   FORMAT = \"%level %msg\"\n   TO_FILE = false\n"
                                                "   TO_STANDARD_OUTPUT = false\n");
        window = std::make_shared<local_ui::MainWindow>(local_ui::testing::MakeResourceLocator(dir.Path().string()));
        window->move(0, 0);
        ASSERT_TRUE(kesto::testing::RunUntil([this] { return window->GetScreen() != nullptr; }));
        local_ui::testing::Pump();
        // The window's own program walks its start-up road and answers the
        // window's keys and memory stick as the test's controller does; parked
        // in a state that draws nothing, it leaves the screen to the test.
        const auto own = window->GetFactory()->GetAppController();
        ASSERT_TRUE(own->ChangeDomain(std::make_unique<RegularProbe>(
            window->GetFactory()->GetAppComponents(), own.get(), "Parked", false, std::make_shared<Journal>())));
        local_ui::testing::Pump();
        repository = window->GetFactory()->GetSvgScreenRepository();
        AppComponents::Members members;
        members.mainloop = mainloop;
        members.mainWindow = window;
        members.screen = window->GetScreen();
        members.svgScreenRepository = repository;
        components = std::make_shared<AppComponents>(std::move(members));
    }
    void TearDown() override
    {
        components.reset();
        window->hide();
        window.reset();
        local_ui::testing::Pump();
    }
    // Lets the window's key text and the redraws arrive.
    static void Settle() { local_ui::testing::Pump(); }

    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::testing::VirtualTimeMainloop> mainloop =
        std::make_shared<kesto::testing::VirtualTimeMainloop>();
    std::shared_ptr<local_ui::MainWindow> window;
    std::shared_ptr<local_ui::SvgScreenRepository> repository;
    std::shared_ptr<AppComponents> components;
};

// Whether the SVG text shows the layer (its <g> tag says display:inline).
inline bool LayerShown(const std::string& svg, const std::string& layer)
{
    const auto at = svg.find("id=\"" + layer + "\"");
    if (at == std::string::npos) {
        return false;
    }
    const auto tagEnd = svg.find('>', at);
    return svg.substr(at, tagEnd - at).find("display:inline") != std::string::npos;
}

}  // namespace korvan::core::testing
