#include "korvan-logic/user/DeviceTokens.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/Encoding.h"

namespace korvan::user {
namespace {

constexpr kesto::DateTime kGiven = 1'800'000'000;

// The cookie's name=value, without its attributes.
std::string PairOf(const std::string& setCookie)
{
    return setCookie.substr(0, setCookie.find(';'));
}

std::string ValueOf(const std::string& setCookie)
{
    const auto pair = PairOf(setCookie);
    return pair.substr(pair.find('=') + 1);
}

// A token names its user and its day: it stands for a device of that name only,
// under the key that made it, unchanged, for a year; and a restart with the
// same key knows it again, as nothing but the key is kept.
TEST(DeviceTokensTest, ATokenIsKnownForItsNameUnderItsKeyForAYear)
{
    const auto key = DeviceTokens::RandomKey();
    const DeviceTokens tokens(key);
    const auto cookie = tokens.IssueCookie("sa", kGiven);
    ASSERT_TRUE(cookie);
    EXPECT_EQ(cookie->rfind(DeviceTokens::CookieName("sa") + "=", 0), 0U) << *cookie;
    EXPECT_NE(cookie->find("; Max-Age=31536000; Path=/api; HttpOnly; SameSite=Strict"), std::string::npos) << *cookie;
    const std::string field = "theme=dark; " + PairOf(*cookie) + "; other=1";
    const auto device = tokens.DeviceOf(field, "sa", kGiven + 10);
    EXPECT_EQ(device.size(), 32U);
    EXPECT_EQ(DeviceTokens(key).DeviceOf(field, "sa", kGiven + 10), device) << "after a restart";
    EXPECT_NE(tokens.DeviceOf(PairOf(*tokens.IssueCookie("sa", kGiven)), "sa", kGiven), device)
        << "each device its own";

    const std::string value = ValueOf(*cookie);
    std::string altered = value;
    altered[10] = altered[10] == 'A' ? 'B' : 'A';
    const auto other = DeviceTokens::CookieName("ua1");
    // A genuine token of "sb", a name as long as "sa".
    const std::string sameLength = ValueOf(*tokens.IssueCookie("sb", kGiven));
    ASSERT_NE(tokens.DeviceOf(DeviceTokens::CookieName("sb") + "=" + sameLength, "sb", kGiven), "");
    // sa's token with its name's bytes made "sb" and its MAC (the last 32
    // bytes, after the name) left as it was.
    auto bytes = *kesto::DecodeBase64Checked(value);
    ASSERT_GT(bytes.size(), 34U);
    const auto nameBytes = bytes.end() - 32 - 2;
    ASSERT_EQ(std::string(nameBytes, nameBytes + 2), "sa");
    nameBytes[1] = 'b';
    const std::string renamed = kesto::EncodeBase64(bytes);
    struct Case {
        const char* what;
        std::string field;
        std::string name;
        kesto::DateTime now;
    };
    for (const auto& [what, caseField, name, now] : {
             Case{"no cookie", "", "sa", kGiven},
             Case{"another name's cookie", other + "=" + value, "ua1", kGiven},
             Case{"the token under another name's cookie", field, "ua1", kGiven},
             Case{"another name's token of the same length under this name's cookie",
                  DeviceTokens::CookieName("sa") + "=" + sameLength, "sa", kGiven},
             Case{"the token with the name in it changed to this one",
                  DeviceTokens::CookieName("sb") + "=" + renamed, "sb", kGiven},
             Case{"an altered token", DeviceTokens::CookieName("sa") + "=" + altered, "sa", kGiven},
             Case{"a cut token", DeviceTokens::CookieName("sa") + "=" + value.substr(0, 40), "sa", kGiven},
             Case{"a year and a day later", field, "sa", kGiven + DeviceTokens::kLifetimeSeconds + 86400},
         }) {
        EXPECT_EQ(tokens.DeviceOf(caseField, name, now), "") << what;
    }
    EXPECT_EQ(tokens.DeviceOf(field, "sa", kGiven - 86400), device) << "a clock set back keeps the token";
    EXPECT_EQ(DeviceTokens(DeviceTokens::RandomKey()).DeviceOf(field, "sa", kGiven), "") << "another key";
    EXPECT_FALSE(DeviceTokens(kesto::Binary(5, 1)).IssueCookie("sa", kGiven)) << "no usable key, no token";
    EXPECT_FALSE(tokens.IssueCookie(std::string(DeviceTokens::kMaxName + 1, 'n'), kGiven));
}

// The Cookie field as browsers send it: pairs split at ";", blanks around
// them, quoted values; what is no name=value pair is passed over, and a field
// over its size gives nothing.
TEST(DeviceTokensTest, TheCookieFieldIsReadStrictly)
{
    using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;
    struct Case {
        std::string field;
        Pairs pairs;
    };
    for (const auto& [field, pairs] : {
             Case{"a=1; b=2", {{"a", "1"}, {"b", "2"}}},
             Case{"a=1;b=2;", {{"a", "1"}, {"b", "2"}}},
             Case{" \ta = \"x+/=\" ; b=", {{"a", "x+/="}, {"b", ""}}},
             Case{"novalue; =empty; c=3", {{"c", "3"}}},
             Case{"bad name=1; d=4", {{"d", "4"}}},
             Case{"e=a b; f=a,b; g=a\\b; h=\"; i=5", {{"i", "5"}}},
             Case{std::string("j=\x01; k=6"), {{"k", "6"}}},
             Case{"", {}},
             Case{std::string(DeviceTokens::kMaxCookieField + 1, 'x'), {}},
         }) {
        EXPECT_EQ(DeviceTokens::ParseCookieField(field), pairs) << field.substr(0, 40);
    }
    std::string many;
    for (std::size_t i = 0; i < 2 * DeviceTokens::kMaxCookiePairs; ++i) {
        many += "n" + std::to_string(i) + "=v;";
    }
    EXPECT_EQ(DeviceTokens::ParseCookieField(many).size(), DeviceTokens::kMaxCookiePairs);
}

}  // namespace
}  // namespace korvan::user
