#pragma once

namespace korvan::settings {

// The change rows of the settings trees are written from the loop, after the
// change. Once MarkOldValuesUnread has run, the rows waiting in the loop give
// their old value as unread: the tree held defaults in place of a file that
// could not be read, and those defaults were never the instrument's values.
// The caller ends the mark with a task of the loop posted after those rows,
// so rows posted later are written as ever.
inline constexpr const char* kUnreadOldValue = "Could not be read";
void MarkOldValuesUnread(bool unread);
bool OldValuesUnread();

}  // namespace korvan::settings
