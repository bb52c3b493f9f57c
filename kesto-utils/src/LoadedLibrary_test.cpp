/*
 * Loads functions from the C math library to check that a table comes back either complete or not
 * at all, and that LoadOnce gives one lasting answer. The failing cases ask for a function or a
 * library that does not exist.
 */
#include "LoadedLibrary.h"

#include <cmath>

#include <gtest/gtest.h>

namespace kesto::loaded {
namespace {

struct MathTable {
    decltype(&::hypot) hypot;
    decltype(&::floor) floor;
};

TEST(LoadedLibrary, FillsEveryMemberOrGivesNoTableAtAll)
{
    const auto math = Load("libm.so.6", Symbol{"hypot", &MathTable::hypot}, Symbol{"floor", &MathTable::floor});
    ASSERT_TRUE(math.has_value());
    EXPECT_EQ(math->hypot(3.0, 4.0), 5.0);
    EXPECT_EQ(math->floor(2.5), 2.0);

    // One missing function spoils the whole table, wherever it stands in the list.
    EXPECT_FALSE(Load("libm.so.6", Symbol{"hypot", &MathTable::hypot}, Symbol{"no_such_floor", &MathTable::floor}));
    // Here the gap comes first and the function after it exists, so a later success must not hide
    // the earlier failure.
    EXPECT_FALSE(Load("libm.so.6", Symbol{"no_such_hypot", &MathTable::hypot}, Symbol{"floor", &MathTable::floor}));
    EXPECT_FALSE(Load("libkesto-no-such-library.so.1", Symbol{"hypot", &MathTable::hypot}));
}

// LoadOnce keeps one static result per set of template arguments, so the failing load needs a
// table type of its own, apart from MathTable's.
struct MissingTable {
    decltype(&::floor) floor;
};

const MissingTable* Missing()
{
    return LoadOnce("libm.so.6", Symbol{"no_such_floor", &MissingTable::floor});
}

TEST(LoadedLibrary, LoadsOnceAndKeepsTheAnswer)
{
    const auto first = LoadOnce("libm.so.6", Symbol{"hypot", &MathTable::hypot}, Symbol{"floor", &MathTable::floor});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->hypot(6.0, 8.0), 10.0);
    // The same types reach the same static table, so the address itself must match, not just the
    // contents.
    EXPECT_EQ(LoadOnce("libm.so.6", Symbol{"hypot", &MathTable::hypot}, Symbol{"floor", &MathTable::floor}), first);

    EXPECT_EQ(Missing(), nullptr);
    EXPECT_EQ(Missing(), nullptr);
}

}  // namespace
}  // namespace kesto::loaded
