#pragma once

#include <memory>
#include <optional>

#include "korvan-logic/user/IUserManager.h"

namespace kesto {
class TaskContext;
}

namespace korvan::core {

// Whom a procedure is carried out for: the actor the rows it writes on its own
// name (fixed when it was asked for; nobody for work given no author), and
// the session they asked with, when they were logged in.
struct Requester {
    std::shared_ptr<const kesto::TaskContext> actor;
    std::optional<user::SessionId> session;
    // The request wrote the procedure's starting row itself, before its
    // answer: the procedure does not write it again.
    bool startRecorded = false;
};

}  // namespace korvan::core
