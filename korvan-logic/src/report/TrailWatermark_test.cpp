#include "korvan-logic/report/TrailWatermark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kesto-utils/testing/TempDir.h"

namespace korvan::report {
namespace {

std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Saves alternate between two slots of a file whose size never changes; a
// save torn by a crash is found by its checksum and the one before it is
// read; a file of the earlier form (one JSON document) is still read.
TEST(TrailWatermarkTest, ATornSaveLeavesTheOneBeforeItAndTheEarlierFormIsRead)
{
    kesto::testing::TempDir dir;
    const std::string path = dir / "trail.watermark";
    WriteBytes(path, R"({"LastId": 7, "LastTime": 1700000000, "LostEntries": 2, "FirstLost": 1699999000, )"
                     R"("LastLost": 1699999500})");
    TrailWatermark file(path);
    Watermark mark;
    std::string problem;
    ASSERT_EQ(file.Read(mark, &problem), TrailWatermark::State::kRead);
    EXPECT_EQ(mark.lastId, 7);
    EXPECT_EQ(mark.lost, 2U);
    EXPECT_EQ(mark.lastLost, 1699999500);

    for (std::int64_t id = 8; id <= 10; ++id) {
        mark.lastId = id;
        mark.reset = id == 10 ? std::optional<PendingReset>(PendingReset{"trail.old", 2, "why", "kept"}) : std::nullopt;
        ASSERT_TRUE(file.Save(mark));
        EXPECT_EQ(std::filesystem::file_size(path), TrailWatermark::kFileSize);
    }
    Watermark read;
    ASSERT_EQ(TrailWatermark(path).Read(read, &problem), TrailWatermark::State::kRead);
    EXPECT_EQ(read.lastId, 10);
    ASSERT_TRUE(read.reset);
    EXPECT_EQ(read.reset->keptAs, "trail.old");

    // Saves 8 and 10 went to the first slot, 9 to the second: the tenth torn.
    std::string bytes = ReadBytes(path);
    bytes[60] ^= 0x01;
    WriteBytes(path, bytes);
    ASSERT_EQ(TrailWatermark(path).Read(read, &problem), TrailWatermark::State::kRead);
    EXPECT_EQ(read.lastId, 9);
    EXPECT_FALSE(read.reset);

    bytes[TrailWatermark::kSlotSize + 30] ^= 0x01;
    WriteBytes(path, bytes);
    EXPECT_EQ(TrailWatermark(path).Read(read, &problem), TrailWatermark::State::kDamaged);

    std::filesystem::remove(path);
    EXPECT_EQ(TrailWatermark(path).Read(read, &problem), TrailWatermark::State::kMissing);
}

// A start reads the file and saves again: that save goes to the slot not
// holding what was read, so that torn it still leaves what was read.
TEST(TrailWatermarkTest, TheFirstSaveAfterAReadSparesTheSlotItRead)
{
    kesto::testing::TempDir dir;
    const std::string path = dir / "trail.watermark";
    Watermark mark;
    {
        TrailWatermark file(path);
        for (std::int64_t id = 1; id <= 3; ++id) {
            mark.lastId = id;
            ASSERT_TRUE(file.Save(mark));
        }
    }
    TrailWatermark file(path);
    Watermark read;
    std::string problem;
    ASSERT_EQ(file.Read(read, &problem), TrailWatermark::State::kRead);
    ASSERT_EQ(read.lastId, 3);
    const std::string before = ReadBytes(path);
    read.lastId = 4;
    ASSERT_TRUE(file.Save(read));
    std::string bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), TrailWatermark::kFileSize);
    const std::size_t written = bytes.compare(0, TrailWatermark::kSlotSize, before, 0, TrailWatermark::kSlotSize) != 0
                                    ? 0
                                    : TrailWatermark::kSlotSize;
    bytes[written + 30] ^= 0x01;
    WriteBytes(path, bytes);
    ASSERT_EQ(TrailWatermark(path).Read(read, &problem), TrailWatermark::State::kRead);
    EXPECT_EQ(read.lastId, 3);
}

// A pending reset names where the earlier trail goes: only a plain name in
// the trail's own directory is taken, anything else makes the file unusable.
TEST(TrailWatermarkTest, APendingResetKeptElsewhereThanBesideTheTrailIsRefused)
{
    kesto::testing::TempDir dir;
    const std::string path = dir / "trail.watermark";
    const struct {
        const char* keptAs;
        TrailWatermark::State state;
    } cases[] = {
        {"trail.old-20240101T000000Z", TrailWatermark::State::kRead},
        {"", TrailWatermark::State::kDamaged},
        {".trail.old", TrailWatermark::State::kDamaged},
        {"../trail.old", TrailWatermark::State::kDamaged},
        {"sub/trail.old", TrailWatermark::State::kDamaged},
        {"/var/trail.old", TrailWatermark::State::kDamaged},
    };
    for (const auto& c : cases) {
        WriteBytes(path, std::string(R"({"LastId": 7, "LastTime": 1, "LostEntries": 0, "FirstLost": 0, )") +
                             R"("LastLost": 0, "Reset": {"KeptAs": ")" + c.keptAs +
                             R"(", "Category": 2, "Message": "why", "Parameter": ""}})");
        Watermark read;
        std::string problem;
        EXPECT_EQ(TrailWatermark(path).Read(read, &problem), c.state) << c.keptAs;
    }
}

}  // namespace
}  // namespace korvan::report
