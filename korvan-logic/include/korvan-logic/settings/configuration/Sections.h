#pragma once

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>
#include <vector>

#include "korvan-logic/Buzzer.h"
#include "korvan-logic/settings/configuration/GPIOLine.h"

namespace korvan::settings::configuration {

// "SamplingConstraints": limits of a sampling started through the REST API.
class SamplingConstraints : public Section {
public:
    using Section::Section;
    int GetMinDelay() const { return GetInteger("MinDelay", 0U); }
    int GetMaxDelay() const { return GetInteger("MaxDelay", 300U); }
    float GetMinVolume() const { return GetFloat("MinVolume", 50.0); }
    float GetMaxVolume() const { return GetFloat("MaxVolume", 1000.0); }
};

// One enabled element of "CalibrationPoints".
struct CalibrationPointConfig {
    int adjustmentSlot = 0;
    std::string lidType;
    float flowRate = 0;
    std::uint8_t operationMode = 0;
};

// "CalibrationPoints" (an array).
class CalibrationPoints : public Section {
public:
    using Section::Section;
    // The enabled points in array order. An element lacking one of the five keys
    // is skipped silently, one with a value of the wrong type with a log line.
    // None at all: a warning.
    std::vector<CalibrationPointConfig> GetCalibrationPoints() const;
};

class DisplayController : public Section {
public:
    using Section::Section;
    bool GetSwitchingOffAllowed() const { return GetBool("SwitchingOffAllowed", true); }
    std::string GetBrightnessDevicePath() const
    {
        return GetString("BrightnessDevicePath", "/sys/devices/platform/backlight/backlight/backlight/brightness");
    }
    std::string GetMaxBrightnessDevicePath() const
    {
        return GetString("MaxBrightnessDevicePath",
                         "/sys/devices/platform/backlight/backlight/backlight/max_brightness");
    }
};

class TimeCalibration : public Section {
public:
    static constexpr const char* kDefaultNtpServer = "pool.ntp.org";

    using Section::Section;
    unsigned GetDurationInSeconds() const { return GetUnsigned("DurationInSeconds", 100U); }
    // Also the tolerance of the manual timer check.
    float GetToleranceInPercent() const { return GetFloat("ToleranceInPercent", 0.25); }
    unsigned GetRetryCount() const { return GetUnsigned("RetryCount", 5U); }
    int GetRetryDelayInMs() const { return GetInteger("RetryDelayInMs", 100U); }
    unsigned GetTimeValidityMonths() const { return GetUnsigned("TimeValidityMonths", 24U); }
    std::string GetDefaultNtpServer() const { return GetString("DefaultNtpServer", kDefaultNtpServer); }
};

class FlashMonitor : public Section {
public:
    using Section::Section;
    std::uint64_t GetWarningThreshold() const { return GetUnsigned64("WarningThreshold", 1048576); }
    std::uint64_t GetLockThreshold() const { return GetUnsigned64("LockThreshold", 524288); }
    unsigned GetATEntriesWarningThreshold() const { return GetUnsigned("ATEntriesWarningThreshold", 75000U); }
    unsigned GetATEntriesLockThreshold() const { return GetUnsigned("ATEntriesLockThreshold", 100000U); }
};

class UserManager : public Section {
public:
    using Section::Section;
    bool GetAllowServiceEngineerTokenCreationForUserAdmin() const
    {
        return GetBool("AllowServiceEngineerTokenCreationForUserAdmin", false);
    }
    bool GetUserAdminIgnoresDeviceFlags() const { return GetBool("UserAdminIgnoresDeviceFlags", true); }
    bool GetDisableApiEndpointPermissionCheck() const { return GetBool("DisableApiEndpointPermissionCheck", false); }
    unsigned GetMaxFailedLoginAttempts() const { return GetUnsigned("MaxFailedLoginAttempts", 3U); }
    unsigned GetPinExpirationWarningDays() const { return GetUnsigned("PinExpirationWarningDays", 0); }
    // Web login sessions without a request for this long are logged out and dropped.
    unsigned GetSessionIdleTimeoutMinutes() const { return GetUnsigned("SessionIdleTimeoutMinutes", 30U); }
    // The public key that checks service-engineer tokens, 64 hexadecimal digits.
    // There is no built-in key: without a well-formed one in the configuration
    // this is empty, and the error log line says that such tokens cannot be checked.
    std::optional<std::string> GetServiceKey() const;
    std::string GetServicePrivateKey() const { return GetString("ServicePrivateKey", ""); }
    std::string GetEasyPasswordValidationRegexPattern() const
    {
        return GetString("EasyPasswordValidationRegexPattern", ".*");
    }
    std::string GetMediumPasswordValidationRegexPattern() const
    {
        return GetString("MediumPasswordValidationRegexPattern", ".*");
    }
    std::string GetSecurePasswordValidationRegexPattern() const
    {
        return GetString("SecurePasswordValidationRegexPattern", ".*");
    }
    std::string GetServiceEngineerCompanyTag() const { return GetString("ServiceEngineerCompanyTag", "KESTO"); }
};

class WebServer : public Section {
public:
    using Section::Section;
    std::uint16_t GetRestApiPort() const { return static_cast<std::uint16_t>(GetUnsigned("RestApiPort", 9000)); }
    // Names of the site's own DNS by which its clients reach the instrument,
    // beside those the host itself knows.
    std::vector<std::string> GetExtraHostNames() const;
};

class Mesh : public Section {
public:
    using Section::Section;
    std::uint16_t GetDiscoveryPort() const { return static_cast<std::uint16_t>(GetUnsigned("DiscoveryPort", 1025)); }
    int GetDiscoverySendInterval() const { return GetInteger("DiscoverySendInterval", 30); }
    int GetDiscoveryReceiveTimeout() const { return GetInteger("DiscoveryReceiveTimeout", 1); }
    // Hex Ed25519 public keys of the site's instruments whose archives are taken back.
    std::vector<std::string> GetTrustedInstrumentKeys() const;
};

class ManualTimerCheck : public Section {
public:
    using Section::Section;
    unsigned GetTimerCheckDuration() const { return GetUnsigned("TimerCheckDuration", 300.0); }
    unsigned GetStartCountdown() const { return GetUnsigned("StartCountdown", 10.0); }
};

class CleaningMode : public Section {
public:
    using Section::Section;
    unsigned GetTimerDuration() const { return GetUnsigned("TimerDuration", 6.0); }
};

class FlushMode : public Section {
public:
    using Section::Section;
    unsigned GetNoOfCycles() const { return GetUnsigned("NoOfCycles", 240.0); }
    unsigned GetBlowingTimeDuration() const { return GetUnsigned("BlowingTimeDuration", 10.0); }
    unsigned GetBlowingRPM() const { return GetUnsigned("BlowingRPM", 5000.0); }
    unsigned GetRestingTimeDuration() const { return GetUnsigned("RestingTimeDuration", 50.0); }
};

class LocalUI : public Section {
public:
    using Section::Section;
    unsigned GetPasswordChangedInfoDurationMs() const { return GetUnsigned("PasswordChangedInfoDurationMs", 1500U); }
    unsigned GetPasswordExpiredInfoDurationMs() const { return GetUnsigned("PasswordExpiredInfoDurationMs", 1500U); }
    unsigned GetOffScreenInfoDurationMs() const { return GetUnsigned("OffScreenInfoDurationMs", 1500U); }
};

// "Buzzer": the beeper device and five tone sequences. A sequence is an array of
// steps {"Hz", "ms"} ("Hz" 0 is a pause); null or absent plays the sequence's
// single built-in 440 Hz step; an empty array plays nothing.
class Buzzer : public Section {
public:
    using Tones = std::forward_list<korvan::Buzzer::Tone>;

    using Section::Section;
    std::string GetConsole() const { return GetString("Console", "/dev/tty"); }
    Tones GetSamplingFailure() const { return GetSequence("SamplingFailure", 4000); }
    Tones GetSamplingSuccess() const { return GetSequence("SamplingSuccess", 1000); }
    Tones GetSamplingWarning() const { return GetSequence("SamplingWarning", 1000); }
    Tones GetManualTimerCheckStart() const { return GetSequence("ManualTimerCheckStart", 200); }
    Tones GetManualTimerCheckEnd() const { return GetSequence("ManualTimerCheckEnd", 200); }

    // A sequence that is not an array of such steps plays the built-in step, with a log line.
    Tones GetSequence(const std::string& key, std::int64_t builtInMilliseconds) const;
};

class Wifi : public Section {
public:
    using Section::Section;
    float GetThreshold() const { return GetFloat("Threshold", -60.0); }
    // Where the link's signal level is read once a second (the kernel's wireless
    // statistics; a plain file in the desktop configuration).
    std::string GetStatusFile() const { return GetString("StatusFile", "/proc/net/wireless"); }
};

// "DeviceManager": the file in which the automounter names the memory stick's
// mount point; it lies in a directory only root may write.
class DeviceManager : public Section {
public:
    using Section::Section;
    std::string GetMountPointFile() const { return GetString("MountPointFile", "/run/korvan-app/mpoint"); }
    // Memory sticks are mounted below this directory; a backup goes nowhere else.
    std::string GetMediaRoot() const { return GetString("MediaRoot", "/media"); }
    // A directory that stands for the memory stick on a machine without one (F12
    // plugs it in and pulls it out); when set, hot-plugged disks are not taken
    // for sticks. Empty on the instrument.
    std::string GetSimulatedStick() const { return GetString("SimulatedStick", ""); }
};

}  // namespace korvan::settings::configuration
