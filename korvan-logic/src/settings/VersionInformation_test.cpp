/*
 * Checks VersionInfo against a temporary root directory whose etc and proc files the tests write
 * themselves, so the results do not depend on the machine they run on. One test follows the full
 * path from files to record to getters, one covers the state before reading and with the files
 * missing, and two tables feed single lines straight to the file readers.
 */
#include "korvan-logic/settings/VersionInformation.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

using korvan::VersionInfo;

// GoogleTest builds a new fixture for each test, so files written by one test are not seen by
// another. The folders are made up front, and a test that writes no file sees empty ones.
class VersionInfoTest : public ::testing::Test {
protected:
    VersionInfoTest()
    {
        std::filesystem::create_directories(root_.Path() / "etc");
        std::filesystem::create_directories(root_.Path() / "proc");
    }

    kesto::testing::TempDir root_;
};

TEST_F(VersionInfoTest, TheRecordComesFromTheSystemFilesAndTheBuild)
{
    // The line of another board is skipped and the first matching line decides, so the revision is
    // 3 and not 4.
    root_.WriteFile("etc/hwrevision", "other-board 7\nkesto-korvanv2 3\nkesto-korvanv2 4\n");
    // NAME= must not be taken for PRETTY_NAME=, and of two matching lines the first one counts.
    root_.WriteFile("etc/os-release", "NAME=\"Korvan Linux\"\nPRETTY_NAME=\"Image 1.2\"\nPRETTY_NAME=\"Later\"\n");
    root_.WriteFile("proc/version", "Linux version 6.1.0 (builder) #1 SMP\n");
    VersionInfo versions(root_.Path().string());

    versions.ReadVersions();

    EXPECT_EQ(versions.GetBaseHwVersion(), 3u);
    EXPECT_EQ(versions.GetHeadHwVersion(), 0u);
    EXPECT_EQ(versions.GetHwVersion("_"), "03_00");
    EXPECT_EQ(versions.GetBaseImageVersion(), "Image 1.2");
    EXPECT_EQ(versions.GetBaseOsVersion(), "Linux version 6.1.0 (builder) #1 SMP\n");
    EXPECT_EQ(versions.GetBaseSwVersion(), "2.0.5");
    EXPECT_EQ(versions.GetDeviceName(), "TARN-50 Korvan");

    versions.SetHeadHwVersion(1);
    EXPECT_EQ(versions.GetHwVersion("_"), "03_01");
    // Two digits are a minimum: a three-digit head version is written out in full.
    versions.SetHeadHwVersion(123);
    EXPECT_EQ(versions.GetHwVersion("-"), "03-123");

    const Json::Value record = versions.GetJson();
    // JsonCpp keeps object members ordered by key, so the names come sorted and not in the order
    // ReadVersions writes them.
    EXPECT_EQ(record.getMemberNames(), (std::vector<std::string>{"BaseHwVersion", "BaseImageVersion", "BaseOsVersion",
                                                                  "BaseSwVersion", "DeviceName", "HeadHwVersion"}));
    EXPECT_EQ(record["BaseHwVersion"].asUInt(), 3u);
    EXPECT_EQ(record["HeadHwVersion"].asUInt(), 123u);
}

TEST_F(VersionInfoTest, BeforeReadingAndWithoutSystemFilesTheGettersGiveTheirDefaults)
{
    VersionInfo versions(root_.Path().string());
    EXPECT_EQ(versions.GetBaseSwVersion(), "Undefined");
    EXPECT_EQ(versions.GetBaseImageVersion(), "Undefined");
    EXPECT_EQ(versions.GetBaseOsVersion(), "Undefined");
    EXPECT_EQ(versions.GetDeviceName(), "Undefined");
    EXPECT_EQ(versions.GetBaseHwVersion(), 0u);
    EXPECT_EQ(versions.GetHwVersion("_"), "00_00");
    // The getter calls above must not have turned the empty record into an object.
    EXPECT_TRUE(versions.GetJson().isNull());

    kesto::testing::LogCapture log;
    versions.ReadVersions();
    EXPECT_EQ(versions.GetBaseHwVersion(), 0u);
    EXPECT_EQ(versions.GetBaseImageVersion(), "");
    EXPECT_EQ(versions.GetBaseOsVersion(), "");
    // A missing revision file is a normal case and must stay silent, unlike a matching line that
    // cannot be parsed.
    EXPECT_FALSE(log.Contains("Failed to read base hw version"));
}

TEST_F(VersionInfoTest, HardwareRevisionLines)
{
    struct Case {
        const char* file;
        unsigned expected;
        bool warns;
    };
    // The prefix is followed by one separator of any kind, so ":5" gives 5. Further blanks are
    // skipped and digits end at the first other character: "12abc" gives 12. A warning is expected
    // where the board matches but the number is missing, too large or negative.
    const Case cases[] = {
        {"kesto-korvanv2 3\n", 3, false},
        {"kesto-korvanv2 12abc\n", 12, false},
        {"kesto-korvanv2   7\n", 7, false},
        {"kesto-korvanv2:5", 5, false},
        {"other-board 3\n", 0, false},
        {"", 0, false},
        {"kesto-korvanv2 abc\n", 0, true},
        {"kesto-korvanv2\n", 0, true},
        {"kesto-korvanv2 99999999999\n", 0, true},
        {"kesto-korvanv2 -2\n", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        root_.WriteFile("etc/hwrevision", c.file);
        kesto::testing::LogCapture log;
        // The reader is called directly, without ReadVersions, so each case logs at most its own
        // warning into the fresh capture.
        EXPECT_EQ(VersionInfo(root_.Path().string()).ReadBaseHWVersion(), c.expected);
        EXPECT_EQ(log.Contains("Failed to read base hw version"), c.warns);
    }
}

TEST_F(VersionInfoTest, ImageNameLines)
{
    // Both quote styles are removed and a plain word is kept. A single quote character counts as
    // empty, and an indented key does not match because the prefix must start the line.
    const std::pair<const char*, const char*> cases[] = {
        {"PRETTY_NAME=\"Image 1.2\"\n", "Image 1.2"},
        {"PRETTY_NAME='Image 1.3'\n", "Image 1.3"},
        {"PRETTY_NAME=Plain\n", "Plain"},
        {"PRETTY_NAME=\n", ""},
        {"PRETTY_NAME=\"\n", ""},
        {"NAME=\"Other\"\nVERSION=1\n", ""},
        {" PRETTY_NAME=\"Indented\"\n", ""},
    };
    for (const auto& [file, expected] : cases) {
        SCOPED_TRACE(file);
        root_.WriteFile("etc/os-release", file);
        EXPECT_EQ(VersionInfo(root_.Path().string()).ReadBaseImageVersion(), expected);
    }
}

}  // namespace
