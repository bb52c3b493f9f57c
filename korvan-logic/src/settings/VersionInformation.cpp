/*
 * Gathers the device's version facts into one JSON record, partly from system files below a given
 * root directory and partly from build constants, and answers the getters from that record.
 * ReadVersions fills the record; before it has run, text getters give kUndefined and numeric ones
 * 0. It also sets the head version back to 0, so SetHeadHwVersion has to come after it. The file
 * readers return their result and leave the record alone.
 */
#include "korvan-logic/settings/VersionInformation.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>

#include "kesto-utils/Log.h"

namespace korvan {
namespace {

constexpr const char* kBaseHwVersion = "BaseHwVersion";
constexpr const char* kBaseOsVersion = "BaseOsVersion";
constexpr const char* kBaseImageVersion = "BaseImageVersion";
constexpr const char* kBaseSwVersion = "BaseSwVersion";
constexpr const char* kDeviceNameKey = "DeviceName";
constexpr const char* kHeadHwVersion = "HeadHwVersion";
constexpr const char* kPrettyName = "PRETTY_NAME=";

// A decimal number read the way std::stoi reads it (leading blanks, an optional
// sign, digits up to the first other character), without throwing.
std::optional<long> ParseLeadingInteger(const std::string& text)
{
    // strtol leaves end at begin when it finds no digit, and reports overflow only through errno,
    // which is why errno is cleared first. The int range is checked as well because long may be
    // wider: "99999999999" fits a 64-bit long but still gives nullopt.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return std::nullopt;
    }
    return value;
}

std::string TwoDigits(unsigned value)
{
    std::ostringstream text;
    // setw is a minimum width, so 3 becomes "03" while 123 stays "123".
    text << std::setw(2) << std::setfill('0') << value;
    return text.str();
}

}  // namespace

VersionInfo::VersionInfo(std::string rootDirectory) : root_(std::move(rootDirectory)) {}

void VersionInfo::ReadVersions()
{
    record_[kBaseHwVersion] = Json::Value(static_cast<Json::UInt>(ReadBaseHWVersion()));
    record_[kBaseOsVersion] = ReadBaseOsVersion();
    record_[kBaseImageVersion] = ReadBaseImageVersion();
    record_[kBaseSwVersion] = kSoftwareVersion;
    record_[kDeviceNameKey] = kDeviceName;
    // Stored as a signed zero, which GetUnsigned still accepts: isUInt goes by the value, not by
    // the stored type.
    record_[kHeadHwVersion] = 0;
}

void VersionInfo::SetHeadHwVersion(unsigned version)
{
    record_[kHeadHwVersion] = Json::Value(static_cast<Json::UInt>(version));
}

unsigned VersionInfo::GetUnsigned(const char* key) const
{
    // A record that is still null is no object and yields no value. Looking up with find adds no
    // missing key, so asking never changes the record.
    const Json::Value* value = record_.isObject() ? record_.find(key, key + std::strlen(key)) : nullptr;
    return value != nullptr && value->isUInt() ? value->asUInt() : 0;
}

std::string VersionInfo::GetText(const char* key) const
{
    const Json::Value* value = record_.isObject() ? record_.find(key, key + std::strlen(key)) : nullptr;
    return value != nullptr && value->isString() ? value->asString() : kUndefined;
}

unsigned VersionInfo::GetBaseHwVersion() const
{
    return GetUnsigned(kBaseHwVersion);
}

unsigned VersionInfo::GetHeadHwVersion() const
{
    return GetUnsigned(kHeadHwVersion);
}

std::string VersionInfo::GetBaseSwVersion() const
{
    return GetText(kBaseSwVersion);
}

std::string VersionInfo::GetBaseImageVersion() const
{
    return GetText(kBaseImageVersion);
}

std::string VersionInfo::GetBaseOsVersion() const
{
    return GetText(kBaseOsVersion);
}

std::string VersionInfo::GetDeviceName() const
{
    return GetText(kDeviceNameKey);
}

std::string VersionInfo::GetHwVersion(const std::string& separator) const
{
    return TwoDigits(GetBaseHwVersion()) + separator + TwoDigits(GetHeadHwVersion());
}

unsigned VersionInfo::ReadBaseHWVersion() const
{
    std::ifstream file(root_ + "/etc/hwrevision");
    const std::string prefix = kBoardPrefix;
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        // The board name, one separator character, then the revision.
        const std::size_t start = prefix.size() + 1;
        // A line that ends right after the board name has no character at start; substr would
        // throw there, so the length is tested first and the line counts as unreadable.
        const auto revision = start < line.size() ? ParseLeadingInteger(line.substr(start)) : std::nullopt;
        if (!revision || *revision < 0) {
            LOG(WARNING) << "Failed to read base hw version";
            return 0;
        }
        return static_cast<unsigned>(*revision);
    }
    // A missing file or one without a line for this board gives 0 without a warning; the warning
    // is kept for a matching line whose revision cannot be used.
    return 0;
}

std::string VersionInfo::ReadBaseOsVersion() const
{
    std::ifstream file(root_ + "/proc/version", std::ios::binary);
    // An unreadable file gives an empty text, so after ReadVersions the getter returns "" and not
    // kUndefined.
    if (!file) {
        return {};
    }
    std::ostringstream text;
    // Copies the whole content as it stands, including the newline at its end.
    text << file.rdbuf();
    return text.str();
}

std::string VersionInfo::ReadBaseImageVersion() const
{
    std::ifstream file(root_ + "/etc/os-release");
    const std::string prefix = kPrettyName;
    for (std::string line; std::getline(file, line);) {
        if (line.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        std::string value = line.substr(prefix.size());
        // The value is usually quoted, but os-release allows a plain word as well.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            return value.substr(1, value.size() - 2);
        }
        // A lone quote is its own front and back, so the size test above keeps it from being
        // stripped as a pair; it counts as an empty name.
        if (value.size() == 1 && (value == "\"" || value == "'")) {
            return {};
        }
        return value;
    }
    return {};
}

}  // namespace korvan
