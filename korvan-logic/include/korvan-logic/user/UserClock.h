#pragma once

#include <functional>

#include "kesto-utils/Types.h"

namespace korvan::user {

// The wall clock of the user records (UTC seconds). Tests replace it with a
// virtual one and put the real one back by passing an empty function.
kesto::DateTime Now();
void SetClock(std::function<kesto::DateTime()> clock);

}  // namespace korvan::user
