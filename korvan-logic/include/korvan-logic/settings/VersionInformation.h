#pragma once

#include <string>

#include <json/value.h>

namespace korvan {

// The instrument's version record: hardware revisions of the base board and the
// sampling head, software, operating-system image and kernel versions, and the
// device name. Filled once at start from the system's files and the build's
// constants; the head's revision follows once the head has reported it. Kept in
// memory only; archives carry it as "instrument-versions.json".
//
// Main loop only.
class VersionInfo {
public:
    static constexpr const char* kArchiveFileName = "instrument-versions.json";
    static constexpr const char* kBoardPrefix = "kesto-korvanv2";
    static constexpr const char* kSoftwareVersion = KORVAN_VERSION;
    static constexpr const char* kDeviceName = "TARN-50 Korvan";
    static constexpr const char* kUndefined = "Undefined";

    // rootDirectory is put in front of "/etc/hwrevision", "/etc/os-release" and
    // "/proc/version"; empty for the real system.
    explicit VersionInfo(std::string rootDirectory = {});
    virtual ~VersionInfo() = default;

    // Fills the record from the system files and the build constants.
    void ReadVersions();
    void SetHeadHwVersion(unsigned version);

    // 0 while unknown.
    unsigned GetBaseHwVersion() const;
    unsigned GetHeadHwVersion() const;
    // "Undefined" before ReadVersions.
    std::string GetBaseSwVersion() const;
    std::string GetBaseImageVersion() const;
    std::string GetBaseOsVersion() const;
    std::string GetDeviceName() const;
    // Base and head revision, each with at least two digits, joined by separator
    // ("02_01").
    std::string GetHwVersion(const std::string& separator) const;

    // A copy of the record.
    Json::Value GetJson() const { return record_; }

    // The revision on the board's line of "/etc/hwrevision"; 0 when there is none
    // or it cannot be read as a number (logged).
    unsigned ReadBaseHWVersion() const;
    // The whole text of "/proc/version"; empty when unreadable.
    std::string ReadBaseOsVersion() const;
    // The PRETTY_NAME value of "/etc/os-release" without its quotation marks;
    // empty when there is none.
    std::string ReadBaseImageVersion() const;

private:
    unsigned GetUnsigned(const char* key) const;
    std::string GetText(const char* key) const;

    std::string root_;
    Json::Value record_;
};

}  // namespace korvan
