#pragma once

#include <cstdint>
#include <string>

#include "kesto-utils/ErrorCode.h"

namespace kesto {

// Unit of a value written with WriteWithValue; the audit trail shows its text
// after the number. Any other character gives no unit text.
enum class ReportValueUnit : char {
    kNone = ' ',
    kPercent = '%',
    kBars = 'b',
    kLitres = 'l',
    kMinutes = 'm',
    kSeconds = 's',
};

// The audit trail as the shared libraries see it. The application's report store
// implements it; none of the operations reports a result to the caller.
// Categories: 1 Warning, 2 Error, 3 Settings, 4 User, 5 Technical, ...
class IReportWriter {
public:
    static constexpr int kCategoryWarning = 1;
    static constexpr int kCategoryError = 2;
    static constexpr int kCategoryTechnical = 5;

    virtual ~IReportWriter() = default;

    // One entry of the category with the message and no parameter.
    virtual void Write(int category, const std::string& message) = 0;
    // One entry with a text parameter; flag is passed on by forwarding writers and
    // ignored by the store.
    virtual void WriteWithParameter(int category, const std::string& message, const std::string& parameter,
                                    std::uint8_t flag = 0) = 0;
    // One entry whose text parameter is key + ": " + value.
    virtual void WriteWithKeyValue(int category, const std::string& message, const std::string& key,
                                   const std::string& value) = 0;
    // One entry whose text parameter is the decimal form of value.
    virtual void WriteWithInteger(int category, const std::string& message, int value) = 0;
    // One entry whose text parameter is value ("%f"), a blank and the unit text.
    virtual void WriteWithValue(int category, const std::string& message, ReportValueUnit unit, float value) = 0;
    // One entry for an error code: category Error for a negative code, Warning
    // otherwise; the message is the code in decimal.
    virtual void WriteCode(ErrorCode code) = 0;
    // The same entry with a text parameter.
    virtual void WriteCodeWithParameter(ErrorCode code, const std::string& parameter) = 0;
};

}  // namespace kesto
