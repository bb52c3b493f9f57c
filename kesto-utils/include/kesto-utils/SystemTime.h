#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kesto-utils/Types.h"

namespace kesto {

// The instrument's one door to the operating system's clocks and time zone.
//
// The clock readers keep no state and may be called from any thread. Everything
// else runs on the main-loop thread; the link path and the zone-information
// directory are set once at start, before any other thread exists.
class SystemTime {
public:
    static constexpr const char* kDefaultLocaltimeLinkPath = "/mnt/config/korvan-app/localtime";
    static constexpr const char* kDefaultZoneinfoPath = "/usr/share/zoneinfo/";

    SystemTime() = delete;

    // Sets the system clock to t (UTC seconds) through "sudo -n date"; true when the
    // command succeeded. The caller copies it to the hardware clock afterwards.
    static bool SetClock(DateTime t);
    // Copies the system clock to the hardware clock in UTC.
    static bool SyncHardwareClock();

    // Whole seconds of the real-time clock since the epoch. An unreadable clock
    // ends the program through a fatal log entry.
    static DateTime GetRealtimeUtcClock();
    // Whole seconds of the monotonic clock since an arbitrary start (boot).
    static DateTime GetMonotonicClock();

    // The zone name the system reports ("Europe/Zurich"), or empty.
    static std::string GetTimeZone();

    // Points the time-zone link at the zone's file under the zone-information
    // directory. Only a zone name made of letters, digits, "_", "+", "-" and "/"
    // separators that names a file inside that directory is accepted. The new link
    // is made under a temporary name and renamed over the old one, so the old link
    // stays in place whenever the change fails. False, after an error log, for a
    // refused zone, an empty link path or a failing link.
    static bool SetTimeZone(const std::string& zone);

    // Whether SetTimeZone would accept zone: the same name and file checks, no log.
    static bool IsKnownTimeZone(const std::string& zone);

    // Appends every (zone, UTC offset "+0100") pair to list, in alphabetical order:
    // the zone and link names of the zone database's list file ("tzdata.zi" in the
    // zone directory) that SetTimeZone would accept, their offsets read from the
    // zone files in this process. The list is made once and kept for the life of
    // the process; an empty listing is tried again next time. False when the list
    // file cannot be read.
    static bool GetTimeZones(std::vector<std::pair<std::string, std::string>>* list);

    // Fills the zone cache from "cmake-build-debug/data/timezones.txt" (zone, a tab,
    // offset per line) below the working directory; used on development hosts
    // (environment variable WSL_DISTRO_NAME set). False when the file cannot be read.
    static bool GetTimeZoneFromFile();

    // Where the time-zone link lives; set once by the program entry.
    static void SetLocaltimeLinkPath(const std::string& path);
    static std::string GetLocaltimeLinkPath();

    // The directory of zone files the link points into (tests use their own tree).
    static void SetZoneinfoPath(const std::string& path);
    static std::string GetZoneinfoPath();
};

}  // namespace kesto
