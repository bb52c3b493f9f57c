#include "kesto-utils/TaskContext.h"

#include <utility>

namespace kesto {
namespace {

thread_local std::shared_ptr<const TaskContext> current;

}  // namespace

const std::shared_ptr<const TaskContext>& TaskContext::Current()
{
    return current;
}

std::shared_ptr<const TaskContext> TaskContext::ForPostedTask()
{
    return current ? current->ForPostedTask(current) : nullptr;
}

TaskContext::Scope::Scope(std::shared_ptr<const TaskContext> context) : previous_(std::exchange(current, std::move(context)))
{
}

TaskContext::Scope::~Scope()
{
    current = std::move(previous_);
}

}  // namespace kesto
