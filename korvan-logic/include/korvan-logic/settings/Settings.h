#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>
#include <sigc++/sigc++.h>

#include "kesto-settings/SettingsRecords.h"
#include "kesto-utils/IJsonFile.h"
#include "kesto-utils/IMainloop.h"
#include "kesto-utils/Types.h"
#include "korvan-logic/report/IAudittrailWriter.h"
#include "korvan-logic/settings/SettingsRepository.h"
#include "korvan-logic/util/InactivityTimer.h"

namespace korvan {

// The instrument's settings as the rest of the application reaches them: owns the
// settings repository, applies the settings that act on the system (network time,
// language, inactivity timeout, approval, time zone check) and offers shortcuts
// for the settings many components read. Main loop only.
class Settings : public sigc::trackable {
public:
    using FormatMap = std::map<std::string, std::string>;
    static const FormatMap DateTimeFormats;
    static const FormatMap DateFormats;
    static const FormatMap TimeFormats;

    Settings(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<kesto::IJsonFile> settingsFile,
             std::shared_ptr<kesto::IJsonFile> settingsValidationFile,
             std::shared_ptr<kesto::IJsonFile> secretSettingsFile,
             std::shared_ptr<kesto::IJsonFile> secretSettingsValidationFile,
             std::shared_ptr<report::IAudittrailWriter> writer, std::shared_ptr<kesto::InactivityTimer> inactivityTimer);
    virtual ~Settings() = default;
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    std::shared_ptr<SettingsRepository> GetSettingsRepository() { return repository_; }
    bool SaveSettings();
    Json::Value& GetSettingsJson();

    virtual std::string GetInstrumentLabel();
    // Written as every change is: while approval is on, the value waits for it.
    virtual void SetCertificateAddress(const std::string& address);
    virtual std::string GetCertificateAddress();
    std::string GetLanguage();
    void SetLanguage(const std::string& language);
    int GetInactivityTimeout();
    // The enabled elements of "Volumes" and "Delays", in list order.
    std::vector<kesto::Volume> GetVolumes();
    std::vector<kesto::Delay> GetDelays();

    // Local time of the process time zone in the current language's format
    // ("%F %R", "%F", "%R").
    virtual std::string GetLocalizedDateTime(kesto::DateTime time);
    virtual std::string GetLocalizedDate(kesto::DateTime time);
    virtual std::string GetLocalizedTime(kesto::DateTime time);
    std::string GetLocalizedFormatedString(kesto::DateTime time, const FormatMap& formats);

    // Writes the texts GetLocalizedDateTime gives, with the language's format
    // looked up once: for answers that carry many times. One writer serves one
    // answer on one thread: it remembers the zone's offset over the last
    // minute it asked the zone about.
    class DateTimeWriter {
    public:
        void Append(kesto::DateTime time, std::string& out) const;

    private:
        friend class Settings;
        std::string format_;
        bool known_ = false;
        mutable std::optional<std::int64_t> minute_;
        // Seconds east of UTC over all of minute_, when that one offset alone
        // gives its local times.
        mutable std::optional<long> offset_;
        // The text of the local minute textMinute_, once written.
        mutable std::optional<std::int64_t> textMinute_;
        mutable std::string text_;
    };
    DateTimeWriter GetLocalizedDateTimeWriter();

    // Applies "Language" to the process locale; numbers keep "." as decimal mark.
    void ApplySystemLanguage();
    void SystemLanguageChanged(std::string oldLanguage, std::string newLanguage);

    // Whether a "TimeZone" value names a zone of the system's zone database.
    // Writers check with it first; a change to an unknown zone is undone.
    static bool IsValidTimeZone(const std::string& zone);

private:
    void AutomaticNetworkTimeUpdateChanged(bool oldValue, bool newValue);
    void InactivityTimeoutChanged(int oldValue, int newValue);
    void ValidationEnforcedChanged(bool oldValue, bool newValue);
    void TimeZoneChanged(std::string oldZone, std::string newZone);

    std::shared_ptr<kesto::InactivityTimer> inactivityTimer_;
    std::shared_ptr<SettingsRepository> repository_;
    kesto::SettingsNode* settings_;
};

}  // namespace korvan
