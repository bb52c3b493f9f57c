/*
 * Checks the barcode mixin on virtual time, with text fed straight into the state rather than
 * through a window. The test state records which codes were checked and which were accepted, so a
 * test can tell a refused code from one that never reached the check. Advancing the main loop
 * stands in for waiting out the acceptance delay.
 */
#include "korvan-logic/core/mixins/AppStateBarcodeScan.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/LoopRunner.h"
#include "kesto-utils/testing/VirtualTimeMainloop.h"
#include "korvan-logic/core/AppComponents.h"
#include "core/mixins/MixinStateFixture.h"

namespace korvan::core {
namespace {

using namespace std::chrono_literals;
using Texts = std::vector<std::string>;

class ScanState : public AppStateBarcodeScan {
public:
    explicit ScanState(std::shared_ptr<AppComponents> components) : AppState(std::move(components), nullptr, "Scan")
    {
    }
    void OnEnter() override { StartBarcodeScanning(); }
    // Refuses exactly the text BAD and records the code before deciding.
    bool CheckBarcode(const std::string& code) override
    {
        checked.push_back(code);
        return code != "BAD";
    }
    void OnBarcodeAccepted(const std::string& code) override
    {
        accepted.push_back(code);
        if (sink) {
            sink->push_back(code);
        }
    }

    Texts checked;
    Texts accepted;
    // Outlives the state.
    Texts* sink = nullptr;
};

class BarcodeScanTest : public testing::MixinStateFixture<ScanState> {
protected:
    // Sends one character per call, so the reader has to put the line together itself.
    void Scan(const std::string& text)
    {
        for (char c : text) {
            state->OnTextReceived(std::string(1, c));
        }
    }
};

TEST_F(BarcodeScanTest, AnAcceptedCodeArrivesAfterTheDelayAndLaterScansReachNothing)
{
    Scan("ABC\r");
    EXPECT_EQ(state->checked, (Texts{"ABC"}));
    // 599 ms is one short of the 600 ms delay; the single millisecond further down completes it.
    mainloop->Advance(599ms);
    EXPECT_TRUE(state->accepted.empty());
    // Scanned during the delay: it is neither checked nor able to replace ABC.
    Scan("XYZ\r");
    mainloop->Advance(1ms);
    EXPECT_EQ(state->accepted, (Texts{"ABC"}));
    Scan("LATER\r");
    mainloop->Advance(2s);
    EXPECT_EQ(state->checked, (Texts{"ABC"}));
    EXPECT_EQ(state->accepted, (Texts{"ABC"}));
}

TEST_F(BarcodeScanTest, ARefusedLineLeavesTheScanOpen)
{
    Scan("BAD\r");
    mainloop->Advance(1s);
    EXPECT_TRUE(state->accepted.empty());
    // Ends in a line feed where the other scans use a carriage return; both finish a line.
    Scan("GOOD\n");
    mainloop->Advance(600ms);
    EXPECT_EQ(state->checked, (Texts{"BAD", "GOOD"}));
    EXPECT_EQ(state->accepted, (Texts{"GOOD"}));
}

TEST_F(BarcodeScanTest, AStateReplacedBeforeTheDelayHearsNothing)
{
    Texts accepted;
    state->sink = &accepted;
    Scan("ABC\r");
    mainloop->Advance(300ms);
    // Destroyed 300 ms into the delay. The local list outlives the state, so a late delivery would
    // still be seen.
    state.reset();
    mainloop->Advance(1s);
    EXPECT_TRUE(accepted.empty());
    // The next state starts afresh.
    state = std::make_unique<ScanState>(components);
    state->sink = &accepted;
    Scan("DEF\r");
    mainloop->Advance(600ms);
    EXPECT_EQ(accepted, (Texts{"DEF"}));
}

TEST_F(BarcodeScanTest, WithoutAMainWindowScanningIsReportedAndDirectTextStillWorks)
{
    // Scanning cannot connect without a window and logs that, yet text handed directly to the
    // state still reaches the reader.
    state->OnEnter();
    EXPECT_TRUE(log.Contains("No main window"));
    Scan("1\r");
    mainloop->Advance(600ms);
    EXPECT_EQ(state->accepted, (Texts{"1"}));
}

}  // namespace
}  // namespace korvan::core
