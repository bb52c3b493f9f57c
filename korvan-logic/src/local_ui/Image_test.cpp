/*
 * Checks Image through real files in a temporary directory, comparing the complete resulting text
 * wherever possible. The first fixture writes an SVG and loads it; the second adds a gettext
 * catalogue compiled during set-up and switches the process to it for one test. The cases cover
 * layer switching, placeholders, size parsing, reloading after failure or Unload, translation and
 * escaping.
 */
#include "korvan-logic/local_ui/Image.h"

#include <libintl.h>

#include <clocale>
#include <cstdlib>

#include <gtest/gtest.h>

#include "kesto-utils/testing/LogCapture.h"
#include "kesto-utils/testing/TempDir.h"

namespace korvan::local_ui {
namespace {

// One hidden layer, one shown layer and one whose style is neither form, so a single text covers
// both directions of switching and the case that has to stay untouched.
const std::string kLayered =
    R"(<svg width="320" height="214"><g id="$[Button]" style="display:none">B</g>)"
    R"(<g id="$[Other]" style="display:inline">O</g><g id="$[Odd]" style="fill:red">X</g></svg>)";

class ImageTest : public ::testing::Test {
protected:
    // Reuses one file name. The Image reads the file in its constructor, so an image made earlier
    // keeps its text when the next call overwrites the file.
    Image Make(const std::string& content)
    {
        dir.WriteFile("screen.svg", content);
        return Image(dir / "screen.svg");
    }
    kesto::testing::TempDir dir;
};

TEST_F(ImageTest, HiddenLayersArePaddedSoSwitchingKeepsTheLength)
{
    Image image = Make(kLayered);
    const std::string loaded = image.GetFinalSVGData();
    EXPECT_NE(loaded.find(R"(id="$[Button]" style="display:none"  >)"), std::string::npos);
    // Only one of the three groups is hidden in the source, so loading adds a single pair of
    // spaces.
    EXPECT_EQ(loaded.size(), kLayered.size() + 2);

    image.SetLayerVisibility("$[Button]", true);
    image.SetLayerVisibility("$[Other]", false);
    const std::string switched = image.GetFinalSVGData();
    EXPECT_EQ(switched.size(), loaded.size());
    EXPECT_NE(switched.find(R"(id="$[Button]" style="display:inline">)"), std::string::npos);
    EXPECT_NE(switched.find(R"(id="$[Other]" style="display:none"  >)"), std::string::npos);

    // Already in the wanted state, unknown, or without a visibility form: no change.
    image.SetLayerVisibility({{"$[Button]", true}, {"$[Other]", false}, {"$[Missing]", false}, {"$[Odd]", false}});
    EXPECT_EQ(image.GetFinalSVGData(), switched);
}

TEST_F(ImageTest, PlaceholdersAreFilledFromTheLoadedTextEachTime)
{
    Image image = Make(R"(<svg width="1" height="1">${a}|${missing}|${b}|${a</svg>)");
    // No layer "x" exists; the call only creates the working copy, which shows that the filling
    // below does not depend on there being none.
    image.SetLayerVisibility("x", true);
    image.ReplacePlaceholders({{"a", "A"}, {"b", "B"}});
    EXPECT_EQ(image.GetFinalSVGData(), R"(<svg width="1" height="1">A|${missing}|B|${a</svg>)");
    image.ReplacePlaceholders({{"b", "2"}});
    // The second map has no "a", so its placeholder is back: the earlier "A" was written to the
    // copy and not to the loaded text.
    EXPECT_EQ(image.GetFinalSVGData(), R"(<svg width="1" height="1">${a}|${missing}|2|${a</svg>)");
}

TEST_F(ImageTest, OnlyTemplateValuesExpandAndOnlyOneLevelDeep)
{
    Image image = Make(R"(<svg width="1" height="1">[${message}] [${note}]</svg>)");
    // A note typed by a user that looks like a placeholder, and values that refer
    // to themselves or to each other, all end after one level.
    image.ReplacePlaceholders({{"message", "LID ${lid_type} ${message} ${note}"},
                               {"lid_type", "${message}"},
                               {"note", "${note}${lid_type}"}},
                              {"message"});
    // Only message is a template. Its own three placeholders are replaced by raw values, so the
    // inner ${message} brings in its unexpanded text, while the separate ${note} is inserted
    // exactly as given.
    EXPECT_EQ(image.GetFinalSVGData(),
              R"(<svg width="1" height="1">[LID ${message} LID ${lid_type} ${message} ${note} ${note}${lid_type}] [${note}${lid_type}]</svg>)");
}

TEST_F(ImageTest, SizesAreTheIntegerPartOfTheFirstAttribute)
{
    struct Case {
        std::string svg;
        int width;
        int height;
    };
    // The third case takes 3 because the search for the attribute also matches the end of
    // stroke-width, and its height shows the leading blank being skipped. In the fifth,
    // 99999999999 does not fit an int; in the last, the value has no closing quote.
    const Case cases[] = {
        {R"(<svg width="320" height="240">)", 320, 240},
        {R"(<svg width="320px" height="213.5mm">)", 320, 213},
        {R"(<svg stroke-width="3" width="320" height=" 214">)", 3, 214},
        {R"(<svg height="240">)", -1, 240},
        {R"(<svg width="wide" height="99999999999">)", -1, -1},
        {R"(<svg width="12)", -1, -1},
    };
    for (const auto& c : cases) {
        Image image = Make(c.svg);
        EXPECT_EQ(image.GetWidth(), c.width) << c.svg;
        EXPECT_EQ(image.GetHeight(), c.height) << c.svg;
    }
    kesto::testing::LogCapture log;
    EXPECT_EQ(Image::GetInteger("<svg>", "width", 0), -1);
    EXPECT_TRUE(log.Contains("Parameter \"width\" has not been found in XML Structure!"));
    EXPECT_EQ(Image::GetInteger(R"(<svg width="1)", "width", 0), -1);
    EXPECT_TRUE(log.Contains("Parameter \"width\" has no ending in the XML Structure!"));
    EXPECT_EQ(Image::GetInteger(R"(<svg width="x">)", "width", 0), -1);
    EXPECT_TRUE(log.Contains("Parameter value \"x\" could not be converted to an integer!"));
}

TEST_F(ImageTest, MissingFileGivesNoTextAndIsReadAgainOnNextUse)
{
    kesto::testing::LogCapture log;
    // The constructor already tries to load and fails. Each call below tries again, and none of
    // them throws.
    Image image(dir / "later.svg");
    EXPECT_EQ(image.GetWidth(), -1);
    EXPECT_EQ(image.GetFinalSVGData(), "");
    image.SetLayerVisibility("a", true);
    image.ReplacePlaceholders({{"a", "b"}});
    EXPECT_TRUE(log.Contains("Could not load file: " + (dir / "later.svg")));
    EXPECT_TRUE(log.Contains("No SVG Data loaded, file not found: "));
    EXPECT_TRUE(log.Contains("No SVG Data file found: "));

    dir.WriteFile("later.svg", R"(<svg width="320" height="240"/>)");
    EXPECT_EQ(image.GetFinalSVGData(), R"(<svg width="320" height="240"/>)");
    EXPECT_EQ(image.GetHeight(), 240);

    dir.WriteFile("later.svg", R"(<svg width="320" height="214"/>)");
    // The old height shows that the overwritten file is not read while a text is still loaded.
    EXPECT_EQ(image.GetHeight(), 240);
    image.Unload();
    // This call has to come before the height check, since it triggers the reading that updates
    // the sizes.
    EXPECT_EQ(image.GetFinalSVGData(), R"(<svg width="320" height="214"/>)");
    EXPECT_EQ(image.GetHeight(), 214);
}

// Translations come from a catalogue compiled here and chosen through LANGUAGE.
class ImageTranslationTest : public ImageTest {
protected:
    void SetUp() override
    {
        // The entry with the empty msgid is the catalogue header, which declares the character
        // set. The text for OK contains all five characters that EscapeXml replaces.
        dir.WriteFile("xx.po",
                      "msgid \"\"\nmsgstr \"Content-Type: text/plain; charset=UTF-8\\n\"\n\n"
                      "msgid \"OK\"\nmsgstr \"Bien <&> \\\"s'il\\\"\"\n\n"
                      "msgid \"YES\"\nmsgstr \"JA\"\n");
        // gettext looks for a catalogue under the bound directory as
        // language/LC_MESSAGES/domain.mo, so these names have to agree with LANGUAGE and the
        // domain set below.
        std::filesystem::create_directories(dir.Path() / "locale/xx/LC_MESSAGES");
        const std::string command = "msgfmt -o " + (dir / "locale/xx/LC_MESSAGES/korvan-image-test.mo") + " " +
                                    (dir / "xx.po");
        ASSERT_EQ(std::system(command.c_str()), 0);
        // A null argument only queries the current value. It is kept as a std::string because the
        // returned pointer may not stay valid once the setting changes.
        previousDomain = textdomain(nullptr);
        bindtextdomain("korvan-image-test", (dir / "locale").c_str());
        bind_textdomain_codeset("korvan-image-test", "UTF-8");
        textdomain("korvan-image-test");
        previousLocale = std::setlocale(LC_MESSAGES, nullptr);
        // GNU gettext ignores LANGUAGE while the message locale is plain "C", so another locale
        // has to be chosen first.
        std::setlocale(LC_MESSAGES, "C.UTF-8");
        setenv("LANGUAGE", "xx", 1);
    }
    // Domain and locale belong to the whole process and would otherwise carry over into the tests
    // that run afterwards.
    void TearDown() override
    {
        unsetenv("LANGUAGE");
        std::setlocale(LC_MESSAGES, previousLocale.c_str());
        textdomain(previousDomain.c_str());
    }
    std::string previousDomain;
    std::string previousLocale;
};

TEST_F(ImageTranslationTest, MarkedTextsAreTranslatedOnceAndEscaped)
{
    // Whether LANGUAGE takes effect under C.UTF-8 depends on the C library, so the test asks
    // gettext directly and skips if the catalogue is not used.
    if (std::string(gettext("YES")) != "JA") {
        GTEST_SKIP() << "LANGUAGE is not honoured under C.UTF-8 here";
    }
    // The unclosed "_(open" has to come last: the search for the end marker does not stop at tags
    // and would run on to the next ")<".
    Image image = Make(R"(<svg width="1" height="1"><text>_(OK)</text><text>_(YES)</text>)"
                       R"(<text>_(NOT TRANSLATED)</text><text>_(open</text></svg>)");
    EXPECT_EQ(image.GetFinalSVGData(),
              R"(<svg width="1" height="1"><text>Bien &lt;&amp;&gt; &quot;s&apos;il&quot;</text><text>JA</text>)"
              R"(<text>NOT TRANSLATED</text><text>_(open</text></svg>)");
}

TEST(EscapeXmlTest, EscapesTheFiveSpecialCharactersOnly)
{
    // The input also holds a placeholder and a non-ASCII letter, both of which have to come
    // through unchanged.
    EXPECT_EQ(EscapeXml(R"(a<b>&"c'd ${x} é)"), "a&lt;b&gt;&amp;&quot;c&apos;d ${x} é");
}

}  // namespace
}  // namespace korvan::local_ui
