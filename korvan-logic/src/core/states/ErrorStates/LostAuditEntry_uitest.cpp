// An audit-trail entry lost while no run is under way, in the whole program:
// the real report store on a medium that refuses to grow, the screen in a
// window, on virtual time.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kesto-utils/testing/FullMedium.h"
#include "kesto-utils/testing/LogCapture.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "core/states/ServiceProgramFixture.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

class LostAuditEntryUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override { StartProgram("{}", {.menu = true, .server = false}); }

    // Written from a thread of its own, as the power library writes.
    void WriteFromAnotherThread(const std::string& message)
    {
        const auto audit = factory->GetAppComponents()->GetAudittrailWriter();
        std::thread([&audit, &message] {
            audit->Write(report::IAudittrailWriter::kCategoryTechnical, message);
        }).join();
    }
};

TEST_F(LostAuditEntryUiTest, AnEntryLostOnTheMenuStopsOnTheMemoryErrorUntilARestartFindsRoom)
{
    {
        kesto::testing::FullMedium full(4096);
        ASSERT_TRUE(full.IsActive());
        WriteFromAnotherThread("Battery charging started");
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "Error"; }, 10s)) << Domain();
        EXPECT_NE(Svg("ErrorScreen").find("HAS NO MEMORY LEFT"), std::string::npos);
        // Further losses (the error's own entry among them) keep the screen.
        WriteFromAnotherThread("Battery charging stopped");
        Advance(1s);
        EXPECT_EQ(Domain(), "Error");
    }
    EXPECT_TRUE(Audited("Battery charging started").empty());

    // With room again, "Re_init" goes through the start-up once more, and a
    // stored entry stops nothing.
    Touch("ErrorScreen", 238, 210);
    ASSERT_TRUE(AdvanceUntil([this] { return Domain() != "Error"; }, 10s));
    WriteFromAnotherThread("Battery charging started");
    Advance(2s);
    EXPECT_NE(Domain(), "Error");
    EXPECT_EQ(Audited("Battery charging started").size(), 1U);
}

// The error screen's own entry is lost too, and so is everything audited while
// it stands: the loss is told once, not once per lost entry.
TEST_F(LostAuditEntryUiTest, TheMemoryErrorIsToldOnceWhateverIsLostWhileItStands)
{
    kesto::testing::LogCapture log;
    {
        kesto::testing::FullMedium full(4096);
        ASSERT_TRUE(full.IsActive());
        WriteFromAnotherThread("Battery charging started");
        ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "Error"; }, 10s)) << Domain();
        for (int i = 0; i < 5; ++i) {
            WriteFromAnotherThread("Battery charging stopped");
            Advance(1s);
        }
        Advance(10s);
        EXPECT_EQ(Domain(), "Error");
    }
    EXPECT_EQ(log.Count("An audit-trail entry was lost"), 1);
    EXPECT_EQ(log.Count("Try to overwrite error state"), 0);
}

}  // namespace
}  // namespace korvan::testing
