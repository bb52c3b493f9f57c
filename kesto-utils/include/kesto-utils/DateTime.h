#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "kesto-utils/Types.h"

// Calendar arithmetic, text forms and parsing of kesto::DateTime values.
// "Local" is the process's local time zone as the C library resolves it; "UTC"
// is no zone. Nothing here keeps state, throws or logs; every function uses the
// reentrant conversions and may be called from any thread.
namespace kesto {

// t with the month field of its local calendar time moved by months, converted
// back as local time without clamping: 2024-01-31 plus one month is 2024-03-02.
// The daylight-saving state of t is kept, so across a change of summer time the
// wall-clock hour moves by the difference.
DateTime AddMonths(DateTime t, int months);
// The same with the day of month.
DateTime AddDays(DateTime t, int days);

// to minus from, in seconds.
std::int64_t SecondsBetween(DateTime from, DateTime to);
// SecondsBetween divided by 86400, truncated toward zero.
std::int64_t DaysBetween(DateTime from, DateTime to);
// Whole calendar months from from to to in local time; a month counts only when
// the day of month has been reached. The time of day is not looked at.
int MonthsBetween(DateTime from, DateTime to);

// The local wall-clock fields of t read as if they were UTC: t plus the local
// offset from UTC in force at t.
DateTime LocalTimeAsUtc(DateTime t);

// Broken-down time of t, every field that the conversion does not set being zero.
std::tm LocalCalendarTime(DateTime t);
std::tm UtcCalendarTime(DateTime t);

// t written with a strftime pattern, in the global locale.
std::string FormatLocalTime(DateTime t, const std::string& pattern);
std::string FormatUtcTime(DateTime t, const std::string& pattern);

std::string DateTimeToLocalString(DateTime t);          // "%Y-%m-%d %H:%M:%S", local
std::string DateTimeToLocalCompactString(DateTime t);   // "%Y%m%d%H%M%S", local
std::string DateTimeToLocalFileNameString(DateTime t);  // "%Y%m%d-%H%M%S", local
std::string DateTimeToUtcString(DateTime t);            // "%Y-%m-%d %H:%M:%S", UTC
std::string DateTimeToUtcFileNameString(DateTime t);    // "%Y%m%d-%H%M%S", UTC
std::string DateTimeToUtcCompactString(DateTime t);     // "%Y%m%d%H%M%S", UTC

// Parsers of fixed patterns, all read as UTC. A blank in a pattern matches any run
// of white space, also none; "%Y" takes one to four digits, the other fields one
// or two digits within their ranges; white space around the text is ignored.
// Text that does not match the whole pattern gives 0 ("no date").
DateTime ParseUtcDateTime(const std::string& text);         // "%Y-%m-%d %H:%M:%S"
DateTime ParseIso8601DateTime(const std::string& text);     // "%Y-%m-%dT%H:%M:%S Z", the "Z" may be missing
DateTime ParseUtcCompactDateTime(const std::string& text);  // "%Y%m%d%H%M%S", exactly 14 digits

// A period from start to end; no order between them is enforced, so its length
// may be negative.
class TimePeriod {
public:
    TimePeriod(DateTime start, DateTime end) : start_(start), end_(end) {}

    DateTime GetStart() const { return start_; }
    DateTime GetEnd() const { return end_; }

    std::int64_t GetSeconds() const { return SecondsBetween(start_, end_); }
    std::int64_t GetDays() const { return DaysBetween(start_, end_); }
    int GetMonths() const { return MonthsBetween(start_, end_); }

    // Orders periods by their signed length.
    bool operator<(const TimePeriod& other) const { return GetSeconds() < other.GetSeconds(); }

private:
    DateTime start_;
    DateTime end_;
};

}  // namespace kesto
