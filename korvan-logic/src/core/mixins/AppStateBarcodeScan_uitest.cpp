/*
 * Runs the barcode mixin against a real window, so that scanner text and typed keys take the same
 * way through the window's text signal. Emitted text reaches the state when the fixture settles,
 * and the acceptance delay is then passed by advancing the main loop. The state has to be
 * destroyed before the fixture takes the window down.
 */
#include "korvan-logic/core/mixins/AppStateBarcodeScan.h"

#include <X11/keysym.h>

#include <chrono>
#include <string>
#include <vector>

#include "MixinUiFixture.h"

namespace korvan::core::testing {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;
using local_ui::testing::Key;

class PlateScanState : public AppStateBarcodeScan {
public:
    explicit PlateScanState(std::shared_ptr<AppComponents> components) :
        AppState(std::move(components), nullptr, "PlateScan")
    {
    }
    void OnEnter() override
    {
        // Started twice on purpose: were the second call to connect again, a scan of ABC would be
        // read with doubled letters.
        StartBarcodeScanning();
        StartBarcodeScanning();
    }
    bool CheckBarcode(const std::string& code) override
    {
        checked.push_back(code);
        return true;
    }
    void OnBarcodeAccepted(const std::string& code) override { accepted.push_back(code); }

    Texts checked;
    Texts accepted;
};

class BarcodeScanUiTest : public MixinUiFixture {
protected:
    void TearDown() override
    {
        // The state's destructor disconnects from the window, so it goes before the fixture is
        // torn down.
        state.reset();
        MixinUiFixture::TearDown();
    }
    void Scan(const std::string& text)
    {
        for (char c : text) {
            window->KeyTextEntered.Emit(std::string(1, c));
        }
        Settle();
    }
    // Shift is held around the press and release of the key, which yields the upper-case letter.
    void TypeUpper(unsigned keysym)
    {
        Key(XK_Shift_L, true);
        Key(keysym, true);
        Key(keysym, false);
        Key(XK_Shift_L, false);
    }
    std::unique_ptr<PlateScanState> state;
};

TEST_F(BarcodeScanUiTest, ACodeFromTheWindowIsAcceptedAfterTheDelayAndASecondScanIsIgnored)
{
    state = std::make_unique<PlateScanState>(components);
    state->OnEnter();
    // Typed keys reach the reader like the scanner's text, each once.
    TypeUpper(XK_a);
    TypeUpper(XK_b);
    // Completes the line begun by the two typed keys: A, B and then C give ABC.
    Scan("C\r");
    EXPECT_EQ(state->checked, (Texts{"ABC"}));
    // Arrives while ABC waits for its delay, so it must not even be checked.
    Scan("XYZ\r");
    mainloop->Advance(599ms);
    EXPECT_TRUE(state->accepted.empty());
    mainloop->Advance(1ms);
    EXPECT_EQ(state->accepted, (Texts{"ABC"}));
    Scan("QRS\r");
    mainloop->Advance(1s);
    EXPECT_EQ(state->checked, (Texts{"ABC"}));
    EXPECT_EQ(state->accepted, (Texts{"ABC"}));
}

TEST_F(BarcodeScanUiTest, AStateGoneBeforeItsTextArrivesHearsNothing)
{
    state = std::make_unique<PlateScanState>(components);
    state->OnEnter();
    window->KeyTextEntered.Emit("A");
    window->KeyTextEntered.Emit("\r");
    // The text has been emitted but not yet delivered, so settling must find no listener left.
    state.reset();
    Settle();
    mainloop->Advance(1s);
    // There is no state left to inspect; getting here without a crash is the result.
    SUCCEED();
}

}  // namespace
}  // namespace korvan::core::testing
