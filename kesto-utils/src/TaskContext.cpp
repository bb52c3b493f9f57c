/*
 * Keeps two task contexts for each thread: the one set by the latest Scope, and a standing one
 * that applies when that is null.
 */
#include "kesto-utils/TaskContext.h"

#include <utility>

namespace kesto {
namespace {

thread_local std::shared_ptr<const TaskContext> current;
thread_local std::shared_ptr<const TaskContext> standing;

}  // namespace

const std::shared_ptr<const TaskContext>& TaskContext::Current()
{
    return current ? current : standing;
}

std::shared_ptr<const TaskContext> TaskContext::ForPostedTask()
{
    const auto& context = Current();
    return context ? context->ForPostedTask(context) : nullptr;
}

void TaskContext::SetStanding(std::shared_ptr<const TaskContext> context)
{
    standing = std::move(context);
}

TaskContext::Scope::Scope(std::shared_ptr<const TaskContext> context) : previous_(std::exchange(current, std::move(context)))
{
}

TaskContext::Scope::~Scope()
{
    // Puts back what the constructor displaced, so scopes must end in reverse order and on their
    // own thread.
    current = std::move(previous_);
}

}  // namespace kesto
