/*
 * Checks the file helpers against real files in a temporary directory: content that survives a
 * round trip, links and modes kept across a replacement, failures that reach the log, and the name
 * check as a table of cases.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kesto-utils/FileUtils.h"
#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace {

TEST(FileUtilsTest, WholeFileRoundTrip)
{
    kesto::testing::TempDir dir;
    // The zero bytes would cut the content short if it were handled as a C string anywhere on the
    // way.
    const kesto::Binary bytes{0x00, 0xff, 0x10, 0x00, 0x7f};
    kesto::WriteToFile(dir / "key.der", bytes);
    EXPECT_EQ(kesto::ReadFileToBinary(dir / "key.der"), bytes);

    // Longer than its replacement, so a write that left the old tail in place would show.
    dir.WriteFile("note.txt", "old content that is longer");
    kesto::WriteToFile(dir / "note.txt", std::string("new"));
    EXPECT_EQ(kesto::ReadFileToString(dir / "note.txt"), "new");

    // A link keeps pointing at the file, which gets the content.
    std::filesystem::create_symlink(dir / "note.txt", dir.Path() / "link.txt");
    kesto::WriteToFile(dir / "link.txt", std::string("through the link"));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.Path() / "link.txt"));
    EXPECT_EQ(dir.ReadFile("note.txt"), "through the link");
}

TEST(FileUtilsTest, NewFilesAreOwnerOnlyAndReplacedFilesKeepTheirMode)
{
    kesto::testing::TempDir dir;
    kesto::WriteToFile(dir / "private.key", std::string("secret"));
    struct stat info {};
    ASSERT_EQ(stat((dir / "private.key").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    dir.WriteFile("shared.txt", "a");
    // Set explicitly, so the umask has no say, and different from the 0600 of new files, so a kept
    // mode cannot be mistaken for the default.
    chmod((dir / "shared.txt").c_str(), 0640);
    kesto::WriteToFile(dir / "shared.txt", std::string("b"));
    ASSERT_EQ(stat((dir / "shared.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(FileUtilsTest, FilesThatCannotBeOpenedAreLogged)
{
    kesto::testing::TempDir dir;
    kesto::testing::LogCapture log;
    EXPECT_FALSE(kesto::ReadFileToBinary(dir / "missing").has_value());
    EXPECT_FALSE(kesto::ReadFileToString(dir / "missing").has_value());
    kesto::WriteToFile(dir / "no-dir/file", std::string("x"));
    // One line for each of the two failed reads above.
    EXPECT_EQ(log.Count("Unable to open file " + (dir / "missing")), 2);
    EXPECT_TRUE(log.Contains("Unable to open file " + (dir / "no-dir/file")));
}

TEST(FileUtilsTest, ReadsFilesWhoseSizeIsUnknown)
{
    // The kernel reports size 0 for this file, so a reader that went by the size would return
    // nothing.
    const auto status = kesto::ReadFileToString("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(status->find("Name:"), std::string::npos);
}

// The check that keeps names of archives, uploads and search paths from
// leaving the directory they are joined to.
TEST(FileUtilsTest, ConfinedRelativePaths)
{
    // Dots count only as a whole component: "..a" and "a/..." pass. "a/b/../../c" is refused
    // although it would resolve to "c" inside the directory, since components are not resolved
    // against each other.
    const struct {
        const char* name;
        bool confined;
    } cases[] = {
        {"", true},           {"a", true},          {"a/b/c", true},      {"a//b", true},
        {"a/./b", true},      {"..a", true},        {"a..", true},        {"a/...", true},
        {"dir/", true},       {"/", false},         {"/a", false},        {"..", false},
        {"../a", false},      {"a/..", false},      {"a/../b", false},    {"a/b/../../c", false},
        {"a//..//b", false},  {"../", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kesto::IsConfinedRelativePath(c.name), c.confined) << '"' << c.name << '"';
    }
}

}  // namespace
