#pragma once

#include <string>

#include "kesto-utils/ErrorCode.h"
#include "korvan-logic/report/AuditParameter.h"

namespace korvan::report {

// The audit trail as the application's own components write to it. The report
// store implements it (next to kesto::IReportWriter), stamping every entry with
// the time and the logged-in user.
// Categories: 1 Warning, 2 Error, 3 Settings, 4 User, 5 Technical, ...
//
// A writer must implement Write and should implement WriteWithParameter; the
// other operations are built on those two unless a writer has its own form.
class IAudittrailWriter {
public:
    static constexpr int kCategoryWarning = 1;
    static constexpr int kCategoryError = 2;
    static constexpr int kCategorySettings = 3;
    static constexpr int kCategoryTechnical = 5;
    static constexpr int kCategoryCalibration = 7;

    virtual ~IAudittrailWriter() = default;

    // Adds one audit-trail entry of the category with the message.
    virtual void Write(int category, const std::string& message) = 0;

    // The same with one text parameter. Writers that keep no parameters may leave
    // this form, which drops it.
    virtual void WriteWithParameter(int category, const std::string& message, const std::string& parameter)
    {
        (void)parameter;
        Write(category, message);
    }

    // An entry for an error code: category Error for a negative code, Warning
    // otherwise; the message is the code in decimal.
    virtual void WriteCode(kesto::ErrorCode code) { Write(CodeCategory(code), CodeMessage(code)); }
    virtual void WriteCodeWithParameter(kesto::ErrorCode code, const std::string& parameter)
    {
        WriteWithParameter(CodeCategory(code), CodeMessage(code), parameter);
    }

    // A Settings entry whose parameter is the template, the old and the new text
    // joined by "^" (see JoinSettingChangeParameter for how "^" inside a text is kept).
    virtual void WriteSettingChange(const std::string& message, const std::string& valueTemplate,
                                    const std::string& oldValue, const std::string& newValue)
    {
        WriteWithParameter(kCategorySettings, message, JoinSettingChangeParameter(valueTemplate, oldValue, newValue));
    }

    // Stores at once what this thread's work wrote so far: false when the
    // medium refused any of it. For a change that cannot be taken back (the
    // clock), whose row must stand first.
    virtual bool StoreWrittenNow() { return true; }

protected:
    static int CodeCategory(kesto::ErrorCode code)
    {
        return static_cast<int>(code) < 0 ? kCategoryError : kCategoryWarning;
    }
    static std::string CodeMessage(kesto::ErrorCode code) { return std::to_string(static_cast<int>(code)); }
};

}  // namespace korvan::report
