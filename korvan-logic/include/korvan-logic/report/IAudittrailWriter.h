#pragma once

#include <string>

namespace korvan::report {

// The audit trail as the application's own components write to it. The report
// store implements it (next to kesto::IReportWriter).
// Categories: 1 Warning, 2 Error, 3 Settings, 4 User, 5 Technical, ...
class IAudittrailWriter {
public:
    virtual ~IAudittrailWriter() = default;

    // Adds one audit-trail entry of the category with the message.
    virtual void Write(int category, const std::string& message) = 0;
};

}  // namespace korvan::report
