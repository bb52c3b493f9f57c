#include "korvan-logic/web/BaseApi.h"

#include <gtest/gtest.h>

namespace korvan::web {
namespace {

TEST(BaseApiText, UrlDecodeTurnsEscapesAndPlusIntoBytes)
{
    const std::pair<const char*, std::string> cases[] = {
        {"a%20b+c", "a b c"},
        {"%41%42", "AB"},
        {"plain/path.js", "plain/path.js"},
        {"%2e%2E", ".."},
        {"100%", "100%"},      // nothing after "%": kept
        {"%4", "%4"},          // one digit only: kept
        {"%zz", "%zz"},        // not hex: kept
        {"%00x", std::string("\0x", 2)},
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(BaseApi::UrlDecode(input), expected) << input;
    }
}

TEST(BaseApiText, SplitStringKeepsEmptyPieces)
{
    using Pieces = std::vector<std::string>;
    EXPECT_EQ(SplitString("a//b", "/"), (Pieces{"a", "", "b"}));
    EXPECT_EQ(SplitString("/a/", "/"), (Pieces{"", "a", ""}));
    EXPECT_EQ(SplitString("", "/"), (Pieces{""}));
    EXPECT_EQ(SplitString("Network", "/"), (Pieces{"Network"}));
    EXPECT_EQ(SplitString("a::b", "::"), (Pieces{"a", "b"}));
}

TEST(BaseApiText, SessionNumbersAsHex)
{
    EXPECT_EQ(StringToUInt64("1a"), 26u);
    EXPECT_EQ(StringToUInt64("1A"), 26u);
    EXPECT_EQ(StringToUInt64("x1"), 0u);
    EXPECT_EQ(StringToUInt64("ffffffff"), 0xffffffffu);
    EXPECT_EQ(UInt64ToString(255), "ff");
    EXPECT_EQ(UInt64ToString(0), "0");
}

TEST(ResponseForms, ErrorBodyIsCompactJsonInFieldOrderAndClosesTheConnection)
{
    const auto error = Response::Error(401, "Authorization Required", {{"WWW-Authenticate", "Bearer realm=\"AUTHORIZED\""}});
    EXPECT_EQ(error->body, R"({"status":"ERROR","code":401,"message":"Authorization Required"})");
    EXPECT_EQ(error->contentType, "application/json");
    EXPECT_TRUE(error->closeConnection);
    ASSERT_EQ(error->headers.size(), 1u);
    EXPECT_EQ(Response::Error(500, "a/b \"q\" \x01 \xc3\xa9")->body,
              R"({"status":"ERROR","code":500,"message":"a\/b \"q\" \u0001 \u00E9"})");
    EXPECT_EQ(Response::Text(200, "OK")->contentType, kTextContentType);
}

TEST(RequestValues, QueryValuesAreRawAndTheFirstWins)
{
    Request request;
    request.query = "a=1&b=%20x+y&a=2&flag&c=";
    EXPECT_EQ(request.QueryValue("a"), "1");
    EXPECT_EQ(request.QueryValue("b"), "%20x+y");
    EXPECT_EQ(request.QueryValue("flag"), "");
    EXPECT_EQ(request.QueryValue("c"), "");
    EXPECT_FALSE(request.QueryValue("d").has_value());
    request.headers.Add("Content-Type", "a");
    request.headers.Add("content-type", "b");
    EXPECT_EQ(request.headers.Get("CONTENT-TYPE"), "a");
}

}  // namespace
}  // namespace korvan::web
