#pragma once

#include <string>
#include <string_view>

namespace kesto::wifi {

// The Wi-Fi configuration, certificates and private key are kept in a directory
// that only this user can enter. The directory is created with mode 0700 when it
// is missing; an existing one must be a real directory (not a link) owned by this
// user, and is set to mode 0700. False, with an error
// log, otherwise.
bool EnsurePrivateDirectory(const std::string& directory);

// Replaces path with data in one step: a new file (mode 0600, never through a
// link) in the same directory is written, flushed and renamed over path, so a
// link planted at path is replaced rather than followed. False, with an error
// log, when any step fails; the old file then stays as it was.
bool WritePrivateFile(const std::string& path, std::string_view data);

}  // namespace kesto::wifi
