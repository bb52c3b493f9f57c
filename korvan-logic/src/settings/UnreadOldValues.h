#pragma once

#include "kesto-utils/IMainloop.h"

namespace korvan::settings {

// The change rows of the settings trees are written from the loop, after the
// change. Once MarkOldValuesUnread has run, the rows waiting in the loop give
// their old value as unread: the tree held defaults in place of a file that
// could not be read, and those defaults were never the instrument's values.
// Rows posted after the mark's own task has run are written as ever.
inline constexpr const char* kUnreadOldValue = "Could not be read";
void MarkOldValuesUnread(kesto::IMainloop& loop);
bool OldValuesUnread();

}  // namespace korvan::settings
