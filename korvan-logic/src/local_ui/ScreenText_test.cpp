/*
 * Checks the helpers that turn numbers and texts into what the screens draw: times, bar widths, QR
 * placement and paths, number formatting, placeholder filling and line fitting. The calls take
 * plain values, so no window is needed. The tests share nothing but the process locale, which one
 * of them switches and puts back. In the fitting tests a TextLine carries a font and a width,
 * MeasureText measures against that width, and an empty result from FitTextLines means that the
 * caller's lines fit as they are.
 */
#include "korvan-logic/local_ui/ScreenText.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "kesto-utils/testing/TempDir.h"

namespace korvan::local_ui {
namespace {

TEST(ScreenTextTest, MinutesAndSecondsRoundHalfUp)
{
    // The whole time is rounded before it is split, so 59.5 becomes 60 and then 1:00, not 0:60.
    // Minutes run on past the hour, and negative times show as 0:00.
    const std::pair<float, const char*> cases[] = {{0.0F, "0:00"},   {9.5F, "0:10"},    {599.4F, "9:59"},
                                                   {7200.0F, "120:00"}, {65.4F, "1:05"}, {59.5F, "1:00"},
                                                   {0.4F, "0:00"},   {3600.0F, "60:00"}, {-3.0F, "0:00"}};
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(FormatMinutesSeconds(seconds), text) << seconds;
    }
}

TEST(ScreenTextTest, ProgressBarMovesInTenthsOfTheElapsedShare)
{
    struct Case {
        float total, remaining, bar, shown;
    };
    // With 55 of 100 left the elapsed 45 percent drops to 40, and 45 of 90 gives exactly 50.
    // Remaining time above the total empties the bar but is still shown as 61. A total of zero
    // must not divide.
    const Case cases[] = {{60, 60, 0, 60}, {60, 0, 100, 0},  {60, 61, 0, 61},    {0, -1, 100, 0},
                          {0, 0.5F, 50, 0.5F}, {100, 55, 40, 55}, {100, -5, 100, 0}, {90, 45, 50, 45}};
    for (const auto& c : cases) {
        // No case expects -1, so a call that leaves the output unwritten fails.
        float shown = -1;
        EXPECT_EQ(ProgressBarWidth(c.total, c.remaining, &shown), c.bar) << c.total << " " << c.remaining;
        EXPECT_EQ(shown, c.shown) << c.total << " " << c.remaining;
    }
}

TEST(ScreenTextTest, QrCodeFillsTheSquareWithWholePixelsPerModule)
{
    // 29 modules of 8 pixels take 232, and 4 pixels on either side make 240.
    const QrPlacement placement = PlaceQrCode(29, 4);
    EXPECT_EQ(placement.scale, 8.0F);
    EXPECT_EQ(placement.position, 4.0F);
    EXPECT_EQ(PlaceQrCode(0, 4).scale, 0.0F);  // no division by zero

    const QrDrawing drawing = DrawQrCode("<Sample id=\"1\"/>");
    // A QR symbol has 17 plus a multiple of 4 modules a side, so this holds for whichever size the
    // text needs.
    EXPECT_EQ((drawing.modules - 17) % 4, 0);
    EXPECT_EQ(drawing.path.rfind("M", 0), 0U);
    // No point is allowed: the coordinates are whole modules, and scaling is left to the
    // placement.
    EXPECT_EQ(drawing.path.find_first_not_of("Mhvz0123456789,-"), std::string::npos);
}

// Numbers in SVG attributes must keep their point when the language writes a comma.
TEST(ScreenTextTest, NumbersKeepThePointInACommaLanguage)
{
    kesto::testing::TempDir dir;
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + (dir.Path() / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "localedef cannot build de_DE here";
    }
    // The C library searches LOCPATH for locales, so it must be set before de_DE is asked for.
    setenv("LOCPATH", dir.Path().c_str(), 1);
    // Kept as a string of its own, because a later setlocale call may overwrite the buffer it
    // returns.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    char printed[32];
    // Proves that the comma locale is active; otherwise the two checks after it would show
    // nothing.
    std::snprintf(printed, sizeof(printed), "%f", 40.0);
    EXPECT_STREQ(printed, "40,000000");  // what "%f" would have put into the picture
    EXPECT_EQ(FormatFixed(40.0), "40.000000");
    EXPECT_EQ(FormatFixed(8.0F), "8.000000");
    std::setlocale(LC_ALL, previous.c_str());
    unsetenv("LOCPATH");
}

TEST(ScreenTextTest, PlaceholdersAreFilledOnceAndLiterally)
{
    // The text put in for lid looks like a placeholder and stays, although x has a value; only the
    // template's own x becomes 1. An unclosed placeholder is copied as it is.
    EXPECT_EQ(ExpandPlaceholders("LID ${lid} ${x} ${open", {{"lid", "${x}"}, {"x", "1"}}), "LID ${x} 1 ${open");
}

TEST(ScreenTextTest, TextsThatFitKeepTheirLines)
{
    const std::vector<TextLine> lines(3, TextLine{18, true, 294});
    EXPECT_FALSE(FitTextLines({"A USER IS ALREADY", "LOGGED IN", " "}, lines));
}

TEST(ScreenTextTest, LongTextsAreSpreadEvenlyOverTheLines)
{
    const std::vector<TextLine> lines(3, TextLine{18, true, 294});
    const std::string text = "CALIBRATION OF ANEMOMETER HAS EXPIRED. DO YOU WANT TO CONTINUE ANYWAY?";
    EXPECT_FALSE(SpreadWords({text}, lines));  // too long for three lines of this size
    const std::vector<TextLine> five(5, TextLine{16, true, 294});
    const auto fitted = FitTextLines({" ", text, " "}, five);
    ASSERT_TRUE(fitted);
    std::string joined;
    for (const auto& line : *fitted) {
        EXPECT_LE(MeasureText(line, five[0]), 294) << line;
        // Empty lines add no blank, so equality with the text proves that no word was lost,
        // repeated or moved.
        joined += (joined.empty() || line.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, text);

    // Two lines' worth use the first two lines; one line's worth the middle one.
    const auto two = FitTextLines({"", "ZU SCHWACHEM AKKU HERUNTERGEFAHREN", ""}, lines);
    ASSERT_TRUE(two);
    EXPECT_FALSE((*two)[0].empty());
    EXPECT_FALSE((*two)[1].empty());
    EXPECT_EQ((*two)[2], "");
    // Only the third text is too wide for its line, which is enough to spread all of them anew.
    // The empty entry leaves no double blank.
    const auto one = FitTextLines({"DUMP", "", "OK, TOO LONG FOR ITS LINE"}, {{18, true, 500}, {18, true, 500}, {18, true, 100}});
    ASSERT_TRUE(one);
    EXPECT_EQ((*one)[0], "");
    EXPECT_EQ((*one)[1], "DUMP OK, TOO LONG FOR ITS LINE");
}

TEST(ScreenTextTest, TextBeyondAllLinesEndsWithAnEllipsis)
{
    const std::vector<TextLine> lines(2, TextLine{18, true, 120});
    // A word without blanks cannot be wrapped and has to be cut.
    const auto fitted = FitTextLines({"A", std::string(200, 'W')}, lines);
    ASSERT_TRUE(fitted);
    EXPECT_LE(MeasureText((*fitted)[1], lines[1]), 120);
    EXPECT_NE((*fitted)[1].find("\xE2\x80\xA6"), std::string::npos);
    // The input may have fewer entries than there are lines.
    const auto words = FitTextLines({"ONE TWO THREE FOUR FIVE SIX SEVEN EIGHT NINE TEN"}, lines);
    ASSERT_TRUE(words);
    EXPECT_LE(MeasureText((*words)[0], lines[0]), 120);
    EXPECT_LE(MeasureText((*words)[1], lines[1]), 120);
    EXPECT_EQ((*words)[0].rfind("ONE", 0), 0U);
}

}  // namespace
}  // namespace korvan::local_ui
