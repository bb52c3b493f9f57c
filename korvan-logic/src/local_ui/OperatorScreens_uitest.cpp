/*
 * Shows operator screens in the framed window and clicks where their buttons lie. Every callback
 * appends the key it is given to one shared list, so a test checks both which buttons answered and
 * that hidden ones did not. The list is cleared between steps, and the loop is pumped after
 * showing a screen so that pixels and clicks meet the new state.
 */
#include <map>
#include <string>
#include <vector>

#include "ScreenFixture.h"
#include "korvan-logic/local_ui/SvgScreenHandler.h"

namespace korvan::local_ui::testing {
namespace {

constexpr unsigned kBlue = 0x005a9c;
constexpr unsigned kWhite = 0xffffff;
// Height of the bar above the screen. Positions inside the screen are shifted down by it to become
// window positions.
constexpr int kBar = 26;

class OperatorScreensTest : public ScreenFixture {
protected:
    SvgScreenHandler::KeySlot Record()
    {
        // Records the key passed in by the screen, not the one it was registered under, so a
        // mix-up between buttons would show.
        return [this](std::string key) { touched.push_back(key); };
    }
    std::map<std::string, SvgScreenHandler::KeySlot> Callbacks(const std::vector<std::string>& keys)
    {
        std::map<std::string, SvgScreenHandler::KeySlot> callbacks;
        for (const auto& key : keys) {
            callbacks[key] = Record();
        }
        return callbacks;
    }
    // A click in the middle of a touch rectangle of the framed screen.
    void Touch(int left, int top, int right, int bottom)
    {
        // For example, 8, 8, 156, 68 is clicked at x 82 and y 26 + 38 = 64.
        Click((left + right) / 2, kBar + (top + bottom) / 2);
        Pump();
    }
    std::vector<std::string> touched;
};

TEST_F(OperatorScreensTest, MenusHideTheirLayersTogetherWithTheirButtons)
{
    const std::vector<std::string> keys{"Clean Mode", "Stand-By", "Logout", "Power Off", "Switch to Submenu",
                                        "Start Sampling"};
    auto menu = repository->GetScreen("MenuScreen");
    menu->ShowWithVisibilityAndCallbacks({{"$[SamplingAllowed]", true}, {"$[Service]", true}}, Callbacks(keys));
    Pump();
    SaveScreenshot(*window, "MenuScreen");
    EXPECT_EQ(PixelAt(Capture(*window), 20, kBar + 20), kBlue);
    Touch(8, 8, 156, 68);
    Touch(164, 144, 312, 204);
    EXPECT_EQ(touched, (std::vector<std::string>{"Start Sampling", "Switch to Submenu"}));

    touched.clear();
    // The callbacks for all keys are passed again, so a button that stays silent does so because
    // its layer is hidden, not for want of a callback. Three touches then yield a single key.
    menu->ShowWithVisibilityAndCallbacks({{"$[SamplingAllowed]", false}, {"$[Service]", false}}, Callbacks(keys));
    Pump();
    SaveScreenshot(*window, "MenuScreenReduced");
    // The same point was blue while the button was visible.
    EXPECT_EQ(PixelAt(Capture(*window), 20, kBar + 20), kWhite);
    Touch(8, 8, 156, 68);
    Touch(164, 8, 312, 68);
    Touch(8, 144, 156, 204);
    EXPECT_EQ(touched, (std::vector<std::string>{"Power Off"}));

    touched.clear();
    auto sub = repository->GetScreen("SubMenuScreen");
    // "Change Password" has a callback although its layer is hidden; two touches must give "Flush
    // Mode" alone.
    sub->ShowWithVisibilityAndCallbacks(
        {{"$[Password]", false}, {"$[Service]", true}},
        Callbacks({"Instrument Info", "Change Password", "Leak Test", "Switch to Menu", "Flush Mode"}));
    Pump();
    SaveScreenshot(*window, "SubMenuScreen");
    Touch(164, 8, 312, 68);
    Touch(164, 76, 312, 136);
    EXPECT_EQ(touched, (std::vector<std::string>{"Flush Mode"}));
}

TEST_F(OperatorScreensTest, InformationAndChargingScreensShowTheirValues)
{
    auto info = repository->GetScreen("InstrumentInfo");
    info->SetValues({{"serial", "1234"},
                     {"version", "3.1.0-rc2"},
                     {"model", "Air sampler"},
                     {"comb_hw_version", "02_11"},
                     {"label", "Clean room B"},
                     {"user_site", "q3Vx8WkZr2Pn0BfYt7LmHc4JdS9aGe1UoRiK5sXwN6M="},
                     {"eth0", "192.168.100.200"},
                     {"eth1", ""},
                     {"usb0", "10.0.0.1"},
                     {"usb1", ""},
                     {"wlan0", "172.16.254.254"}});
    // The values end up in the screenshot; what is asserted is that the button still answers with
    // them filled in.
    info->ShowWithCallbacks({{"OK", Record()}});
    Pump();
    SaveScreenshot(*window, "InstrumentInfo");
    Touch(164, 162, 312, 206);
    EXPECT_EQ(touched, (std::vector<std::string>{"OK"}));

    touched.clear();
    auto charging = repository->GetScreen("ChargingScreen");
    charging->SetValues({{"Charge", "57%"}});
    charging->ShowWithVisibilityAndCallbacks({{"$[Button]", false}}, {{"Turn on", Record()}});
    Pump();
    SaveScreenshot(*window, "ChargingScreen");
    Touch(164, 162, 312, 206);
    EXPECT_TRUE(touched.empty()) << "hidden button took a touch";
    // Changes visibility alone. The callback registered while the button was hidden must now take
    // the same touch.
    charging->UpdateVisibility({{"$[Button]", true}});
    Pump();
    Touch(164, 162, 312, 206);
    EXPECT_EQ(touched, (std::vector<std::string>{"Turn on"}));
}

}  // namespace
}  // namespace korvan::local_ui::testing
