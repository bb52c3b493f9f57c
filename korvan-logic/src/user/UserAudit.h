#pragma once

#include <memory>
#include <string>

#include "kesto-utils/ErrorCode.h"

namespace kesto {
class TaskContext;
}

namespace korvan::report {
class IAudittrailWriter;
}

namespace korvan::user {

// The user manager's rows in the audit trail (none without a writer).
class UserAudit {
public:
    explicit UserAudit(std::shared_ptr<report::IAudittrailWriter> writer);

    void Write(const std::string& message) const;
    void WriteCode(kesto::ErrorCode code) const;
    void WriteWithParameter(const std::string& message, const std::string& parameter) const;
    // Rows under the user named, whoever's work writes them.
    void WriteFor(const std::shared_ptr<const kesto::TaskContext>& user, const std::string& message) const;
    void WriteWithParameterFor(const std::shared_ptr<const kesto::TaskContext>& user, const std::string& message,
                               const std::string& parameter) const;
    const std::shared_ptr<report::IAudittrailWriter>& GetWriter() const { return writer_; }

private:
    std::shared_ptr<report::IAudittrailWriter> writer_;
};

}  // namespace korvan::user
