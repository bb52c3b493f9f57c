#pragma once

#include <optional>

#include "korvan-logic/core/Requester.h"
#include "korvan-logic/sampling/SamplingSummary.h"

namespace korvan {
class WritableSamplingStatus;
}

namespace korvan::core {

class AppComponents;

// The record of a run as it stands: its status, the run's owner (whoever
// asked for it, nobody for a request without a login; whoever is logged in
// when no owner is given), the time zone, the instrument label and the
// hardware serial number. Built when a run is asked for and when it begins
// (kept against a crash), as it draws, and when it ends (archived and shown).
SamplingSummary MakeSamplingRecord(const AppComponents& components, const WritableSamplingStatus& status,
                                   const std::optional<Requester>& owner);
// The same for the procedure under way: the owner is its owner's.
SamplingSummary MakeSamplingRecord(const AppComponents& components, const WritableSamplingStatus& status);
// Stores the finished run's record in the archive as its end happens, under
// its owner's name whoever holds the login by then, and keeps it in the
// status: the results screen shows that record and stores none again. False
// (nothing kept) when rows of the run were lost or the archive refused it:
// the results screen then tries again and tells the failure.
bool RecordFinishedRun(const AppComponents& components, WritableSamplingStatus& status);

}  // namespace korvan::core
