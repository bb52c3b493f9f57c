// The head firmware update state against the fake boot loader on a pty pair,
// with update data and images in a temporary resource directory.
#include "korvan-logic/core/states/SimpleHeadInitializationStates/AppStateSimpleHeadUpdate.h"

#include <sodium.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/CoreTestSupport.h"
#include "gas/testing/FakeBootloader.h"
#include "gas/testing/PtyHead.h"
#include "kesto-utils/testing/RecordingReportWriter.h"
#include "kesto-utils/testing/TempDir.h"
#include "korvan-logic/FileLocator.h"
#include "korvan-logic/FileRepository.h"
#include "korvan-logic/core/domains/StateDomainSimpleHeadInitialization.h"
#include "korvan-logic/gas/RawDataTransceivers.h"

namespace korvan::core {
namespace {

namespace fs = std::filesystem;
using gas::testing::FakeBootloader;
using Fault = FakeBootloader::Fault;
using namespace std::chrono_literals;

// The three command codes by which the tests count what the fake received and choose where it
// fails.
constexpr std::uint8_t kErase = 0x44;
constexpr std::uint8_t kRead = 0x11;
constexpr std::uint8_t kWrite = 0x31;
// Has to match the page size of the state, since the image sizes, page counts and expected log
// lines below are worked out from it.
constexpr std::size_t kPage = 2048;

// The repository wants something to sync the file system with; the tests have no need to wait for
// a disk.
class NoSync : public kesto::IFileSystemSync {
public:
    void RequestSync() override {}
    void ForceSync() override {}
};

// The head controller's switch to the boot loader: hands out the raw link and
// reports the power state reached later, from the loop, as the head power does.
class BootloaderHead : public testing::FakeHeadController {
public:
    std::shared_ptr<kesto::IRawDataTransceiver> SwitchToBootloader(PowerStateCallback callback) override
    {
        ++switches;
        // Kept even when the report is sent at once, so that a test can also deliver it by hand,
        // at a time of its own choosing.
        held = std::move(callback);
        if (reportAtOnce) {
            // Runs once, as it returns false. Reporting from the loop rather than from within this
            // call lets the state store the link and build its controller first.
            report = mainloop->CreateIdleTask([this] {
                held(reached);
                return false;
            });
        }
        return link;
    }

    std::shared_ptr<kesto::IMainloop> mainloop;
    // Null stands for a head without a raw link; the state then gives up without waiting for the
    // report.
    std::shared_ptr<kesto::IRawDataTransceiver> link;
    SimpleHeadPowerStateId reached = SimpleHeadPowerStateId::Bootloader;
    // When false, the callback stays in held and nothing is reported until a test calls it.
    bool reportAtOnce = true;
    int switches = 0;
    PowerStateCallback held;
    std::unique_ptr<kesto::IIdleTask> report;
};

// The values run from 1 to 255. Byte 0 is 1, while byte 2048 is 1 + (14336 + 1) % 255 = 58, so the
// same offset in neighbouring pages differs and a page written to the wrong place is noticed.
std::vector<std::uint8_t> Image(std::size_t size)
{
    std::vector<std::uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Never 0, so zero filling shows where the image ends.
        image[i] = static_cast<std::uint8_t>(1 + (i * 7 + i / kPage) % 255);
    }
    return image;
}

// Writes the high half of each byte first, the order ParseDigest expects, and uses capital
// letters.
std::string Sha256Hex(const std::vector<std::uint8_t>& bytes)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, bytes.data(), bytes.size());
    static const char* const digits = "0123456789ABCDEF";
    std::string hex;
    for (const unsigned char byte : digest) {
        hex += digits[byte >> 4];
        hex += digits[byte & 0x0F];
    }
    return hex;
}

// Runs the real state and the real serial transceiver against a fake boot loader at the other end
// of a pty. The constructor replaces the components of the base fixture with a set that has the
// switching head and a repository on the temporary directory. A test then writes its resources,
// calls Start and steps the update with RunUpdate.
class UpdateTest : public testing::CoreTest {
protected:
    UpdateTest()
    {
        // The directories must exist before the locator points at them and before a test writes a
        // resource.
        for (const char* sub : {"config", "res", "tmp"}) {
            fs::create_directories(dir.Path() / sub);
        }
        auto locator = std::make_shared<FileLocator>(FileLocator::Paths{dir / "config", dir / "tmp", "/usr/share/locale"});
        locator->AddResourcePath(dir / "res");
        repository = std::make_shared<FileRepository>(locator, reports, &sync);

        link = std::make_shared<gas::RawUARTDataTransceiver>(pty.SlavePath(), kesto::UartBaudrate::Baud115200, 1,
                                                             std::nullopt);
        bootHead->mainloop = mainloop;
        bootHead->link = link;

        AppComponents::Members members;
        members.mainloop = mainloop;
        // Taken over from the components of the base fixture, which are replaced a few lines
        // below.
        members.deviceManager = components->GetDeviceManager();
        members.powerManager = powerManager;
        members.loginService = loginService;
        members.userManager = userManager;
        members.simpleHeadController = bootHead;
        members.audittrailWriter = audit;
        members.inactivityTimer = timer;
        members.globalStatus = globalStatus;
        members.statusLedController = statusLed;
        members.fileRepository = repository;
        components = std::make_shared<AppComponents>(std::move(members));
        // Comes last, so that the controller is made with the components just put together.
        MakeController();
    }

    void WriteResource(const std::string& name, const std::string& content) const
    {
        dir.WriteFile("res/" + name, content);
    }
    // Returns the bytes it wrote, for a test to compare with the flash or to compute a digest
    // from.
    std::vector<std::uint8_t> WriteImage(const std::string& name, std::size_t size) const
    {
        auto image = Image(size);
        WriteResource(name, std::string(image.begin(), image.end()));
        return image;
    }

    // A caller enters the head initialisation with force, whose checks then
    // hand over to the update.
    void Start()
    {
        auto* caller = Enter(Regular("Caller"));
        caller->EnterSubroutineDomainSimpleHeadInitialization(true);
        Run();
        // The cast gives null when the controller is in another domain. The assertion then leaves
        // Start before the pointer is used, though the calling test goes on.
        domain = dynamic_cast<StateDomainSimpleHeadInitialization*>(&controller->GetCurrentDomain());
        ASSERT_NE(domain, nullptr);
        domain->ChangeToStateSimpleHeadUpdate();
        // Covers the entry into the state and the power report. The steps themselves wait for the
        // timer, which moves only when a test advances the time.
        Run();
    }

    // Steps the update tick by tick until it leaves the state; `beforeTick`
    // may inject faults on the way.
    void RunUpdate(const std::function<void()>& beforeTick = {})
    {
        // The bound turns an update that never ends into a failed expectation instead of a hang.
        // Two pages without faults need 10 ticks: initialise, version, two erases, and write,
        // verify and advance for each page.
        for (int tick = 0; tick < 500 && controller->GetCurrentState()->GetName() == AppStateSimpleHeadUpdate::kName;
             ++tick) {
            if (beforeTick) {
                beforeTick();
            }
            mainloop->Advance(AppStateSimpleHeadUpdate::kStepInterval);
        }
    }

    // Where the update ended: "checks" or "error <code>".
    std::string Outcome() const
    {
        if (controller->GetCurrentDomainName() == "Error") {
            return "error " + std::to_string(controller->GetErrorCode());
        }
        if (controller->GetCurrentDomainName() == StateDomainSimpleHeadInitialization::kName &&
            CurrentStateName() == "SimpleHeadChecks") {
            return "checks";
        }
        // Anywhere else is spelled out as domain and state, so a failed comparison shows where the
        // update got stuck.
        return controller->GetCurrentDomainName() + "/" + CurrentStateName();
    }

    // The log lines that start with one of the prefixes, in order.
    std::vector<std::string> Lines(std::initializer_list<const char*> prefixes) const
    {
        std::vector<std::string> lines;
        // Goes through the entries in the outer loop, so lines of different prefixes keep the
        // order in which they were logged. The tests rely on this to check the sequence of steps.
        for (const auto& entry : log.Entries()) {
            for (const char* prefix : prefixes) {
                // Searching backwards from position 0 can match only at the very start of the
                // message.
                if (entry.message.rfind(prefix, 0) == 0) {
                    lines.push_back(entry.message);
                }
            }
        }
        return lines;
    }

    kesto::testing::TempDir dir;
    std::shared_ptr<kesto::testing::RecordingReportWriter> reports =
        std::make_shared<kesto::testing::RecordingReportWriter>();
    NoSync sync;
    std::shared_ptr<FileRepository> repository;
    gas::testing::PtyPair pty;
    FakeBootloader fake{pty.Master(), 8};
    std::shared_ptr<gas::RawUARTDataTransceiver> link;
    std::shared_ptr<BootloaderHead> bootHead = std::make_shared<BootloaderHead>();
    // Set by Start and null until then.
    StateDomainSimpleHeadInitialization* domain = nullptr;
};

// Image sizes: one byte more than a page, and exactly two pages.
class UpdateImageTest : public UpdateTest, public ::testing::WithParamInterface<std::size_t> {};

// The whole path without faults: the log shows the order of the steps, the flash shows their
// result.
TEST_P(UpdateImageTest, ErasesAscendingThenWritesAndVerifiesDescending)
{
    const auto image = WriteImage("head-fw.bin", GetParam());
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile,
                  R"({"version": "2.1.0", "name": "head-fw.bin", "sha256": ")" + Sha256Hex(image) + R"("})");
    Start();
    ASSERT_EQ(bootHead->switches, 1);
    RunUpdate();

    EXPECT_EQ(Outcome(), "checks");
    EXPECT_EQ(Lines({"Erasing Page ", "Write Page ", "Verify Page ", "Update was successful"}),
              (std::vector<std::string>{"Erasing Page 0 of 2", "Erasing Page 1 of 2", "Write Page 1 of 2",
                                        "Verify Page 1 of 2", "Write Page 0 of 2", "Verify Page 0 of 2",
                                        "Update was successful"}));
    EXPECT_TRUE(log.Contains("Bootloader Version: 3.1"));
    // Two pages at eight read commands each.
    EXPECT_EQ(fake.Count(kRead), 16);

    // The image, the rest of its last page zero, and the pages beyond untouched.
    const auto flash = fake.Flash();
    std::vector<std::uint8_t> expected = image;
    // For 2049 bytes this adds 2047 zeros, the filling of GetPageData; for 4096 bytes it changes
    // nothing. The next resize adds the pages that were neither erased nor written, which still
    // read 0xFF.
    expected.resize(2 * kPage, 0x00);
    expected.resize(flash.size(), 0xFF);
    EXPECT_TRUE(flash == expected);
    // The link is back in its message settings once the state is gone.
    EXPECT_EQ(link->GetBaudrate(), kesto::UartBaudrate::Baud115200);
}

// Both sizes make two pages and sit on either side of the rounding: counting too few pages would
// show with the first, counting too many with the second.
INSTANTIATE_TEST_SUITE_P(TwoPages, UpdateImageTest, ::testing::Values(kPage + 1, 2 * kPage));

TEST_F(UpdateTest, SkippedVerificationReadsNothingBackAndThePowerButtonIsIgnored)
{
    // 4106 bytes, which make three pages, the last one holding 10 bytes.
    const auto image = WriteImage("head-fw.bin", 2 * kPage + 10);
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, R"({"name": "head-fw.bin", "SkipVerification": true})");
    Start();
    RunUpdate([this] {
        // Waits for the first write command, when all pages have been erased and leaving the state
        // would do the most harm. From then on the button is pressed before each tick.
        if (fake.Count(kWrite) > 0) {
            controller->OnPowerButtonPressed();
        }
    });

    EXPECT_EQ(Outcome(), "checks");
    EXPECT_TRUE(log.Contains("OnPowerButtonPressed!"));
    EXPECT_EQ(Lines({"Write Page ", "Verify Page ", "Update was successful"}),
              (std::vector<std::string>{"Write Page 2 of 3", "Write Page 1 of 3", "Write Page 0 of 3",
                                        "Update was successful"}));
    EXPECT_EQ(fake.Count(kRead), 0);
    const auto flash = fake.Flash();
    // Compares the length of the image only; the rest of the last page is covered by the test
    // above.
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

TEST_F(UpdateTest, AStepGetsThreeAttemptsAndEachErasedPageItsOwn)
{
    WriteImage("head-fw.bin", kPage + 1);
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, R"({"name": "head-fw.bin"})");
    // Two refusals use up two of the three attempts for page 0. Page 1 must then begin at three
    // again, not at the one that was left.
    fake.Inject(kErase, Fault::Nack, 2);
    Start();
    RunUpdate();

    EXPECT_EQ(Outcome(), "checks");
    EXPECT_TRUE(log.Contains("Update was successful"));
    const auto executing = Lines({"Executing State "});
    const std::vector<std::string> erasing{"Executing State Erase Page (try 3)", "Executing State Erase Page (try 2)",
                                           "Executing State Erase Page (try 1)", "Executing State Erase Page (try 3)",
                                           "Executing State Write Page Data (try 3)"};
    // The first two entries are the initialisation and the version query. The check keeps the
    // iterators below within the list.
    ASSERT_GE(executing.size(), 2 + erasing.size());
    EXPECT_EQ(std::vector<std::string>(executing.begin() + 2, executing.begin() + 2 + erasing.size()), erasing);
}

// One way to make a step fail for good: the fault, how often it strikes and where the update has
// to end.
struct GiveUp {
    const char* name;
    std::uint8_t command;
    Fault fault;
    int times;
    int injectAfter;  // commands of that kind that succeed first
    const char* outcome;
    const char* logged;
};

class UpdateGiveUpTest : public UpdateTest, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(UpdateGiveUpTest, ThreeFailedAttempts)
{
    const auto& c = GetParam();
    WriteImage("head-fw.bin", kPage + 1);
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, R"({"name": "head-fw.bin"})");
    Start();
    bool injected = false;
    RunUpdate([&] {
        // Looked at before each tick, so zero injects before the first step. With one, the erase
        // of page 0 has already succeeded and the faults hit page 1.
        if (!injected && fake.Count(c.command) >= c.injectAfter) {
            fake.Inject(c.command, c.fault, c.times);
            injected = true;
        }
    });

    EXPECT_EQ(Outcome(), c.outcome);
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_FALSE(log.Contains("Update was successful"));
}

// The number of faults is what it takes to use up three attempts of the step. An erase needs 3, a
// write 3 * 3 = 9, and corrupted reads 3 * 8 = 24, since a page is read with eight commands. A
// read without an answer ends its attempt at once, so 3 are enough.
INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateGiveUpTest,
    ::testing::Values(
        // Nothing erased yet: the head still has its firmware, so this is a head error.
        GiveUp{"ErasePageZero", kErase, Fault::Nack, 3, 0, "error -82047",
               "State was unsuccessful many times -> aborting"},
        GiveUp{"EraseLaterPage", kErase, Fault::Nack, 3, 1, "checks", "Aborting update"},
        // Each write of a page is itself tried three times.
        GiveUp{"WritePage", kWrite, Fault::Nack, 9, 0, "checks", "Aborting update"},
        GiveUp{"VerifyNoAnswer", kRead, Fault::Silent, 3, 0, "error -82047", "Unable to read page 1 of 2"},
        GiveUp{"VerifyDifferent", kRead, Fault::Corrupt, 24, 0, "error -82047",
               "Page 1 has not been verified -> aborting"}),
    [](const ::testing::TestParamInfo<GiveUp>& info) { return std::string(info.param.name); });

// Update data or an image that must be turned down while the head is still running its firmware.
struct Refused {
    const char* name;
    const char* updateData;  // nullptr: no update data file
    std::size_t imageSize;
    const char* logged;
};

class UpdateRefusedTest : public UpdateTest, public ::testing::WithParamInterface<Refused> {};

TEST_P(UpdateRefusedTest, NeverReachesTheBootLoader)
{
    const auto& c = GetParam();
    const auto image = WriteImage("head-fw.bin", c.imageSize);
    // A directory with the name of an image: the repository finds it, but it is no regular file.
    fs::create_directories(dir.Path() / "res" / "folder.bin");
    if (c.updateData) {
        std::string data = c.updateData;
        // Puts in the digest of the same image with one bit of its last byte flipped. It is well
        // formed and yet wrong, so the comparison is tested and not the parsing. The image must
        // not be empty for this.
        if (const auto at = data.find("$SHA"); at != std::string::npos) {
            auto other = image;
            other.back() ^= 1;
            data.replace(at, 4, Sha256Hex(other));
        }
        WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, data);
    }
    Start();

    EXPECT_EQ(Outcome(), "checks");
    EXPECT_TRUE(log.Contains(c.logged));
    EXPECT_TRUE(log.Contains("Could not read update data"));
    // The point of the test: a refusal must come before the head is switched away from its
    // firmware.
    EXPECT_EQ(bootHead->switches, 0);
    // Gives a timer started by mistake the time to send something.
    mainloop->Advance(1s);
    EXPECT_EQ(fake.Received(), "");
}

// The oversized image has 255 * 2048 + 1 = 522241 bytes, the smallest size that needs a 256th
// page. The text "12ab" consists of hex digits but is refused for its length.
INSTANTIATE_TEST_SUITE_P(
    Images, UpdateRefusedTest,
    ::testing::Values(Refused{"Empty", R"({"name": "head-fw.bin"})", 0, "Firmware image is empty"},
                      Refused{"OnePageTooMany", R"({"name": "head-fw.bin"})", 255 * kPage + 1, "exceeds"},
                      Refused{"ParentName", R"({"name": "../x"})", 10, "Refused firmware image name: ../x"},
                      Refused{"PathName", R"({"name": "res/head-fw.bin"})", 10, "Refused firmware image name"},
                      Refused{"WrongDigest", R"({"name": "head-fw.bin", "sha256": "$SHA"})", 3000,
                              "does not match its digest"},
                      Refused{"DigestNotHex", R"({"name": "head-fw.bin", "sha256": "12ab"})", 10,
                              "not 64 hex digits"},
                      Refused{"NoName", R"({"version": "2.1.0"})", 10, "Update File Name not set in json file"},
                      Refused{"NoUpdateData", nullptr, 10, "Did not find update file"},
                      Refused{"ImageMissing", R"({"name": "absent.bin"})", 10, "Did not find update file"},
                      Refused{"ImageUnreadable", R"({"name": "folder.bin"})", 10, "not a readable file"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// The switch is asked for and a link is handed out, but the head reports another power state.
// StartUpdate has to turn back before a byte is sent.
TEST_F(UpdateTest, NoBootLoaderSessionWithoutTheBootLoaderPowerState)
{
    WriteImage("head-fw.bin", 10);
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, R"({"name": "head-fw.bin"})");
    bootHead->reached = SimpleHeadPowerStateId::Ready;
    Start();
    EXPECT_EQ(Outcome(), "checks");
    EXPECT_TRUE(log.Contains("In wrong power state. Could not update device."));
    mainloop->Advance(1s);
    EXPECT_EQ(fake.Received(), "");
}

TEST_F(UpdateTest, TheSimulatedHeadHasNoLinkAndReturnsAtOnce)
{
    WriteImage("head-fw.bin", 10);
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, R"({"name": "head-fw.bin"})");
    bootHead->link = nullptr;
    // With no report to come, only the missing link can bring the state back to the checks.
    bootHead->reportAtOnce = false;
    Start();
    EXPECT_EQ(Outcome(), "checks");
    EXPECT_EQ(bootHead->switches, 1);
}

TEST_F(UpdateTest, APowerReportAfterTheStateHasGoneIsDropped)
{
    WriteImage("head-fw.bin", 10);
    WriteResource(AppStateSimpleHeadUpdate::kUpdateDataFile, R"({"name": "head-fw.bin"})");
    bootHead->reportAtOnce = false;
    Start();
    // Leaves the update while it still waits for the head to report its power state.
    domain->ChangeToStateSimpleHeadChecks();
    Run();
    ASSERT_EQ(Outcome(), "checks");
    ASSERT_TRUE(bootHead->held);
    // The callback outlives the state it was made for. Its weak pointer no longer locks, so the
    // call does nothing: the checks stay current and no session is opened.
    bootHead->held(SimpleHeadPowerStateId::Bootloader);
    mainloop->Advance(1s);
    EXPECT_EQ(Outcome(), "checks");
    EXPECT_EQ(fake.Received(), "");
}

}  // namespace
}  // namespace korvan::core
