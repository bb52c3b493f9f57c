// A change that the medium lets neither settle nor put back, in the whole
// program: the instrument stops on its memory error naming the file and the
// way back, the web answers what it is, and the next start takes the change
// back.
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kesto-utils/FileCalls.h"
#include "core/states/ServiceProgramFixture.h"

namespace korvan::testing {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> refusing{false};
std::atomic<int> settingsReplacements{0};

// While refusing, the settings file's replacements after the first (its
// twin's) fail as on a full medium, and so does every removal of them: a save
// cut between its twin and its file, whose putting back is refused too.
int RefuseTheSettingsAfterTheirTwin(kesto::FileCall call, const char* path)
{
    if (!refusing || std::string_view(path).find("instrument-settings.json") == std::string_view::npos) {
        return 0;
    }
    if (call == kesto::FileCall::kRemove) {
        return EIO;
    }
    if (call != kesto::FileCall::kRename) {
        return 0;
    }
    return settingsReplacements++ == 0 ? 0 : ENOSPC;
}

class UnsettledChangeUiTest : public ServiceProgramFixture {
protected:
    void SetUp() override
    {
        kesto::SetFileCallHook(&RefuseTheSettingsAfterTheirTwin);
        StartProgram("{}");
    }
    void TearDown() override
    {
        ServiceProgramFixture::TearDown();
        refusing = false;
        kesto::SetFileCallHook(nullptr);
    }
    // The program ends and starts again on the same files.
    void RestartProgram()
    {
        server->Stop();
        server.reset();
        webSync->Close();
        webSync.reset();
        window.remove();
        factory.reset();
        kesto::testing::RunUntilIdle();
        StartProgram("{}");
    }
};

TEST_F(UnsettledChangeUiTest, AChangeThatCannotBeSettledStopsTheInstrumentTruthfullyUntilTheNextStartTakesItBack)
{
    const std::string sam = LogIn("sam", kesto::UserType::kSysAdmin);
    refusing = true;
    const auto saved = Post("/api/settings/write/InstrumentLabel", R"("Lab 9")", sam);
    EXPECT_EQ(saved.status, 500) << saved.body;
    ASSERT_TRUE(AdvanceUntil([this] { return Domain() == "Error"; }, 10s)) << Domain();
    const std::string screen = Svg("ErrorScreen");
    EXPECT_NE(screen.find("HAS NO MEMORY LEFT"), std::string::npos);
    EXPECT_NE(screen.find(">instrument-settings.json (+) -<"), std::string::npos) << screen;
    EXPECT_NE(screen.find("> RESTART ONCE ROOM IS MADE<"), std::string::npos) << screen;
    EXPECT_EQ(Audited("[W-46694] The instrument has no memory left"),
              std::vector<std::string>{"instrument-settings-validation.json, instrument-settings.json"});

    // The reads answer what the instrument is.
    const auto errors = Get("/api/errors");
    EXPECT_EQ(errors.status, 200) << errors.body;
    EXPECT_NE(errors.body.find("46694"), std::string::npos) << errors.body;
    EXPECT_EQ(Get("/api/user-manager/login-ready-state").status, 200);
    EXPECT_EQ(Get("/api/information").status, 200);

    // What would start or change something is refused, and nothing starts.
    const auto selfTest = Post("/api/service/self-test", "", sam);
    EXPECT_EQ(selfTest.status, 503) << selfTest.body;
    EXPECT_NE(selfTest.body.find("instrument-settings.json); RESTART"), std::string::npos) << selfTest.body;
    EXPECT_EQ(Post("/api/settings/write/InstrumentLabel", R"("Lab 10")", sam).status, 503);
    EXPECT_NE(Get("/api/sampling/start?delay=0&volume=100").status, 200);
    EXPECT_NE(Get("/api/flush-mode/start", sam).status, 200);
    Advance(3s);
    EXPECT_EQ(Domain(), "Error");
    EXPECT_TRUE(Audited("Self test was triggered").empty());
    EXPECT_TRUE(Audited("Flush started").empty());

    // Room made, RESTART: the next start takes the change back and the
    // instrument works again.
    refusing = false;
    Touch("ErrorScreen", 238, 210);
    Advance(1s);
    EXPECT_EQ(Domain(), "Error") << "only a new start takes the change back";
    RestartProgram();
    EXPECT_EQ(Domain(), "MenuScreen");
    // The settings file itself never changed: only its twin is taken back,
    // which needs no row.
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "change-in-progress.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.Path() / "instrument-settings.json.-1"));
    const std::string kim = LogIn("kim", kesto::UserType::kSysAdmin);
    EXPECT_EQ(Post("/api/settings/write/InstrumentLabel", R"("Lab 11")", kim).status, 200);
}

}  // namespace
}  // namespace korvan::testing
