#pragma once

#include <optional>
#include <string>

#include "kesto-utils/Types.h"

namespace kesto {

// Whole-file helpers. The writers replace the file in one step: the data goes to
// a new file in the same directory, is flushed and then renamed over the old one,
// so a crash leaves either the old or the new content. A new file is readable
// by its owner only (0600); a replaced file keeps its permissions, except that
// others never get access. A file that cannot be written is logged as
// "Unable to open file " + file; nothing is reported to the caller.
void WriteToFile(const std::string& file, const Binary& data);
void WriteToFile(const std::string& file, const std::string& text);

// The same replacement for a record that must not be lost: true only when the new
// content and its name are on the medium (the directory is synced as well);
// false, with nothing logged and the old file left as it was, when a step failed.
bool ReplaceFileDurably(const std::string& file, const std::string& text);
// The same without the directory sync: after a power cut the file holds the
// old or the new content, whole, but which one is not certain. For records
// where the older content is still true, only less up to date.
bool ReplaceFileWhole(const std::string& file, const std::string& text);

// fsync of the directory holding file, so that a rename or removal in it
// reaches the medium. False when the directory cannot be opened or synced.
bool SyncDirectoryOf(const std::string& file);

// Removes the scratch files that writes of file cut short before their rename
// left beside it (only that exact name form, and only regular files).
void RemoveScratchFilesOf(const std::string& file);

// The whole file, or an empty optional (and the log line above) when it cannot be
// opened.
std::optional<Binary> ReadFileToBinary(const std::string& file);
std::optional<std::string> ReadFileToString(const std::string& file);

// A configuration or state file read whole, or why it was not. Only a regular
// file is read: it is opened without following a link and without waiting (a
// FIFO in its place would otherwise stop the caller for good), and its type is
// checked on the open descriptor before a byte is read.
struct RegularFileText {
    std::optional<std::string> text;
    // Nothing of that name exists: on a fresh instrument that is normal.
    bool missing = false;
    // Why the file could not be read, for the log; empty when it was read.
    std::string error;
};
RegularFileText ReadRegularFile(const std::string& file, std::size_t maxSize);

// Whether a name stays inside whatever directory it is joined to, as far as its
// text goes: it does not start with "/" and none of its "/"-separated parts is
// "..". The empty name passes. Links are not looked at.
bool IsConfinedRelativePath(const std::string& name);

}  // namespace kesto
