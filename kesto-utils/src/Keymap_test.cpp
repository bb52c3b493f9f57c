/*
 * Builds keymaps from small JSON texts and checks them mostly by asking which key lies at a point.
 * The cases cover the edges of an area, the order among overlapping buttons, layers switched off
 * and on, slots bound by key, and entries with missing or unusable members. The shared screen has
 * overlaps on purpose, so that disabling one layer uncovers a button of another.
 */
#include "kesto-utils/Keymap.h"

#include <gtest/gtest.h>
#include <json/reader.h>

namespace {

using kesto::Keymap;
using kesto::Point;

// A parse failure is only recorded, not fatal: the caller still gets a value and the test goes on.
Json::Value Parse(const std::string& text)
{
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << errors;
    return value;
}

// "ok" and "cancel" overlap in x 20..29, y 30..39; "help" lies inside "ok".
const char* const kScreen = R"({"Buttons": [
    {"left_top": [10, 20], "right_bottom": [30, 40], "key": "ok", "layer": "main"},
    {"left_top": [20, 30], "right_bottom": [50, 60], "key": "cancel", "layer": "dialog"},
    {"left_top": [12, 22], "right_bottom": [14, 24], "key": "help", "layer": "main"},
    {"left_top": [0, 0], "right_bottom": [320, 240], "key": "background", "layer": "base"}
]})";

// Gives "none" when no button is hit, which keeps a miss apart from a hit on a button with an
// empty key.
std::string KeyAt(const Keymap& map, int x, int y)
{
    const Keymap::Button* button = map.FindButton(Point{x, y});
    return button == nullptr ? std::string("none") : button->key;
}

TEST(KeymapTest, EdgesBelongToTheLeftAndTopOnly)
{
    const Keymap map(Parse(R"({"Buttons": [{"left_top": [10, 20], "right_bottom": [30, 40], "key": "ok", "layer": "l"}]})"));
    // The area covers x 10..29 and y 20..39. The first row probes its four corners, the second
    // lies one step outside the right, bottom, left and top sides in turn.
    const std::tuple<int, int, std::string> cases[] = {
        {10, 20, "ok"},   {29, 39, "ok"},   {10, 39, "ok"},   {29, 20, "ok"},
        {30, 25, "none"}, {25, 40, "none"}, {9, 25, "none"},  {25, 19, "none"},
    };
    for (const auto& [x, y, key] : cases) {
        EXPECT_EQ(KeyAt(map, x, y), key) << x << "," << y;
    }
}

TEST(KeymapTest, EarliestEnabledButtonWinsAndLayersSwitch)
{
    Keymap map(Parse(kScreen));
    EXPECT_EQ(KeyAt(map, 25, 35), "ok");
    EXPECT_EQ(KeyAt(map, 13, 23), "ok");  // "help" comes later in the file
    EXPECT_EQ(KeyAt(map, 100, 100), "background");
    // The right edge is outside the area, so x 320 misses even the button that fills 0..319.
    EXPECT_EQ(KeyAt(map, 320, 100), "none");

    // This switches off "ok" and "help" together, so 25,35 falls through to "cancel" and 13,23 to
    // "background".
    map.DisableLayer("main");
    EXPECT_EQ(KeyAt(map, 25, 35), "cancel");
    EXPECT_EQ(KeyAt(map, 13, 23), "background");
    map.DisableLayer("base");
    EXPECT_EQ(KeyAt(map, 13, 23), "none");
    // A layer that no button names has no keys to go through, so the answers stay as they were.
    map.DisableLayer("no such layer");
    EXPECT_EQ(KeyAt(map, 25, 35), "cancel");

    map.EnableLayer("main");
    EXPECT_EQ(KeyAt(map, 25, 35), "ok");
    EXPECT_EQ(KeyAt(map, 13, 23), "ok");
}

TEST(KeymapTest, ConnectKeysBindsSlotsThatCopiesCarry)
{
    Keymap map(Parse(kScreen));
    // Copied before any slot is bound: the later binding on map must not reach this copy.
    const Keymap before(map);
    std::string pressed;
    map.ConnectKeys({{"ok", [&pressed] { pressed += "ok;"; }},
                     {"cancel", [&pressed] { pressed += "cancel;"; }},
                     {"nothing", [&pressed] { pressed += "nothing;"; }}});
    const Keymap after(map);

    // Each point lies in one small button only: 15,25 is left of "cancel", and 45,55 is beyond
    // "ok". Both come before "background" in the list.
    after.FindButton(Point{15, 25})->slot();
    after.FindButton(Point{45, 55})->slot();
    EXPECT_EQ(pressed, "ok;cancel;");
    EXPECT_TRUE(after.FindButton(Point{100, 100})->slot.empty());
    EXPECT_TRUE(before.FindButton(Point{15, 25})->slot.empty());

    map.ConnectKeys({{"ok", [&pressed] { pressed += "again;"; }}});
    map.FindButton(Point{15, 25})->slot();
    EXPECT_EQ(pressed, "ok;cancel;again;");
    map.FindButton(Point{45, 55})->slot();  // untouched by the second binding
    EXPECT_EQ(pressed, "ok;cancel;again;cancel;");
}

TEST(KeymapTest, MissingMembersReadAsZeroAndWrongTypesThrow)
{
    EXPECT_TRUE(Keymap(Parse("{}")).Buttons().empty());
    // The missing "left_top" reads as 0,0, so the area covers 0..4 both ways: 0,0 hits the button
    // with the empty key, and 5,0 is already outside.
    const Keymap partial(Parse(R"({"Buttons": [{"right_bottom": [5, 5]}]})"));
    ASSERT_EQ(partial.Buttons().size(), 1U);
    EXPECT_EQ(partial.Buttons()[0].key, "");
    EXPECT_EQ(KeyAt(partial, 0, 0), "");
    EXPECT_EQ(KeyAt(partial, 5, 0), "none");

    EXPECT_THROW(Keymap(Parse(R"({"Buttons": [{"left_top": [-1, 0]}]})")), Json::LogicError);
    // A coordinate that does not fit a screen position is refused, not wrapped.
    const Keymap huge(Parse(R"({"Buttons": [{"key": "far", "right_bottom": [4294967295, 5]}, {"key": "ok"}]})"));
    // 4294967295 still fits an unsigned value but not an int, so that entry alone is skipped and
    // the one after it is kept.
    ASSERT_EQ(huge.Buttons().size(), 1U);
    EXPECT_EQ(huge.Buttons()[0].key, "ok");
    EXPECT_THROW(Keymap(Parse(R"({"Buttons": [{"left_top": ["a", 0]}]})")), Json::LogicError);
}

}  // namespace
