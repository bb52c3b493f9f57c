/*
 * Tests date arithmetic, formatting and parsing with the process switched to Europe/Zurich, so
 * that the results do not depend on the machine's zone. The fixture sets TZ before each test and
 * puts the old state back afterwards; its Local helper turns wall-clock text into a time. Many
 * cases sit on the summer time switches, leap days and month ends, where local and UTC calendars
 * part ways. Expected values are either wall-clock text or literal epoch seconds, the latter being
 * independent of the zone.
 */
#include "kesto-utils/DateTime.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kesto {
namespace {

// Runs each test in the zone of the instrument's home, with summer time.
class DateTimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tz = std::getenv("TZ")) {
            // Copied into a string, because the setenv below may invalidate the pointer getenv
            // returned.
            savedTz_ = tz;
        }
        setenv("TZ", "Europe/Zurich", 1);
        // Makes the C library take up the new TZ; localtime_r is not required to look at the
        // variable by itself.
        tzset();
    }
    void TearDown() override
    {
        // An absent TZ and an empty one mean different things, hence the optional: absent is
        // restored by unsetting. The environment belongs to the whole process and would leak into
        // later tests.
        if (savedTz_) {
            setenv("TZ", savedTz_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // The local wall-clock moment given as "YYYY-MM-DD HH:MM:SS" (summer time as
    // the zone has it then).
    static DateTime Local(const std::string& text)
    {
        // The UTC parser serves only to split the text into fields; mktime then reads those same
        // fields as local time.
        std::tm tm = UtcCalendarTime(ParseUtcDateTime(text));
        // -1 has mktime work out whether summer time applies; the parsed fields carry 0, which
        // would claim winter time and shift summer dates by an hour.
        tm.tm_isdst = -1;
        return static_cast<DateTime>(mktime(&tm));
    }

private:
    std::optional<std::string> savedTz_;
};

constexpr DateTime kMarch15 = 1710504005;  // 2024-03-15 12:00:05 UTC

TEST_F(DateTimeTest, AddMonthsAndDaysFollowTheLocalCalendar)
{
    struct Case {
        const char* start;
        int months;
        int days;
        const char* expected;  // local wall clock
    };
    // One case traced: 31 March 10:00 minus a month is 31 February, which becomes 2 March. The
    // hour still counts as summer time, so in winter time it reads 09:00.
    const Case cases[] = {
        {"2024-01-31 12:00:00", 1, 0, "2024-03-02 12:00:00"},   // overflowing days roll on (leap year)
        {"2023-01-31 12:00:00", 1, 0, "2023-03-03 12:00:00"},
        {"2024-02-29 08:00:00", 12, 0, "2025-03-01 08:00:00"},  // no 29th of February next year
        {"2024-03-31 10:00:00", -1, 0, "2024-03-02 09:00:00"},  // backwards, and out of summer time
        {"2024-03-15 12:00:00", 1, 0, "2024-04-15 13:00:00"},   // into summer time: one hour later
        {"2024-10-15 12:00:00", 1, 0, "2024-11-15 11:00:00"},   // out of summer time: one hour earlier
        {"2024-12-31 23:30:00", 0, 1, "2025-01-01 23:30:00"},
        {"2024-02-28 06:00:00", 0, 1, "2024-02-29 06:00:00"},
        {"2023-02-28 06:00:00", 0, 1, "2023-03-01 06:00:00"},
        {"2024-03-30 12:00:00", 0, 1, "2024-03-31 13:00:00"},   // over the spring switch night
        {"2024-03-01 00:00:00", 0, -1, "2024-02-29 00:00:00"},
    };
    for (const auto& c : cases) {
        const DateTime start = Local(c.start);
        // Each case moves by months or by days, not both; days are used only when months is 0.
        const DateTime result = c.months != 0 ? AddMonths(start, c.months) : AddDays(start, c.days);
        EXPECT_EQ(DateTimeToLocalString(result), c.expected) << c.start << " + " << c.months << "m " << c.days << "d";
    }
}

TEST_F(DateTimeTest, DifferencesInSecondsDaysAndMonths)
{
    const DateTime t = Local("2024-03-15 12:00:00");
    EXPECT_EQ(SecondsBetween(t, t + 5), 5);
    // 172805 is two days and five seconds; the rest is dropped. The negative cases below show the
    // rounding toward zero: one second short of a day back is still 0.
    EXPECT_EQ(DaysBetween(t, t + 172805), 2);
    EXPECT_EQ(DaysBetween(t, t + 86399), 0);
    EXPECT_EQ(DaysBetween(t, t - 86399), 0);
    EXPECT_EQ(DaysBetween(t, t - 86400), -1);

    struct Case {
        const char* from;
        const char* to;
        int months;
    };
    // 29 February 2024 to 28 February 2025 is 12 calendar months, less one because 28 < 29. 10 May
    // to 1 May differs by 0 months, so neither correction applies and it stays 0.
    const Case cases[] = {
        {"2024-01-31 00:00:00", "2024-02-29 00:00:00", 0},
        {"2024-01-15 00:00:00", "2024-03-14 00:00:00", 1},
        {"2024-03-14 00:00:00", "2024-01-15 00:00:00", -1},
        {"2024-01-15 23:59:00", "2024-02-15 00:00:00", 1},  // time of day ignored
        {"2023-11-30 00:00:00", "2024-11-30 00:00:00", 12},
        {"2024-02-29 12:00:00", "2025-02-28 12:00:00", 11},
        {"2024-05-10 00:00:00", "2024-05-01 00:00:00", 0},
        // Local midnight of the 1st is still the last day of the month in UTC.
        {"2024-01-01 00:30:00", "2024-02-01 00:30:00", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MonthsBetween(Local(c.from), Local(c.to)), c.months) << c.from << " -> " << c.to;
    }
}

TEST_F(DateTimeTest, LocalTimeAsUtcAddsTheOffsetInForce)
{
    EXPECT_EQ(LocalTimeAsUtc(kMarch15), kMarch15 + 3600);
    // 92 days after 15 March is 15 June, when the zone is two hours ahead of UTC instead of one.
    EXPECT_EQ(LocalTimeAsUtc(kMarch15 + 92 * 86400), kMarch15 + 92 * 86400 + 7200);
    EXPECT_EQ(LocalCalendarTime(kMarch15).tm_hour, 13);
    EXPECT_EQ(UtcCalendarTime(kMarch15).tm_hour, 12);
}

TEST_F(DateTimeTest, FixedFormsInLocalTimeAndUtc)
{
    EXPECT_EQ(DateTimeToUtcString(kMarch15), "2024-03-15 12:00:05");
    EXPECT_EQ(DateTimeToUtcCompactString(kMarch15), "20240315120005");
    EXPECT_EQ(DateTimeToUtcFileNameString(kMarch15), "20240315-120005");
    EXPECT_EQ(DateTimeToLocalString(kMarch15), "2024-03-15 13:00:05");
    EXPECT_EQ(DateTimeToLocalCompactString(kMarch15), "20240315130005");
    EXPECT_EQ(DateTimeToLocalFileNameString(kMarch15), "20240315-130005");
    // %Z is not among the plain numeric fields, so this also covers the stream path of the
    // formatter, as does %j below.
    EXPECT_EQ(FormatLocalTime(kMarch15, "%d.%m.%Y %H:%M %Z"), "15.03.2024 13:00 CET");
    // Day of the year: 31 + 29 + 15 = 75, padded to three digits.
    EXPECT_EQ(FormatUtcTime(kMarch15, "%j"), "075");

    // Around the switches of summer time.
    const DateTime spring = 1711846800;  // 2024-03-31 01:00:00 UTC
    // One second apart, yet the local clock jumps from 01:59:59 to 03:00:00.
    EXPECT_EQ(DateTimeToLocalString(spring - 1), "2024-03-31 01:59:59");
    EXPECT_EQ(DateTimeToLocalString(spring), "2024-03-31 03:00:00");
    const DateTime autumn = 1729990800;  // 2024-10-27 01:00:00 UTC
    // The other way round in autumn: after 02:59:59 the clock goes back to 02:00:00, so this hour
    // occurs twice.
    EXPECT_EQ(DateTimeToLocalString(autumn - 1), "2024-10-27 02:59:59");
    EXPECT_EQ(DateTimeToLocalString(autumn), "2024-10-27 02:00:00");
    // Times before 1970 are negative and must format like any other.
    EXPECT_EQ(DateTimeToUtcString(-2209075200), "1899-12-31 00:00:00");
}

TEST_F(DateTimeTest, ParsersReadTheirPatternAsUtcWhateverTheLocalZone)
{
    EXPECT_EQ(ParseUtcDateTime("2024-03-15 12:00:05"), kMarch15);
    EXPECT_EQ(ParseUtcDateTime("2024-03-15   12:00:05"), kMarch15);
    EXPECT_EQ(ParseUtcDateTime("2024-03-1512:00:05"), kMarch15);  // a blank matches none too
    // Surrounding white space is skipped, and separators allow one-digit fields.
    EXPECT_EQ(ParseUtcDateTime(" 2024-3-15 12:0:5\n"), kMarch15);
    EXPECT_EQ(ParseUtcDateTime("2024-02-29 00:00:00"), 1709164800);
    EXPECT_EQ(ParseUtcDateTime("2024-03-31 02:30:00"), 1711852200);  // no such local time, fine in UTC
    // Second 60 rolls over to 2017-01-01 00:00:00.
    EXPECT_EQ(ParseUtcDateTime("2016-12-31 23:59:60"), 1483228800);
    EXPECT_EQ(ParseIso8601DateTime("2024-03-15T12:00:05Z"), kMarch15);
    EXPECT_EQ(ParseIso8601DateTime("2024-03-15T12:00:05 Z"), kMarch15);
    EXPECT_EQ(ParseIso8601DateTime("2024-03-15T12:00:05"), kMarch15);
    EXPECT_EQ(ParseUtcCompactDateTime("20240315120005"), kMarch15);
    EXPECT_EQ(ParseUtcCompactDateTime("20241027013000"), 1729992600);  // inside the repeated local hour
}

TEST_F(DateTimeTest, TextThatDoesNotParseFullyGivesNoDate)
{
    // Each text breaks one rule: a missing field, leftover characters, a value out of range or a
    // wrong separator. In "12024-03-15" the year takes four digits, 1202, and the 4 then stands
    // where a dash is due.
    const char* utc[] = {"", "2024-03-15", "2024-03-15 12:00", "2024-03-15 12:00:05x", "2024-13-01 00:00:00",
                         "2024-00-10 00:00:00", "2024-03-32 00:00:00", "2024-03-15 24:00:00", "12024-03-15 12:00:05",
                         "2024/03/15 12:00:05", "garbage"};
    for (const char* text : utc) {
        EXPECT_EQ(ParseUtcDateTime(text), 0) << text;
    }
    // No time at all, a second Z left over, a blank in place of the T, and missing seconds.
    const char* iso[] = {"2024-03-15", "2024-03-15T12:00:05ZZ", "2024-03-15 12:00:05Z", "2024-03-15T12:00Z"};
    for (const char* text : iso) {
        EXPECT_EQ(ParseIso8601DateTime(text), 0) << text;
    }
    // 13 and 15 digits fail the count, as do the 8 of the last text; the third has 14 but names
    // month 13.
    const char* compact[] = {"2024031512000", "202403151200051", "20241315120005", "2024-03-15"};
    for (const char* text : compact) {
        EXPECT_EQ(ParseUtcCompactDateTime(text), 0) << text;
    }
}

TEST_F(DateTimeTest, PeriodsMayRunBackwardsAndOrderBySignedLength)
{
    const DateTime start = Local("2024-01-15 08:00:00");
    const TimePeriod forward(start, AddMonths(start, 2));
    // Ends two days and five seconds before its start, so seconds and days come out negative,
    // while the months stay 0 within January.
    const TimePeriod backward(start, start - 2 * 86400 - 5);
    EXPECT_EQ(forward.GetMonths(), 2);
    EXPECT_EQ(forward.GetDays(), 60);  // 31 + 29 days, no summer time yet
    EXPECT_EQ(backward.GetSeconds(), -2 * 86400 - 5);
    EXPECT_EQ(backward.GetDays(), -2);
    EXPECT_EQ(backward.GetMonths(), 0);
    EXPECT_TRUE(backward < forward);
    EXPECT_FALSE(forward < backward);
    // A period must not order before itself, or sorting with this operator would be undefined.
    EXPECT_FALSE(forward < forward);
}

}  // namespace
}  // namespace kesto
