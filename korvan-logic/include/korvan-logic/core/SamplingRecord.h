#pragma once

#include "korvan-logic/sampling/SamplingSummary.h"

namespace korvan {
class WritableSamplingStatus;
}

namespace korvan::core {

class AppComponents;

// The record of a run as it stands: its status, the logged-in user, the time
// zone, the instrument label and the hardware serial number. Built when a run
// begins (kept against a crash) and again when it ends (archived and shown).
SamplingSummary MakeSamplingRecord(const AppComponents& components, const WritableSamplingStatus& status);

}  // namespace korvan::core
