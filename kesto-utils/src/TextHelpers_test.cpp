/*
 * Runs tables of inputs through the subscript markup, the translation rules and the alphanumeric
 * pair, including empty and non-ASCII text.
 */
#include "kesto-utils/TextHelpers.h"

#include <gtest/gtest.h>

namespace kesto {
namespace {

TEST(TextHelpersTest, SubscriptMarkupWrapsEveryDigitRun)
{
    // In the last input the literal is split before "5", because a hex escape would otherwise take
    // that digit as part of its value.
    const std::pair<const char*, const char*> cases[] = {
        {"CO2", "CO<sub>2</sub>"},
        {"H2O 12", "H<sub>2</sub>O <sub>12</sub>"},
        {"2 l", "<sub>2</sub> l"},
        {"no digits", "no digits"},
        {"", ""},
        {"\xC2\xB2" "5", "\xC2\xB2<sub>5</sub>"},  // only ASCII digits count
    };
    for (const auto& [text, marked] : cases) {
        EXPECT_EQ(AddSubscriptMarkup(text), marked) << text;
    }
}

TEST(TextHelpersTest, TranslatableTextPrefersTheFixedTextAndIsEmptyWithoutAnId)
{
    // Each case gives the id and the fixed text, then the three expected results. The subscript of
    // the id ignores the fixed text, while the translated one uses it.
    struct Case {
        TranslatableText text;
        const char* translated;
        const char* idWithSubscript;
        const char* translatedWithSubscript;
    };
    // Without a catalogue gettext gives the id back.
    const Case cases[] = {
        {{"CO2 LEVEL", ""}, "CO2 LEVEL", "CO<sub>2</sub> LEVEL", "CO<sub>2</sub> LEVEL"},
        {{"CO2 LEVEL", "O2 fixed"}, "O2 fixed", "CO<sub>2</sub> LEVEL", "O<sub>2</sub> fixed"},
        {{"", "fixed 1"}, "", "", ""},
        {{"", ""}, "", "", ""},
    };
    for (const auto& c : cases) {
        // Names the failing case, since the three checks below look alike for all of them.
        SCOPED_TRACE(c.text.messageId + "|" + c.text.fixedText);
        EXPECT_EQ(c.text.GetTranslated(), c.translated);
        EXPECT_EQ(c.text.GetMessageIdWithSubscript(), c.idWithSubscript);
        EXPECT_EQ(c.text.GetTranslatedWithSubscript(), c.translatedWithSubscript);
    }
}

TEST(TextHelpersTest, AlphanumericPairKeepsOnlyLettersAndDigitsAndComparesTheFirst)
{
    EXPECT_TRUE(AlphanumericPair::IsAlphanumeric("Ab12"));
    EXPECT_TRUE(AlphanumericPair::IsAlphanumeric(""));
    // The accented letter is two bytes above the ASCII range, so it is refused like a space or a
    // line end.
    for (const char* bad : {"a b", "a-1", "x\n", "\xC3\xA4", "a;"}) {
        EXPECT_FALSE(AlphanumericPair::IsAlphanumeric(bad)) << bad;
    }

    const AlphanumericPair kept("LID1", "Agar2");
    EXPECT_EQ(kept.GetFirst(), "LID1");
    EXPECT_EQ(kept.GetSecond(), "Agar2");
    // Both texts are dropped separately, and IsEmpty is true.
    const AlphanumericPair dropped("LID 1", "Agar-2");
    EXPECT_TRUE(dropped.IsEmpty());
    EXPECT_EQ(dropped.GetSecond(), "");
    EXPECT_EQ(AlphanumericPair("A1").GetSecond(), "");
    // The second texts differ, yet the pairs are equal.
    EXPECT_TRUE(AlphanumericPair("A1", "x") == AlphanumericPair("A1", "y"));
    EXPECT_FALSE(AlphanumericPair("A1") == AlphanumericPair("A2"));
    EXPECT_TRUE(AlphanumericPair().IsEmpty());
}

}  // namespace
}  // namespace kesto
