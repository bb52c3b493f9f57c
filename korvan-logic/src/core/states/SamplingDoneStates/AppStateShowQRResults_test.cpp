#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"

#include <string>

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

using Qr = AppStateShowQRResults;

int Items(const std::string& path)
{
    int count = 0;
    for (std::size_t at = path.find('M'); at != std::string::npos; at = path.find('M', at + 1)) {
        ++count;
    }
    return count;
}

TEST(QrResultCodeTest, PathHasOneClosedSquarePerDarkModuleShiftedByTheBorder)
{
    const auto code = Qr::EncodeText("x", Qr::QrLevel::Medium);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size, 21);
    int dark = 0;
    for (bool module : code->dark) {
        dark += module ? 1 : 0;
    }
    const std::string path = Qr::BuildQrCodePath(0, *code);
    EXPECT_EQ(Items(path), dark);
    // The finder pattern's corner leads, with no space before it.
    EXPECT_EQ(path.rfind("M0,0h1v1h-1z M1,0h1v1h-1z ", 0), 0U);
    EXPECT_EQ(path.find("  "), std::string::npos);
    EXPECT_NE(path.back(), ' ');
    EXPECT_EQ(Qr::BuildQrCodePath(4, *code).rfind("M4,4h1v1h-1z M5,4h1v1h-1z ", 0), 0U);
}

TEST(QrResultCodeTest, SizesAroundTheLimitsOfTheLevels)
{
    struct Case {
        std::size_t bytes;
        Qr::QrLevel level;
        int size;  // 0: no code fits
    };
    // Byte capacities: version 25 M 997, version 26 M 1059; version 40 L 2953.
    const Case cases[] = {
        {997, Qr::QrLevel::Medium, 117}, {998, Qr::QrLevel::Medium, 121}, {1100, Qr::QrLevel::Low, 113},
        {2953, Qr::QrLevel::Low, 177},   {2954, Qr::QrLevel::Low, 0},     {2400, Qr::QrLevel::Medium, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes));
        // Lower-case letters keep the text in byte mode.
        const auto code = Qr::EncodeText(std::string(c.bytes, 'x'), c.level);
        EXPECT_EQ(code ? code->size : 0, c.size);
    }
}

}  // namespace
}  // namespace korvan::core
