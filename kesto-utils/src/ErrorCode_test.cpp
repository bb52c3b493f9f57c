/*
 * Compares the texts and labels of error codes with literal expectations. A sample of known codes
 * and a set of unknown ones go through the four text getters, and the label is tested with numbers
 * on both sides of zero. The last test walks the internal table itself, because rules that hold
 * for all rows cannot be shown by a sample.
 */
#include "kesto-utils/ErrorCode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

#include "ErrorCodeTable.h"

namespace kesto {
namespace {

// Lets the tests use numbers that have no row in the table.
ErrorCode Code(std::int32_t value) {
    return static_cast<ErrorCode>(value);
}

// Unlike in the table, webMessage is here the text the caller receives. It repeats the message
// where the row has no REST text of its own, and is not left empty.
struct KnownCode {
    std::int32_t code;
    const char* message;
    const char* webMessage;
    const char* titleFirstLine;
    const char* titleSecondLine;
};

// A sample of the table: both ends, zero, the codes with their own REST message,
// the misspelt texts, the title lines ending in ":" and codes sharing texts.
const KnownCode kKnownCodes[] = {
    {-93755, "Failed to synchronize the files to disk", "Failed to synchronize the files to disk",
     "FAILED TO SYNCHRONIZE", "FILES TO DISK"},
    {-82923, "Communication with head failed", "Communication with head failed", "COMMUNICATION WITH",
     "HEAD FAILED"},
    {-74426, "anenometer response timed out", "anenometer response timed out", "ANENOMETER RESPONSE",
     "TIMED OUT"},
    {-74340, "Communication with reference device failed", "Communication with reference device failed",
     "COMMUNICATION WITH", "ANENOMETER FAILED"},
    {-35193, "Unable to load settings file", "Unable to load settings file", "UNABLE TO LOAD", "SETTINGS FILE"},
    {-11471, "Battery not connected", "Battery not connected", "BATTERY", "NOT CONNECTED"},
    {0, "No Error", "No Error", "NO", "ERROR"},
    {10024, "Opening a login session is not allowed", "Opening a login session is not allowed",
     "OPENING A LOGIN SESSION", "IS NOT ALLOWED"},
    {10143, "User data from foreign user group", "User data is from foreign site", "USER DATA FROM",
     "FOREIGN USER GROUP"},
    {10254, "User key data could not be read correctly or might be corrupted",
     "User key data could not be read correctly or might be corrupted", "USER KEY DATA COULDN'T BE READ",
     "MIGHT BE CORRUPTED"},
    {10288, "Pasword was entered wrong", "Pasword was entered wrong", "PASWORD WAS ENTERED", "WRONG"},
    {10316, "Service engineer with expired training tried to login",
     "Service engineer with expired training tried to login", "SERVICE ENGINEER FAILED TO LOGIN:",
     "EXPIRED TRAINING"},
    {10824, "Wrong user management mode", "Wrong user management mode", "WRONG USER", "USER MANAGEMENT"},
    {10903, "Operators have to login on instrument", "Operators are not allowed to login by web UI",
     "OPERATORS HAVE TO", "LOGIN ON INSTRUMENT"},
    {28409, "Instrument time could not be changed", "Instrument time could not be changed", "INSTRUMENT TIME",
     "COULD NOT BE CHANGED"},
    {28885, "Instrument time could not be changed", "Instrument time could not be changed", "INSTRUMENT TIME",
     "COULD NOT BE CHANGED"},
    {46053, "Instrument lost the time because battery was empty too long",
     "Instrument lost the time because battery was empty too long", "INSTRUMENT LOST THE TIME:",
     "BATTERY WAS EMPTY TOO LONG"},
    {62815, "Communication with head failed", "Communication with head failed", "COMMUNICATION WITH",
     "HEAD FAILED"},
    {82048, "Head returned a Warning", "Head sent a Waring", "HEAD RETURNED", "A WARNING"},
    // Refusals of a user's type (a service engineer in the local list, a token
    // for another type, writes to a directory user) reach the browser too.
    {10696, "This kind of user cannot be created or changed here", "This kind of user cannot be created or changed here",
     "THIS KIND OF USER CANNOT BE", "CREATED OR CHANGED HERE"},
};

TEST(ErrorCodeTest, KnownCodesGiveTheirTexts) {
    for (const auto& known : kKnownCodes) {
        // Adds the code to the output of a failed check, which would otherwise show just the
        // texts.
        SCOPED_TRACE(known.code);
        const auto code = Code(known.code);
        EXPECT_EQ(GetErrorMessage(code), known.message);
        EXPECT_EQ(GetWebErrorMessage(code), known.webMessage);
        EXPECT_EQ(GetErrorTitleFirstLine(code), known.titleFirstLine);
        EXPECT_EQ(GetErrorTitleSecondLine(code), known.titleSecondLine);
    }
}

// -93756 and 82049 lie one step outside the two ends of the table, where the binary search stops
// at the first row or at the end. The values 1 and -1 are neighbours of the known code 0, so the
// search stops at a row with a different number.
TEST(ErrorCodeTest, UnknownCodesGiveTheUnhandledTexts) {
    // -82046 is a head warning number (-82047 plus an exception type): not in the table.
    for (const std::int32_t value : {12345, -1, 1, -82046, -93756, 82049, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE(value);
        const auto code = Code(value);
        // The getters each handle a missing row themselves, so each one is checked.
        EXPECT_EQ(GetErrorMessage(code), "Unhandled Error Code");
        EXPECT_EQ(GetWebErrorMessage(code), "Unhandled Error Code");
        EXPECT_EQ(GetErrorTitleFirstLine(code), "UNHANDLED");
        EXPECT_EQ(GetErrorTitleSecondLine(code), "ERROR CODE");
    }
}

TEST(ErrorCodeTest, LabelPutsTheSignAfterTheLetter) {
    // The label does not depend on the table: -1 and 12345 have no row and still get one. The
    // smallest 32-bit number has no positive counterpart, so this case would expose code that
    // negates the number before writing it.
    const struct {
        std::int32_t code;
        const char* label;
    } cases[] = {
        {-93755, "[E-93755]"},
        {-1, "[E-1]"},
        {0, "[W-0]"},
        {10024, "[W-10024]"},
        {12345, "[W-12345]"},
        {std::numeric_limits<std::int32_t>::min(), "[E-2147483648]"},
        {std::numeric_limits<std::int32_t>::max(), "[W-2147483647]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetErrorCodeLabel(Code(c.code)), c.label);
    }
}

TEST(ErrorCodeTest, LabelAndMessageJoinsWithOneBlank) {
    EXPECT_EQ(GetErrorCodeLabelAndMessage(Code(-93755)), "[E-93755] Failed to synchronize the files to disk");
    EXPECT_EQ(GetErrorCodeLabelAndMessage(Code(10288)), "[W-10288] Pasword was entered wrong");
    EXPECT_EQ(GetErrorCodeLabelAndMessage(Code(10143)), "[W-10143] User data from foreign user group");
    // The number in the label still tells which code occurred when the message cannot.
    EXPECT_EQ(GetErrorCodeLabelAndMessage(Code(-1)), "[E-1] Unhandled Error Code");
    // Zero has a row like other codes, so its message comes from the table and not from a special
    // case.
    EXPECT_EQ(GetErrorCodeLabelAndMessage(kNoError), "[W-0] No Error");
}

TEST(ErrorCodeTest, TableHoldsEightyEightCodesAndOnlyFiveOwnRestMessages) {
    const auto table = detail::ErrorCodeTable();
    // The exact count reveals a row that was added or lost by accident. It has to be changed
    // together with the table.
    EXPECT_EQ(table.size(), 88u);

    std::set<std::int32_t> withOwnRestMessage;
    for (const auto& row : table) {
        SCOPED_TRACE(row.code);
        // Empty texts would reach the caller as they are, since the getters fall back to the
        // unhandled texts just for a missing row. An empty webMessage is allowed and therefore not
        // checked here.
        EXPECT_FALSE(row.message.empty());
        EXPECT_FALSE(row.titleFirstLine.empty());
        EXPECT_FALSE(row.titleSecondLine.empty());
        for (const auto line : {row.titleFirstLine, row.titleSecondLine}) {
            for (const char ch : line) {
                // The test is for the absence of lower-case letters, so blanks, colons and
                // apostrophes pass. std::islower needs a value in the range of unsigned char,
                // hence the cast.
                EXPECT_FALSE(std::islower(static_cast<unsigned char>(ch))) << line;
            }
        }
        // Compares what the getters return and not the field itself, so a row that merely repeats
        // its message as the REST text does not count as having its own.
        if (GetWebErrorMessage(Code(row.code)) != GetErrorMessage(Code(row.code))) {
            withOwnRestMessage.insert(row.code);
        }
    }
    // Comparing whole sets catches a missing code as well as an extra one. For 10143, for example,
    // the message names a foreign user group and the REST text a foreign site.
    EXPECT_EQ(withOwnRestMessage, (std::set<std::int32_t>{10143, 10561, 10562, 10903, 82048}));
}

}  // namespace
}  // namespace kesto
