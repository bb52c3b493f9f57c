#pragma once

#include <memory>
#include <optional>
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

// The instrument itself as a row's author (a timer, a count, a power state,
// a procedure's own end given no starter): its rows name nobody, also while
// a procedure under way stands for the work no scope names.
std::shared_ptr<const kesto::TaskContext> Nobody();

// Whom a context that names a user outright names, as a row written under it
// would: a named one, or the fixed copy a posted task carries. None for any
// other context (one resolved as it is used) and for none at all.
std::optional<NamedActor> NameOfActor(const kesto::TaskContext* context);

// The author of the work running on this thread, fixed as it stands now: for
// a procedure or a state that writes rows later, whoever is logged in by then.
// Nobody when the work was given no author.
std::shared_ptr<const kesto::TaskContext> FixedAuthor();

}  // namespace korvan::report
