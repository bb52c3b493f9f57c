/*
 * Checks the router against one shared table whose row order is part of the expectation. The first
 * test runs a list of targets through Find and compares row, tail and query; the second builds its
 * own small table to show that order decides between two patterns that both fit.
 */
#include "web/Router.h"

#include <gtest/gtest.h>

namespace korvan::web {
namespace {

Endpoint Row(Method method, std::string path)
{
    Endpoint row;
    row.method = method;
    row.path = std::move(path);
    return row;
}

// table_ must stay declared before router_, because members are initialised in that order and the
// router is built from the table.
class RouterTest : public ::testing::Test {
protected:
    // Rows in routing order; the index is what a match names.
    const EndpointList table_{
        Row(Method::kGet, "api/get-hash"),                  // 0: declared without "/"
        Row(Method::kGet, "/api/information"),              // 1
        Row(Method::kGet, "/api/qr-code/{index}"),          // 2
        Row(Method::kGet, "/api/settings/read/*"),          // 3
        Row(Method::kPost, "/api/information"),             // 4
        Row(Method::kGet, "/"),                             // 5
        Row(Method::kGet, "/*"),                            // 6: catches the rest of GET
    };
    const Router router_{table_};
};

TEST_F(RouterTest, MatchesTargetsAsTheDeclaredPathsDo)
{
    struct Case {
        Method method;
        const char* target;
        std::optional<std::size_t> row;
        const char* tail;
        const char* query;
    };
    // Inserting or moving a row in table_ shifts the row numbers expected here. An empty optional
    // means that no row may match, which for GET cannot happen with these targets because row 6
    // takes the rest.
    const Case cases[] = {
        {Method::kGet, "/api/get-hash", 0, "", ""},
        {Method::kGet, "//api//get-hash/", 0, "", ""},
        {Method::kGet, "/api/information?x=1", 1, "", "x=1"},
        {Method::kGet, "/api/Information", 6, "api/Information", ""},  // constants are case-sensitive
        {Method::kGet, "/api/informationX", 6, "api/informationX", ""},
        {Method::kPost, "/api/information/", 4, "", ""},
        {Method::kPost, "/api/nope", std::nullopt, "", ""},             // no "/*" for POST
        {Method::kPut, "/api/information", std::nullopt, "", ""},
        {Method::kGet, "/api/qr-code/17", 2, "", ""},
        {Method::kGet, "/api/qr-code/", 6, "api/qr-code/", ""},        // an empty variable is no match
        {Method::kGet, "/api/settings/read/Network/Wifi?x=1", 3, "Network/Wifi?x=1", "x=1"},
        {Method::kGet, "/api/settings/read", 3, "", ""},
        {Method::kGet, "/", 5, "", ""},
        {Method::kGet, "/?x", 6, "?x", "x"},                            // not the landing route
        {Method::kGet, "/app.js?v=2", 6, "app.js?v=2", "v=2"},
    };
    for (const auto& c : cases) {
        const auto match = router_.Find(c.method, c.target);
        // The assertion ends the test at the first wrong outcome, so neither optional below is
        // read while empty.
        ASSERT_EQ(match.has_value(), c.row.has_value()) << c.target;
        if (!match) {
            continue;
        }
        EXPECT_EQ(match->row, *c.row) << c.target;
        EXPECT_EQ(match->tail, c.tail) << c.target;
        EXPECT_EQ(match->query, c.query) << c.target;
    }
    // The variable ends at "?", so the query does not leak into its value.
    EXPECT_EQ(router_.Find(Method::kGet, "/api/qr-code/1a?y")->pathVariables.at("index"), "1a");
}

TEST_F(RouterTest, FirstMatchingRowWins)
{
    // Both rows fit "/api/x/5"; the more specific "{id}" does not win over the earlier "*".
    const EndpointList table{Row(Method::kGet, "/api/x/*"), Row(Method::kGet, "/api/x/{id}")};
    EXPECT_EQ(Router(table).Find(Method::kGet, "/api/x/5")->row, 0u);
}

}  // namespace
}  // namespace korvan::web
