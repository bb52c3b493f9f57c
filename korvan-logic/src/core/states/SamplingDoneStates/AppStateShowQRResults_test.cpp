/*
 * Checks the QR encoder and the SVG path builder of AppStateShowQRResults directly, with no window
 * or running state. The first test counts the dark runs in an encoded grid, then reads the built
 * path back into a second grid and compares the two. The second test probes text lengths around
 * the capacity limits, where the code grows by a version or no longer fits.
 */
#include "korvan-logic/core/states/SamplingDoneStates/AppStateShowQRResults.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

using Qr = AppStateShowQRResults;

// Counts rectangles by their "M", the move command that opens one and occurs nowhere else in an
// item.
int Items(const std::string& path)
{
    int count = 0;
    for (std::size_t at = path.find('M'); at != std::string::npos; at = path.find('M', at + 1)) {
        ++count;
    }
    return count;
}

// One rectangle per run of dark modules in a row; painting the rectangles
// back onto a grid gives exactly the code's modules.
TEST(QrResultCodeTest, PathHasOneRectanglePerRunOfDarkModulesShiftedByTheBorder)
{
    const auto code = Qr::EncodeText("x", Qr::QrLevel::Medium);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size, 21);
    int dark = 0;
    int runs = 0;
    for (int y = 0; y < code->size; ++y) {
        for (int x = 0; x < code->size; ++x) {
            dark += code->IsDark(x, y) ? 1 : 0;
            // A run is counted at its first module: dark, with the left edge or a light module
            // before it.
            runs += code->IsDark(x, y) && (x == 0 || !code->IsDark(x - 1, y)) ? 1 : 0;
        }
    }
    for (const int border : {0, 4}) {
        const std::string path = Qr::BuildQrCodePath(border, *code);
        EXPECT_EQ(Items(path), runs);
        // Fewer rectangles than dark modules shows that neighbours were really merged.
        EXPECT_LT(runs, dark);
        std::vector<bool> painted(static_cast<std::size_t>(code->size * code->size), false);
        std::istringstream items(path);
        std::string item;
        while (items >> item) {
            int x = 0;
            int y = 0;
            int width = 0;
            int back = 0;
            char tail = 0;
            // For "M4,4h7v1h-7z" this reads x 4, y 4, width 7, back 7 and tail 'z'.
            ASSERT_EQ(std::sscanf(item.c_str(), "M%d,%dh%dv1h-%d%c", &x, &y, &width, &back, &tail), 5) << item;
            ASSERT_EQ(tail, 'z');
            ASSERT_EQ(width, back);
            for (int i = 0; i < width; ++i) {
                const int column = x - border + i;
                ASSERT_TRUE(column >= 0 && column < code->size && y - border >= 0 && y - border < code->size);
                painted[static_cast<std::size_t>((y - border) * code->size + column)] = true;
            }
        }
        EXPECT_EQ(painted, code->dark) << "border " << border;
        // The finder pattern's top row leads, with no space before it.
        const std::string first = "M" + std::to_string(border) + "," + std::to_string(border) + "h7v1h-7z ";
        EXPECT_EQ(path.rfind(first, 0), 0U);
        EXPECT_EQ(path.find("  "), std::string::npos);
        EXPECT_NE(path.back(), ' ');
    }
}

TEST(QrResultCodeTest, SizesAroundTheLimitsOfTheLevels)
{
    // The side is 17 + 4 * version modules, so version 25 gives 117 and version 26 gives 121.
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
