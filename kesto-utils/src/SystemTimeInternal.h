#pragma once

namespace kesto::detail {

// Forgets the listed time zones, so that tests can list them again.
void ClearTimeZoneCache();

}  // namespace kesto::detail
