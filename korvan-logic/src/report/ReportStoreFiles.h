#pragma once

// What the files of the trail store share: what a trail file was found to
// be, and the files beside the trail.

#include <cstdint>
#include <string>

#include "kesto-utils/Types.h"
#include "korvan-logic/report/ReportStore.h"

namespace korvan::report {

enum class ReportStore::FileState {
    kCurrent,      // version 2
    kEmpty,        // a database without any table
    kOlder,        // a lower version, or no version at all
    kNewer,        // a higher version
    kNotDatabase,  // not an SQLite file
    kDamaged,      // an SQLite file that reports corruption or fails its check
    kLocked,       // another process holds a lock: try again later
    kUnreadable,   // an I/O error or no permission: not ours to move
};

}  // namespace korvan::report

namespace korvan::report::store_files {

// The last id stored when the watermark says a trail was written but not how far.
constexpr std::int64_t kUnknownId = -1;

// Whether anything (a link included) is at the name.
bool Exists(const std::string& file);
// A UTC time as entries give it.
std::string IsoStamp(kesto::DateTime time);
// Removes the file, if there is one, and syncs its directory.
bool RemoveDurably(const std::string& file);
// What the watermark knew of the entries stored before: up to which id (and
// when the last was written), none, or an unknown id.
std::string StoredBefore(std::int64_t lastStoredId, kesto::DateTime lastTime);

}  // namespace korvan::report::store_files
