/*
 * Passes audit messages to a shared writer under a numeric category, and does nothing when that
 * writer is null. Plain messages go out under the user category, while error codes get theirs from
 * their sign. The variants that take a user hold a TaskContext scope open around the same writer
 * call.
 */
#include "user/UserAudit.h"

#include <utility>

#include "kesto-utils/ErrorCode.h"
#include "kesto-utils/TaskContext.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::user {
namespace {

constexpr int kCategoryWarning = 1;
constexpr int kCategoryError = 2;
constexpr int kCategoryUser = 4;

}  // namespace

UserAudit::UserAudit(std::shared_ptr<report::IAudittrailWriter> writer) :
    writer_(std::move(writer))
{
}

void UserAudit::Write(const std::string& message) const
{
    if (writer_) {
        writer_->Write(kCategoryUser, message);
    }
}

void UserAudit::WriteCode(kesto::ErrorCode code) const
{
    // The row carries its message, not the bare code: a reader of the trail
    // (the export, the database) learns why the act was refused.
    if (writer_) {
        // Only the sign decides: -5 is written as an error, 5 as a warning, and 0 as a warning
        // too.
        writer_->Write(static_cast<int>(code) < 0 ? kCategoryError : kCategoryWarning,
                       kesto::GetErrorCodeLabelAndMessage(code));
    }
}

void UserAudit::WriteWithParameter(const std::string& message, const std::string& parameter) const
{
    if (writer_) {
        writer_->WriteWithParameter(kCategoryUser, message, parameter);
    }
}

void UserAudit::WriteFor(const std::shared_ptr<const kesto::TaskContext>& user, const std::string& message) const
{
    if (writer_) {
        // Must stay a named local: it lives until the closing brace, whereas an unnamed temporary
        // would be destroyed before the write below runs.
        const kesto::TaskContext::Scope scope(user);
        writer_->Write(kCategoryUser, message);
    }
}

void UserAudit::WriteWithParameterFor(const std::shared_ptr<const kesto::TaskContext>& user, const std::string& message,
                                      const std::string& parameter) const
{
    if (writer_) {
        // Opened only once a writer is known to exist, and still alive when the write returns.
        const kesto::TaskContext::Scope scope(user);
        writer_->WriteWithParameter(kCategoryUser, message, parameter);
    }
}

}  // namespace korvan::user
