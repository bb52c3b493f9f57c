#include "user/UserAudit.h"

#include <utility>

#include "kesto-utils/TaskContext.h"
#include "korvan-logic/report/IAudittrailWriter.h"

namespace korvan::user {
namespace {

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
    if (writer_) {
        writer_->WriteCode(code);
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
        const kesto::TaskContext::Scope scope(user);
        writer_->Write(kCategoryUser, message);
    }
}

void UserAudit::WriteWithParameterFor(const std::shared_ptr<const kesto::TaskContext>& user, const std::string& message,
                                      const std::string& parameter) const
{
    if (writer_) {
        const kesto::TaskContext::Scope scope(user);
        writer_->WriteWithParameter(kCategoryUser, message, parameter);
    }
}

}  // namespace korvan::user
