/*
 * Pins down the string helpers at their edges: empty text, differing case, bytes above 127, and
 * replacements that contain the pattern.
 */
#include "kesto-utils/StringUtils.h"

#include <gtest/gtest.h>

namespace {

TEST(CaseInsensitiveCompareTest, OrdersIgnoringCase)
{
    const kesto::CaseInsensitiveCompare less;
    // False in both directions is how an ordering says that two keys are equal.
    EXPECT_FALSE(less("Mail", "mail"));
    EXPECT_FALSE(less("mail", "Mail"));
    EXPECT_TRUE(less("ab", "ABC"));
    EXPECT_FALSE(less("ABC", "ab"));
    EXPECT_TRUE(less("Apple", "banana"));
    EXPECT_FALSE(less("", ""));
    EXPECT_TRUE(less("", "a"));
    // Bytes above 127 compare as unsigned values.
    EXPECT_TRUE(less("z", "\xC3\xA9"));

    kesto::CaseInsensitiveStringMap<int> attributes;
    attributes["Mail"] = 1;
    // Finds the "Mail" entry and overwrites its value, so the map ends with two entries.
    attributes["MAIL"] = 2;
    attributes["cn"] = 3;
    EXPECT_EQ(attributes.size(), 2U);
    EXPECT_EQ(attributes.at("mail"), 2);
    EXPECT_EQ(attributes.begin()->first, "cn");
}

TEST(StringUtilsTest, ToLowerChangesOnlyLetters)
{
    EXPECT_EQ(kesto::ToLower("MiXeD 123-_"), "mixed 123-_");
    EXPECT_EQ(kesto::ToLower(""), "");
}

TEST(StringUtilsTest, ReplaceAllNeverSearchesInsertedText)
{
    EXPECT_EQ(kesto::ReplaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(kesto::ReplaceAll("a&b&&c", "&", "&amp;"), "a&amp;b&amp;&amp;c");
    EXPECT_EQ(kesto::ReplaceAll("abcabc", "abc", ""), "");
    EXPECT_EQ(kesto::ReplaceAll("xyz", "q", "r"), "xyz");
    // Matches do not overlap: the first turns "aaaa" into "baa", and the search resumes at index 1
    // for the second.
    EXPECT_EQ(kesto::ReplaceAll("aaaa", "aa", "b"), "bb");
    EXPECT_EQ(kesto::ReplaceAll("abc", "", "x"), "abc");
}

}  // namespace
