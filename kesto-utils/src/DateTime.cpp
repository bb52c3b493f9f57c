/*
 * Does calendar arithmetic on times counted in seconds since the epoch, and turns them into text
 * and back. Calendar work goes through a broken-down std::tm: ToLocal or ToUtc splits a time, and
 * mktime or timegm joins the fields again, so the local functions depend on the process's time
 * zone. Formatting takes a quick strftime path for purely numeric patterns and a stream for the
 * rest. The parsers share one small pattern matcher, read their fields as UTC and return 0 for
 * text that does not match completely.
 */
#include "kesto-utils/DateTime.h"

#include <cctype>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <string_view>

namespace kesto {

namespace {

// The _r calls fill the caller's struct instead of a static one shared between threads. tm_isdst
// is filled in as well, and the month and day arithmetic below carries it into mktime.
std::tm ToLocal(DateTime t)
{
    std::tm tm{};
    const std::time_t value = static_cast<std::time_t>(t);
    localtime_r(&value, &tm);
    return tm;
}

std::tm ToUtc(DateTime t)
{
    std::tm tm{};
    const std::time_t value = static_cast<std::time_t>(t);
    gmtime_r(&value, &tm);
    return tm;
}

// Only numeric fields: their text is the same in every locale, so the plain C
// call serves, at a fraction of a stream's cost (exports format every entry).
bool HasOnlyNumericFields(const std::string& pattern)
{
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%') {
            // Steps onto the letter after the percent sign, so "%%" counts as one field and a lone
            // "%" at the end is refused. A pattern with %Z or %j goes to the stream.
            if (++i == pattern.size() || std::string_view("YmdHMS%").find(pattern[i]) == std::string_view::npos) {
                return false;
            }
        }
    }
    return true;
}

std::string Format(const std::tm& tm, const std::string& pattern)
{
    if (HasOnlyNumericFields(pattern)) {
        char buffer[128];
        const std::size_t length = std::strftime(buffer, sizeof(buffer), pattern.c_str(), &tm);
        // strftime returns 0 both for a result that does not fit the buffer and for an empty one;
        // the stream below handles either.
        if (length > 0) {
            return std::string(buffer, length);
        }
    }
    std::ostringstream out;
    out << std::put_time(&tm, pattern.c_str());
    return out.str();
}

bool IsSpace(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Reads between one and maxDigits digits at pos into value when it lies in
// [low, high].
bool ReadNumber(const std::string& text, size_t& pos, int maxDigits, int low, int high, int& value)
{
    int digits = 0;
    int number = 0;
    // The digit limit separates fields that run together: in "20240315" the year stops after 2024
    // and the month after 03. It also keeps the number far from overflowing an int.
    while (digits < maxDigits && pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) != 0) {
        number = number * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    // pos has already moved past the digits here; ParseFields gives up on the first failure, so it
    // needs no way back.
    if (digits == 0 || number < low || number > high) {
        return false;
    }
    value = number;
    return true;
}

// Matches the whole text against a pattern of the fields %Y %m %d %H %M %S, blanks
// (any run of white space, also none), "?" (makes the next literal optional) and
// literal characters. Fills tm as UTC fields; false unless everything matched.
bool ParseFields(const std::string& text, const char* pattern, std::tm& tm)
{
    tm = std::tm{};
    size_t pos = 0;
    while (pos < text.size() && IsSpace(text[pos])) {
        ++pos;
    }
    bool optional = false;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p == '%') {
            ++p;
            int value = 0;
            bool ok = false;
            switch (*p) {
            case 'Y':
                ok = ReadNumber(text, pos, 4, 0, 9999, value);
                // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
                tm.tm_year = value - 1900;
                break;
            case 'm':
                ok = ReadNumber(text, pos, 2, 1, 12, value);
                tm.tm_mon = value - 1;
                break;
            case 'd':
                ok = ReadNumber(text, pos, 2, 1, 31, tm.tm_mday);
                break;
            case 'H':
                ok = ReadNumber(text, pos, 2, 0, 23, tm.tm_hour);
                break;
            case 'M':
                ok = ReadNumber(text, pos, 2, 0, 59, tm.tm_min);
                break;
            case 'S':
                // 60 admits a leap second; timegm then carries 23:59:60 into the next midnight.
                ok = ReadNumber(text, pos, 2, 0, 60, tm.tm_sec);
                break;
            default:
                return false;
            }
            if (!ok) {
                return false;
            }
        } else if (*p == ' ') {
            while (pos < text.size() && IsSpace(text[pos])) {
                ++pos;
            }
        } else if (*p == '?') {
            optional = true;
            // Skips the reset at the end of the loop, so the flag survives for exactly one more
            // pattern character.
            continue;
        } else if (pos < text.size() && text[pos] == *p) {
            ++pos;
        } else if (!optional) {
            return false;
        }
        optional = false;
    }
    while (pos < text.size() && IsSpace(text[pos])) {
        ++pos;
    }
    // Text left over fails the match: in "12:00:05x" the x is never consumed.
    return pos == text.size();
}

DateTime ParseUtc(const std::string& text, const char* pattern)
{
    std::tm tm{};
    if (!ParseFields(text, pattern, tm)) {
        return 0;
    }
    // timegm reads the fields as UTC whatever TZ says, where mktime would apply the local zone.
    return static_cast<DateTime>(timegm(&tm));
}

}  // namespace

DateTime AddMonths(DateTime t, int months)
{
    std::tm tm = ToLocal(t);
    // mktime normalises fields out of range: 31 January plus one month is 31 February, which rolls
    // on to 2 March in a leap year. tm_isdst keeps the start's value, so a result across a summer
    // time switch shows a wall clock one hour off the start's.
    tm.tm_mon += months;
    return static_cast<DateTime>(mktime(&tm));
}

DateTime AddDays(DateTime t, int days)
{
    std::tm tm = ToLocal(t);
    tm.tm_mday += days;
    return static_cast<DateTime>(mktime(&tm));
}

std::int64_t SecondsBetween(DateTime from, DateTime to)
{
    return to - from;
}

std::int64_t DaysBetween(DateTime from, DateTime to)
{
    // Counts full spans of 86400 elapsed seconds, not changes of date, and rounds toward zero:
    // 23:59 to 00:01 the next day is 0.
    return SecondsBetween(from, to) / 86400;
}

int MonthsBetween(DateTime from, DateTime to)
{
    const std::tm start = ToLocal(from);
    const std::tm end = ToLocal(to);
    int months = 12 * (end.tm_year - start.tm_year) + (end.tm_mon - start.tm_mon);
    // The last month counts only once its day is reached. 31 January to 29 February starts as 1
    // and drops to 0 as 29 < 31; backwards the test is mirrored. The time of day plays no part.
    if (months > 0 && end.tm_mday < start.tm_mday) {
        --months;
    } else if (months < 0 && end.tm_mday > start.tm_mday) {
        ++months;
    }
    return months;
}

DateTime LocalTimeAsUtc(DateTime t)
{
    std::tm tm = ToLocal(t);
    // Joins local fields as if they were UTC, which adds the zone's offset: 12:00:05 UTC, one hour
    // ahead locally, comes back 3600 seconds larger.
    return static_cast<DateTime>(timegm(&tm));
}

std::tm LocalCalendarTime(DateTime t)
{
    return ToLocal(t);
}

std::tm UtcCalendarTime(DateTime t)
{
    return ToUtc(t);
}

std::string FormatLocalTime(DateTime t, const std::string& pattern)
{
    return Format(ToLocal(t), pattern);
}

std::string FormatUtcTime(DateTime t, const std::string& pattern)
{
    return Format(ToUtc(t), pattern);
}

std::string DateTimeToLocalString(DateTime t)
{
    return FormatLocalTime(t, "%Y-%m-%d %H:%M:%S");
}

std::string DateTimeToLocalCompactString(DateTime t)
{
    return FormatLocalTime(t, "%Y%m%d%H%M%S");
}

std::string DateTimeToLocalFileNameString(DateTime t)
{
    return FormatLocalTime(t, "%Y%m%d-%H%M%S");
}

std::string DateTimeToUtcString(DateTime t)
{
    return FormatUtcTime(t, "%Y-%m-%d %H:%M:%S");
}

std::string DateTimeToUtcFileNameString(DateTime t)
{
    return FormatUtcTime(t, "%Y%m%d-%H%M%S");
}

std::string DateTimeToUtcCompactString(DateTime t)
{
    return FormatUtcTime(t, "%Y%m%d%H%M%S");
}

DateTime ParseUtcDateTime(const std::string& text)
{
    return ParseUtc(text, "%Y-%m-%d %H:%M:%S");
}

DateTime ParseIso8601DateTime(const std::string& text)
{
    // The blank takes any white space before the Z and "?" lets the Z be absent, so "05Z", "05 Z"
    // and "05" all end the text properly.
    return ParseUtc(text, "%Y-%m-%dT%H:%M:%S ?Z");
}

DateTime ParseUtcCompactDateTime(const std::string& text)
{
    // Fields that run together can only be told apart by their full widths, so a
    // shorter text is a cut-off one, not a date with one-digit fields.
    size_t digits = 0;
    for (const char c : text) {
        digits += std::isdigit(static_cast<unsigned char>(c)) != 0 ? 1 : 0;
    }
    // Four digits of year and two for each of the five other fields. Only digits are counted;
    // separators are left for the pattern to refuse.
    if (digits != 14) {
        return 0;
    }
    return ParseUtc(text, "%Y%m%d%H%M%S");
}

}  // namespace kesto
