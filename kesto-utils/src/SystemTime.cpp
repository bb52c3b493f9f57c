#include "kesto-utils/SystemTime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <glib.h>

#include "SystemTimeInternal.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"

namespace kesto {

namespace {

using ZoneList = std::vector<std::pair<std::string, std::string>>;

std::string& LinkPath()
{
    static std::string path = SystemTime::kDefaultLocaltimeLinkPath;
    return path;
}

std::string& ZoneinfoPath()
{
    static std::string path = SystemTime::kDefaultZoneinfoPath;
    return path;
}

ZoneList& ZoneCache()
{
    static ZoneList cache;
    return cache;
}

const char* const kTimeZonesFile = "cmake-build-debug/data/timezones.txt";

// The zone database's own list (every zone and link name, as "Z name ..." and
// "L target name" lines); the system's zone listing reads the same file.
const char* const kZoneListFile = "tzdata.zi";
// The file is about 100 KiB; anything far larger is not the zone list.
constexpr std::streamsize kMaxZoneListSize = 4 * 1024 * 1024;

// "+0100" for the zone file's offset from UTC now, as date +%z writes it; empty
// when GLib cannot read the file.
std::string CurrentOffset(const std::string& zoneFile)
{
    GTimeZone* zone = g_time_zone_new_identifier(zoneFile.c_str());
    if (zone == nullptr) {
        return {};
    }
    const gint64 now = g_get_real_time() / G_USEC_PER_SEC;
    const gint interval = g_time_zone_find_interval(zone, G_TIME_TYPE_UNIVERSAL, now);
    const gint32 offset = interval < 0 ? 0 : g_time_zone_get_offset(zone, interval);
    g_time_zone_unref(zone);
    const gint32 minutes = (offset < 0 ? -offset : offset) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d%02d", offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    return text;
}

std::string ErrorText(int error)
{
    char buffer[256];
    return strerror_r(error, buffer, sizeof(buffer));
}

DateTime ReadClock(clockid_t clock, const char* name)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0) {
        LOG(FATAL) << "clock_gettime(" << name << ", ...) failed: " << ErrorText(errno);
        return 0;
    }
    return static_cast<DateTime>(now.tv_sec);
}

// Splits one listing line into (zone, offset): words of at most 127 characters,
// the separator being the scan pattern's white space. A line without a word is
// skipped; a zone without an offset gets an empty one.
void AppendParsedLine(const std::string& line, const char* pattern, ZoneList& cache)
{
    char zone[128] = {};
    char offset[128] = {};
    if (std::sscanf(line.c_str(), pattern, zone, offset) >= 1) {
        cache.emplace_back(zone, offset);
    }
}

// Zone names as the zone database spells them: components of letters, digits,
// "_", "+" and "-" separated by single "/". No dots, so no ".." either.
bool HasZoneNameForm(const std::string& zone)
{
    if (zone.empty() || zone.size() > 128 || zone.front() == '/' || zone.back() == '/') {
        return false;
    }
    char previous = '/';
    for (const char c : zone) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                           c == '+' || c == '-';
        if (!plain && !(c == '/' && previous != '/')) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool IsInside(const std::filesystem::path& root, const std::filesystem::path& path)
{
    const std::string rootText = root.string() + "/";
    return path == root || path.string().compare(0, rootText.size(), rootText) == 0;
}

// Whether zone names a regular file inside the zone directory, following links
// one step at a time: every step must stay inside the directory, so a link out of
// it (such as one to the system's local-time file, which may lead back to the
// time-zone link itself) is refused even when its final file lies inside.
bool IsZoneFile(const std::string& zoneinfo, const std::string& zone)
{
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path root = fs::canonical(zoneinfo, error);
    if (error) {
        return false;
    }
    // Components still to walk, the next one last.
    std::vector<fs::path> pending;
    const auto push = [&pending](const fs::path& path) {
        const std::vector<fs::path> parts(path.begin(), path.end());
        pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    push(zone);
    fs::path current = root;
    int links = 0;
    while (!pending.empty()) {
        const fs::path part = pending.back();
        pending.pop_back();
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "/") {
            current = "/";
        } else if (part == "..") {
            current = current.parent_path();
        } else {
            const fs::path next = current / part;
            if (fs::is_symlink(next, error)) {
                const fs::path target = fs::read_symlink(next, error);
                if (error || ++links > 40) {
                    return false;
                }
                push(target);
                continue;
            }
            current = next;
        }
        if (!IsInside(root, current)) {
            return false;
        }
    }
    return fs::is_regular_file(current, error);
}

// The zone as it may appear in a log line.
std::string Printable(const std::string& text)
{
    std::string printable = text;
    for (char& c : printable) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    return printable;
}

void SyncDirectory(const std::filesystem::path& dir)
{
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Makes link point at target by creating a new link under a unique temporary
// name beside it and renaming that over link.
bool ReplaceLink(const std::string& target, const std::string& link)
{
    auto dir = std::filesystem::path(link).parent_path();
    if (dir.empty()) {
        dir = ".";
    }
    std::random_device random;
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof(suffix), ".new-%08x", static_cast<unsigned>(random()));
        temporary = link + suffix;
        if (symlink(target.c_str(), temporary.c_str()) == 0) {
            break;
        }
        if (errno != EEXIST || attempt >= 16) {
            LOG(ERROR) << "Cannot create time-zone link " << temporary << ": " << ErrorText(errno);
            return false;
        }
    }
    if (rename(temporary.c_str(), link.c_str()) != 0) {
        LOG(ERROR) << "Cannot replace time-zone link " << link << ": " << ErrorText(errno);
        unlink(temporary.c_str());
        return false;
    }
    SyncDirectory(dir);
    return true;
}

}  // namespace

namespace detail {

void ClearTimeZoneCache()
{
    ZoneCache().clear();
}

}  // namespace detail

bool SystemTime::SetClock(DateTime t)
{
    // Run without a shell: the time is one argument, nothing in it is interpreted.
    const std::vector<std::string> command{"sudo", "-n", "date", "-u", "--set=@" + std::to_string(t)};
    LOG(DEBUG) << "Using the following command to set the Time: sudo -n date -u --set=@" << t;
    return SystemCommandHelper::ExecArgs(command) == 0;
}

bool SystemTime::SyncHardwareClock()
{
    return SystemCommandHelper::ExecArgs({"sudo", "-n", "/sbin/hwclock", "--utc", "--systohc"}) == 0;
}

DateTime SystemTime::GetRealtimeUtcClock()
{
    return ReadClock(CLOCK_REALTIME, "CLOCK_REALTIME");
}

DateTime SystemTime::GetMonotonicClock()
{
    return ReadClock(CLOCK_MONOTONIC, "CLOCK_MONOTONIC");
}

std::string SystemTime::GetTimeZone()
{
    const auto output = SystemCommandHelper::ReadCommandOutput("timedatectl show");
    if (!output) {
        LOG(ERROR) << "Cannot execute timedatectl show";
        return {};
    }
    static const std::string key = "Timezone=";
    std::istringstream lines(*output);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size(), key) == 0) {
            return line.substr(key.size());
        }
    }
    return {};
}

bool SystemTime::IsKnownTimeZone(const std::string& zone)
{
    return HasZoneNameForm(zone) && IsZoneFile(GetZoneinfoPath(), zone);
}

bool SystemTime::SetTimeZone(const std::string& zone)
{
    const std::string link = LinkPath();
    if (link.empty()) {
        LOG(ERROR) << "Cannot set the time zone " << Printable(zone) << ": no time-zone link path";
        return false;
    }
    const std::string zoneinfo = GetZoneinfoPath();
    if (!HasZoneNameForm(zone) || !IsZoneFile(zoneinfo, zone)) {
        LOG(ERROR) << "Refusing unknown time zone: " << Printable(zone);
        return false;
    }
    return ReplaceLink(zoneinfo + zone, link);
}

namespace {

// Zone and link names of the list file in alphabetical order, each with its
// current offset: read in this process, one file per zone, no program started.
bool ReadZoneList(const std::string& zoneinfo, ZoneList& cache)
{
    std::ifstream file(zoneinfo + kZoneListFile, std::ios::binary);
    if (!file) {
        LOG(ERROR) << "Cannot read the list of time zones " << zoneinfo << kZoneListFile;
        return false;
    }
    std::vector<std::string> names;
    std::streamsize read = 0;
    for (std::string line; std::getline(file, line);) {
        read += static_cast<std::streamsize>(line.size()) + 1;
        if (read > kMaxZoneListSize) {
            LOG(ERROR) << "The list of time zones " << zoneinfo << kZoneListFile << " is too large";
            return false;
        }
        std::istringstream words(line);
        std::string kind;
        std::string first;
        std::string second;
        words >> kind >> first >> second;
        const std::string& name = kind == "Z" ? first : kind == "L" ? second : kind;
        if ((kind == "Z" || kind == "L") && HasZoneNameForm(name) && IsZoneFile(zoneinfo, name)) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& name : names) {
        cache.emplace_back(name, CurrentOffset(zoneinfo + name));
    }
    return true;
}

}  // namespace

bool SystemTime::GetTimeZones(std::vector<std::pair<std::string, std::string>>* list)
{
    auto& cache = ZoneCache();
    if (cache.empty()) {
        if (std::getenv("WSL_DISTRO_NAME") != nullptr) {
            if (!GetTimeZoneFromFile()) {
                return false;
            }
        } else if (!ReadZoneList(GetZoneinfoPath(), cache)) {
            return false;
        }
    }
    if (list != nullptr) {
        list->insert(list->end(), cache.begin(), cache.end());
    }
    return true;
}

bool SystemTime::GetTimeZoneFromFile()
{
    std::ifstream file(kTimeZonesFile);
    if (!file.is_open()) {
        LOG(ERROR) << "Failed to read timezones from file: " << kTimeZonesFile;
        return false;
    }
    for (std::string line; std::getline(file, line);) {
        AppendParsedLine(line, "%127s\t%127s", ZoneCache());
    }
    return true;
}

void SystemTime::SetLocaltimeLinkPath(const std::string& path)
{
    LinkPath() = path;
}

std::string SystemTime::GetLocaltimeLinkPath()
{
    return LinkPath();
}

void SystemTime::SetZoneinfoPath(const std::string& path)
{
    ZoneinfoPath() = path;
}

std::string SystemTime::GetZoneinfoPath()
{
    std::string path = ZoneinfoPath();
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    return path;
}

}  // namespace kesto
