/*
 * Checks the two functions that turn a text field into layers and values, without a window, a
 * screen or a state object. Each case of the table pairs one field with the complete maps expected
 * for it. The cases cover plain and password fields that are empty, prompted or typed into, and a
 * password both masked and revealed.
 */
#include "korvan-logic/core/mixins/AppStateKeyboardInput.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace korvan::core {
namespace {

using Field = AppStateKeyboardInput::TextField;
using Layers = std::map<std::string, bool>;
using Values = std::map<std::string, std::string>;

// One row of the table. It is filled by position, so the order of the members has to match the
// rows below.
struct FieldCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    // Given as input, placeholder, password and revealed, in that order.
    Field field;
    // Holds the complete map: a layer missing here must be missing from the result too, because
    // the function leaves it undecided.
    Layers layers;
    Values values;
};

class KeyboardTextField : public ::testing::TestWithParam<FieldCase> {};

// Whole maps are compared, so an extra entry fails just as a wrong or missing one does.
TEST_P(KeyboardTextField, GivesTheLayersAndValuesOfTheField)
{
    EXPECT_EQ(AppStateKeyboardInput::BuildLayers(GetParam().field), GetParam().layers);
    EXPECT_EQ(AppStateKeyboardInput::BuildValues(GetParam().field), GetParam().values);
}

// Two bullets of three bytes each, the mask expected for a single character that takes two bytes.
const std::string kTwoBullets = "\xE2\x80\xA2\xE2\x80\xA2";

// PlainTyped sets revealed on a plain field to show that it has no effect there. PasswordPrompt
// sets it as well, yet both reveal layers stay off because the placeholder takes precedence.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyboardTextField,
    ::testing::Values(
        // Nothing typed, no prompt: the file's own drawing of the field stays.
        FieldCase{"PlainEmpty",
                  {"", "", false, false},
                  {{"$[PasswordInput]", false}, {"$[PasswordShown]", false}, {"$[PasswordHidden]", false}},
                  {}},
        FieldCase{"PlainPrompt",
                  {"", "USER NAME", false, false},
                  {{"$[PasswordInput]", false},
                   {"$[PasswordShown]", false},
                   {"$[PasswordHidden]", false},
                   {"$[TextInput]", false},
                   {"$[Placeholder]", true}},
                  {{"TextInput", ""}, {"Placeholder", "USER NAME"}}},
        FieldCase{"PlainTyped",
                  {"aB1", "USER NAME", false, true},
                  {{"$[PasswordInput]", false},
                   {"$[PasswordShown]", false},
                   {"$[PasswordHidden]", false},
                   {"$[TextInput]", true},
                   {"$[Placeholder]", false}},
                  {{"TextInput", "aB1"}, {"Placeholder", ""}}},
        FieldCase{"PasswordEmpty",
                  {"", "", true, false},
                  {{"$[TextInput]", false}, {"$[PasswordHidden]", false}, {"$[PasswordShown]", true}},
                  {}},
        FieldCase{"PasswordPrompt",
                  {"", "PASSWORD", true, true},
                  {{"$[TextInput]", false},
                   {"$[PasswordInput]", false},
                   {"$[Placeholder]", true},
                   {"$[PasswordShown]", false},
                   {"$[PasswordHidden]", false}},
                  {{"TextInput", ""}, {"Placeholder", "PASSWORD"}}},
        // One bullet per byte: a two-byte character shows two.
        FieldCase{"PasswordMasked",
                  {"\xC3\xA4", "PASSWORD", true, false},
                  {{"$[TextInput]", false},
                   {"$[PasswordInput]", true},
                   {"$[Placeholder]", false},
                   {"$[PasswordShown]", true},
                   {"$[PasswordHidden]", false}},
                  {{"TextInput", kTwoBullets}, {"Placeholder", ""}}},
        FieldCase{"PasswordRevealed",
                  {"pw", "", true, true},
                  {{"$[TextInput]", false},
                   {"$[PasswordInput]", true},
                   {"$[Placeholder]", false},
                   {"$[PasswordShown]", false},
                   {"$[PasswordHidden]", true}},
                  {{"TextInput", "pw"}, {"Placeholder", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvan::core
