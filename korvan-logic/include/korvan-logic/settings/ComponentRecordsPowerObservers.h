#pragma once

// The observer interfaces of the power library.
#include "kesto-power/PowerObservers.h"
