#include "korvan-logic/local_ui/PictureCache.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <unistd.h>

#include <gdkmm/wrap_init.h>
#include <giomm/init.h>
#include <gtest/gtest.h>

namespace korvan::local_ui {
namespace {

// The pictures' wrappers, without a display.
class PictureCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Gio::init();
        Gdk::wrap_init();
    }
};

std::string Svg(const std::string& body)
{
    return R"(<svg xmlns="http://www.w3.org/2000/svg" width="120" height="60">)"
           R"(<rect width="120" height="60" fill="#ffffff"/>)" +
           body + "</svg>";
}

const std::string kWord = R"(<text x="4" y="40" font-family="DejaVu Sans" font-size="16">OK</text>)";

// The font files this process has mapped.
std::set<std::string> MappedFonts()
{
    std::set<std::string> fonts;
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.ends_with(".ttf") || line.ends_with(".otf")) {
            fonts.insert(line.substr(line.find_last_of('/') + 1));
        }
    }
    return fonts;
}

std::string Bytes(const Glib::RefPtr<Gdk::Pixbuf>& picture)
{
    return std::string(reinterpret_cast<const char*>(picture->get_pixels()), picture->get_byte_length());
}

// Lines left blank (a translation of a single space, an empty line of a long
// message) draw nothing and open no font besides the one the screen names. The
// renderer keeps every font it opened, so this runs in a process of its own.
TEST_F(PictureCacheTest, BlankTextsOpenNoOtherFont)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            RasteriseSvg(Svg(R"(<g font-family="DejaVu Sans"><text x="4" y="20"> </text>)"
                             R"(<text x="4" y="30" data-note="a > b">)"
                             "\n\t </text></g>" +
                             kWord),
                         120, 60);
            const auto fonts = MappedFonts();
            for (const auto& font : fonts) {
                std::fprintf(stderr, "%s\n", font.c_str());
            }
            _exit(fonts == std::set<std::string>{"DejaVuSans.ttf"} ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Blank texts emptied leave the picture as it was: byte for byte the same as
// without them, and texts with something to show are still drawn.
TEST_F(PictureCacheTest, BlankTextsLeaveThePictureAsItWas)
{
    const std::string blankFirst = R"(<text x="4" y="20" font-family="DejaVu Sans"> </text>)" + kWord;
    const std::string quotedCloser = R"(<text x="4" y="20" data-note='x>y' font-family="DejaVu Sans">  </text>)" + kWord;
    const std::string selfClosed = R"(<text x="4" y="20"/>)" + kWord;
    for (const auto& body : {blankFirst, quotedCloser, selfClosed}) {
        EXPECT_EQ(Bytes(RasteriseSvg(Svg(body), 120, 60)), Bytes(RasteriseSvg(Svg(kWord), 120, 60))) << body;
    }
    EXPECT_NE(Bytes(RasteriseSvg(Svg(kWord), 120, 60)), Bytes(RasteriseSvg(Svg(""), 120, 60)));
}

}  // namespace
}  // namespace korvan::local_ui
