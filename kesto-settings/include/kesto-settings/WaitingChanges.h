#pragma once

#include <optional>

#include <json/value.h>

namespace kesto {

// The approved values of the changes that a values document of a settings
// file holds waiting, taken from the validation document saved with it: JSON
// null when nothing waits. None when the validation document was not saved for
// that values document (a lost, stale or replaced one), so that a waiting
// value never passes for an approved one.
std::optional<Json::Value> ApprovedValuesOfWaitingChanges(const Json::Value& values, const Json::Value& validation);

}  // namespace kesto
