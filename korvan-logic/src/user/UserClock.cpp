/*
 * Gives the current time from a clock shared by the whole process; passing an empty function to
 * SetClock brings back the system's real-time UTC clock.
 */
#include "korvan-logic/user/UserClock.h"

#include <utility>

#include "kesto-utils/SystemTime.h"

namespace korvan::user {
namespace {

std::function<kesto::DateTime()>& TheClock()
{
    static std::function<kesto::DateTime()> clock;
    return clock;
}

}  // namespace

kesto::DateTime Now()
{
    const auto& clock = TheClock();
    return clock ? clock() : kesto::SystemTime::GetRealtimeUtcClock();
}

void SetClock(std::function<kesto::DateTime()> clock)
{
    TheClock() = std::move(clock);
}

}  // namespace korvan::user
