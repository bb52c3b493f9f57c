#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/IReportWriter.h"

namespace kesto::testing {

// Keeps every audit-trail entry it is given, in order, for assertions.
class RecordingReportWriter : public IReportWriter {
public:
    enum class Operation {
        kWrite,
        kWriteWithParameter,
        kWriteWithKeyValue,
        kWriteWithInteger,
        kWriteWithValue,
        kWriteCode,
        kWriteCodeWithParameter,
    };

    struct Entry {
        Operation operation;
        int category = 0;         // for the code operations: the category the store would use
        std::string message;      // for the code operations: the code in decimal
        std::string parameter;    // the text parameter as the store would keep it
        std::optional<int> code;  // set by the code operations
    };

    void Write(int category, const std::string& message) override;
    void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                            std::uint8_t flag = 0) override;
    void WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                           const std::string& value) override;
    void WriteWithInteger(int category, const std::string& message, int value) override;
    void WriteWithValue(int category, const std::string& message, ReportValueUnit unit, float value) override;
    void WriteCode(ErrorCode code) override;
    void WriteCodeWithParameter(ErrorCode code, const std::string& parameter) override;

    const std::vector<Entry>& Entries() const { return entries_; }
    // Entries written for code (by WriteCode or WriteCodeWithParameter).
    std::vector<Entry> EntriesWithCode(int code) const;
    // Entries whose message equals message.
    int CountMessage(const std::string& message) const;
    void Clear() { entries_.clear(); }

private:
    std::vector<Entry> entries_;
};

}  // namespace kesto::testing
