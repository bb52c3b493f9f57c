#pragma once

#include <string>

#include "kesto-utils/TaskContext.h"

namespace korvan::report {

// Set as the task context around a row, names the row's user outright,
// whoever's work writes it: the row of a login that ends names that login's
// user, although no session stands for them by the time it is written.
struct NamedActor final : kesto::TaskContext {
    int userType = 0;
    std::string firstName = "None";
    std::string lastName;
    std::string uniqueName;
};

}  // namespace korvan::report
