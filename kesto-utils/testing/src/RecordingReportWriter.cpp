/*
 * Turns each write call into one entry at the end of a list, flattening the differing arguments
 * into the same text fields so that tests can compare them alike. The code operations derive the
 * category from the code and keep the code both as text and as a number. The queries scan the list
 * from the oldest entry and leave it unchanged.
 */
#include "kesto-utils/testing/RecordingReportWriter.h"

namespace kesto::testing {
namespace {

// The sign decides: -5 is an error, while 0 and 5 are warnings.
int CategoryOf(ErrorCode code)
{
    return code < 0 ? IReportWriter::kCategoryError : IReportWriter::kCategoryWarning;
}

std::string UnitText(ReportValueUnit unit)
{
    switch (unit) {
    case ReportValueUnit::kPercent: return "%";
    case ReportValueUnit::kBars: return "bars";
    case ReportValueUnit::kLitres: return "litres";
    case ReportValueUnit::kMinutes: return "minutes";
    case ReportValueUnit::kSeconds: return "seconds";
    // A unit without a case gives empty text, so WriteWithValue then stores the number followed by
    // a single blank.
    default: return "";
    }
}

}  // namespace

void RecordingReportWriter::Write(int category, const std::string& message)
{
    entries_.push_back({Operation::kWrite, category, message, {}, std::nullopt});
}

// The flag is not kept, so calls that differ only in it leave equal entries.
void RecordingReportWriter::WriteWithParameter(int category, const std::string& message,
                                               const std::string& parameter, std::uint8_t /*flag*/)
{
    entries_.push_back({Operation::kWriteWithParameter, category, message, parameter, std::nullopt});
}

void RecordingReportWriter::WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                                              const std::string& value)
{
    // Key "pump" and value "on" are stored as the parameter "pump: on".
    entries_.push_back({Operation::kWriteWithKeyValue, category, message, key + ": " + value, std::nullopt});
}

void RecordingReportWriter::WriteWithInteger(int category, const std::string& message, int value)
{
    entries_.push_back({Operation::kWriteWithInteger, category, message, std::to_string(value), std::nullopt});
}

void RecordingReportWriter::WriteWithValue(int category, const std::string& message, ReportValueUnit unit,
                                           float value)
{
    // std::to_string writes six decimals, so 2.5 with kBars is stored as "2.500000 bars". Expected
    // texts in tests need the same form.
    entries_.push_back(
        {Operation::kWriteWithValue, category, message, std::to_string(value) + " " + UnitText(unit), std::nullopt});
}

void RecordingReportWriter::WriteCode(ErrorCode code)
{
    // The message holds the code as text, so CountMessage("-5") also counts entries written for
    // code -5.
    entries_.push_back({Operation::kWriteCode, CategoryOf(code), std::to_string(code), {}, code});
}

void RecordingReportWriter::WriteCodeWithParameter(ErrorCode code, const std::string& parameter)
{
    entries_.push_back({Operation::kWriteCodeWithParameter, CategoryOf(code), std::to_string(code), parameter, code});
}

std::vector<RecordingReportWriter::Entry> RecordingReportWriter::EntriesWithCode(int code) const
{
    std::vector<Entry> found;
    for (const auto& entry : entries_) {
        // An entry without a code never equals an int, so plain writes are not found even when
        // asking for code 0.
        if (entry.code == code) {
            found.push_back(entry);
        }
    }
    return found;
}

int RecordingReportWriter::CountMessage(const std::string& message) const
{
    int count = 0;
    for (const auto& entry : entries_) {
        if (entry.message == message) {
            ++count;
        }
    }
    return count;
}

}  // namespace kesto::testing
