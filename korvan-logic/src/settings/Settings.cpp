#include "korvan-logic/settings/Settings.h"

#include <clocale>
#include <cstdint>
#include <ctime>
#include <optional>
#include <typeinfo>

#include "kesto-utils/Log.h"
#include "kesto-utils/SystemCommandHelper.h"
#include "kesto-utils/SystemTime.h"

namespace korvan {

namespace {

const char* const kLanguages[] = {"en_US", "en_GB", "de_CH", "de_DE", "fr_CH", "fr_FR", "it_IT",
                                  "it_CH", "es_ES", "ru_RU", "ja_JP", "ko_KR", "zh_CN"};

Settings::FormatMap SameFormatForEveryLanguage(const std::string& format)
{
    Settings::FormatMap formats;
    for (const char* language : kLanguages) {
        formats.emplace(language, format);
    }
    return formats;
}

template <typename T>
kesto::SettingsValue<T>& Required(SettingsRepository& repository, const std::string& key)
{
    auto* value = repository.FindSetting<kesto::SettingsValue<T>>(key);
    if (value == nullptr) {
        throw std::bad_cast();
    }
    return *value;
}

// The language's format; the Swiss German one, after an error, for a language
// without formats; nullptr when there is none either.
const std::string* FindFormat(const std::string& language, const Settings::FormatMap& formats)
{
    auto format = formats.find(language);
    if (format == formats.end()) {
        LOG(ERROR) << "Could not format time to set language: " << language;
        format = formats.find("de_CH");
        if (format == formats.end()) {
            return nullptr;
        }
    }
    return &format->second;
}

void AppendDigits(int value, int width, std::string& out)
{
    char digits[4];
    for (int i = width - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    out.append(digits, static_cast<std::size_t>(width));
}

// "%F %R" of a four-digit year.
void AppendDateAndMinute(int year, int month, int day, int hour, int minute, std::string& out)
{
    AppendDigits(year, 4, out);
    out += '-';
    AppendDigits(month, 2, out);
    out += '-';
    AppendDigits(day, 2, out);
    out += ' ';
    AppendDigits(hour, 2, out);
    out += ':';
    AppendDigits(minute, 2, out);
}

// Year, month and day of a day counted from 1970-01-01 in the proleptic
// Gregorian calendar.
void CivilFromDays(std::int64_t days, std::int64_t& year, int& month, int& day)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<std::int64_t>(days - era * 146097);
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t shifted = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * shifted + 2) / 5 + 1);
    month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

struct Minute {
    std::int64_t year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// Far enough from the ends of time_t and of four-digit years for plain sums.
constexpr std::int64_t kPlainSeconds = std::int64_t{1} << 40;

Minute FromSeconds(std::int64_t seconds)
{
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    Minute at;
    CivilFromDays(days, at.year, at.month, at.day);
    at.hour = static_cast<int>(rest / 3600);
    at.minute = static_cast<int>(rest / 60 % 60);
    at.second = static_cast<int>(rest % 60);
    return at;
}

// The zone's offset at time, when time plus that offset is exactly the local
// time the zone gives (leap seconds of a "right/" zone are not).
std::optional<long> PlainOffsetAt(std::int64_t time)
{
    const auto seconds = static_cast<std::time_t>(time);
    std::tm local{};
    if (localtime_r(&seconds, &local) == nullptr) {
        return std::nullopt;
    }
    const Minute plain = FromSeconds(time + local.tm_gmtoff);
    if (plain.year != std::int64_t{local.tm_year} + 1900 || plain.month != local.tm_mon + 1 ||
        plain.day != local.tm_mday || plain.hour != local.tm_hour || plain.minute != local.tm_min ||
        plain.second != local.tm_sec) {
        return std::nullopt;
    }
    return local.tm_gmtoff;
}

// The local time in the process time zone as strftime writes it. The format
// every language uses now, "%F %R" of a four-digit year, is written directly:
// an audit page writes hundreds of them.
void AppendLocalTime(kesto::DateTime time, const std::string& format, std::string& out)
{
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    const int year = local.tm_year + 1900;
    if (format == "%F %R" && year >= 1000 && year <= 9999 && local.tm_mon >= 0 && local.tm_mon < 12 &&
        local.tm_mday >= 0 && local.tm_mday <= 31 && local.tm_hour >= 0 && local.tm_hour < 24 && local.tm_min >= 0 &&
        local.tm_min < 60) {
        AppendDateAndMinute(year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, out);
        return;
    }
    char buffer[128] = {};
    const std::size_t length = std::strftime(buffer, sizeof(buffer), format.c_str(), &local);
    out.append(buffer, length);
}

}  // namespace

const Settings::FormatMap Settings::DateTimeFormats = SameFormatForEveryLanguage("%F %R");
const Settings::FormatMap Settings::DateFormats = SameFormatForEveryLanguage("%F");
const Settings::FormatMap Settings::TimeFormats = SameFormatForEveryLanguage("%R");

Settings::Settings(std::shared_ptr<kesto::IMainloop> mainloop, std::shared_ptr<kesto::IJsonFile> settingsFile,
                   std::shared_ptr<kesto::IJsonFile> settingsValidationFile,
                   std::shared_ptr<kesto::IJsonFile> secretSettingsFile,
                   std::shared_ptr<kesto::IJsonFile> secretSettingsValidationFile,
                   std::shared_ptr<report::IAudittrailWriter> writer,
                   std::shared_ptr<kesto::InactivityTimer> inactivityTimer) :
    inactivityTimer_(std::move(inactivityTimer))
{
    auto publicConverter = std::make_shared<SettingsConverter>(std::move(settingsFile),
                                                               std::move(settingsValidationFile));
    auto secretConverter =
        std::make_shared<SettingsConverter>(std::move(secretSettingsFile), std::move(secretSettingsValidationFile),
                                            SettingsConverter::Content::kSecret);
    repository_ = std::make_shared<SettingsRepository>(publicConverter, secretConverter, std::move(writer),
                                                       std::move(mainloop));
    settings_ = &repository_->GetSettings();

    Required<bool>(*repository_, "AutomaticNetworkTimeUpdate")
        .ValueChangedSignal.Connect(sigc::mem_fun(*this, &Settings::AutomaticNetworkTimeUpdateChanged));
    Required<std::string>(*repository_, "Language")
        .ValueChangedSignal.Connect(sigc::mem_fun(*this, &Settings::SystemLanguageChanged));
    Required<int>(*repository_, "InactivityTimeout")
        .ValueChangedSignal.Connect(sigc::mem_fun(*this, &Settings::InactivityTimeoutChanged));
    auto& enforced = Required<bool>(*repository_, "ValidationEnforced");
    enforced.ValueChangedSignal.Connect(sigc::mem_fun(*this, &Settings::ValidationEnforcedChanged));
    // Its approval decides too: approval ends once switching it off is approved.
    enforced.ValidationSignal.Connect(
        sigc::hide(sigc::hide(sigc::bind(sigc::mem_fun(*this, &Settings::ValidationEnforcedChanged), false, false))));
    Required<std::string>(*repository_, "TimeZone")
        .ValueChangedSignal.Connect(sigc::mem_fun(*this, &Settings::TimeZoneChanged));

    const std::string zone = settings_->GetValue<std::string>("TimeZone");
    if (!IsValidTimeZone(zone)) {
        LOG(ERROR) << "The time zone setting names no known zone: " << zone;
    }
}

bool Settings::SaveSettings()
{
    return repository_->SaveSettings();
}

Json::Value& Settings::GetSettingsJson()
{
    return repository_->GetSettingsJson();
}

std::string Settings::GetInstrumentLabel()
{
    return settings_->GetValue<std::string>("InstrumentLabel");
}

void Settings::SetCertificateAddress(const std::string& address)
{
    repository_->WriteSettings({"CertificateAddress"}, Json::Value(address));
}

std::string Settings::GetCertificateAddress()
{
    return settings_->GetValue<std::string>("CertificateAddress");
}

std::string Settings::GetLanguage()
{
    return settings_->GetValue<std::string>("Language");
}

void Settings::SetLanguage(const std::string& language)
{
    repository_->WriteSettings({"Language"}, Json::Value(language));
}

int Settings::GetInactivityTimeout()
{
    return settings_->GetValue<int>("InactivityTimeout");
}

std::vector<kesto::Volume> Settings::GetVolumes()
{
    std::vector<kesto::Volume> volumes;
    for (const auto& element : repository_->FindSetting<SettingsSchema::VolumeList>("Volumes")->GetElements()) {
        if (element.GetValue().Enable) {
            volumes.push_back(element.GetValue());
        }
    }
    return volumes;
}

std::vector<kesto::Delay> Settings::GetDelays()
{
    std::vector<kesto::Delay> delays;
    for (const auto& element : repository_->FindSetting<SettingsSchema::DelayList>("Delays")->GetElements()) {
        if (element.GetValue().Enable) {
            delays.push_back(element.GetValue());
        }
    }
    return delays;
}

std::string Settings::GetLocalizedDateTime(kesto::DateTime time)
{
    return GetLocalizedFormatedString(time, DateTimeFormats);
}

std::string Settings::GetLocalizedDate(kesto::DateTime time)
{
    return GetLocalizedFormatedString(time, DateFormats);
}

std::string Settings::GetLocalizedTime(kesto::DateTime time)
{
    return GetLocalizedFormatedString(time, TimeFormats);
}

std::string Settings::GetLocalizedFormatedString(kesto::DateTime time, const FormatMap& formats)
{
    const std::string* format = FindFormat(GetLanguage(), formats);
    if (format == nullptr) {
        return {};
    }
    std::string text;
    AppendLocalTime(time, *format, text);
    return text;
}

Settings::DateTimeWriter Settings::GetLocalizedDateTimeWriter()
{
    DateTimeWriter writer;
    if (const std::string* format = FindFormat(GetLanguage(), DateTimeFormats)) {
        writer.format_ = *format;
        writer.known_ = true;
    }
    return writer;
}

void Settings::DateTimeWriter::Append(kesto::DateTime time, std::string& out) const
{
    if (!known_) {
        return;
    }
    // A page of entries asks for many times within a few minutes: the zone is
    // asked once at each end of a UTC minute, and when both ends have the same
    // plain offset, no change of offset lies within it (zones change theirs
    // months apart), so every time of that minute is that offset away.
    if (format_ == "%F %R" && time > -kPlainSeconds && time < kPlainSeconds) {
        const std::int64_t minute = time >= 0 ? time / 60 : (time - 59) / 60;
        if (minute_ != minute) {
            minute_ = minute;
            const auto first = PlainOffsetAt(minute * 60);
            const auto last = PlainOffsetAt(minute * 60 + 59);
            offset_ = first && last && *first == *last ? first : std::nullopt;
        }
        if (offset_) {
            // Rows a second apart share their local minute, and with it the
            // text: it is written once a minute. The minute is the local one,
            // as an offset need not be whole minutes.
            const std::int64_t shifted = time + *offset_;
            const std::int64_t localMinute = shifted >= 0 ? shifted / 60 : (shifted - 59) / 60;
            if (textMinute_ == localMinute) {
                out += text_;
                return;
            }
            const Minute local = FromSeconds(shifted);
            if (local.year >= 1000 && local.year <= 9999) {
                text_.clear();
                AppendDateAndMinute(static_cast<int>(local.year), local.month, local.day, local.hour, local.minute,
                                    text_);
                textMinute_ = localMinute;
                out += text_;
                return;
            }
        }
    }
    AppendLocalTime(time, format_, out);
}

void Settings::ApplySystemLanguage()
{
    const std::string language = GetLanguage();
    SystemLanguageChanged(language, language);
}

void Settings::SystemLanguageChanged(std::string /*oldLanguage*/, std::string newLanguage)
{
    const std::string locale = newLanguage + ".UTF-8";
    const char* response = std::setlocale(LC_ALL, locale.c_str());
    if (response == nullptr) {
        LOG(ERROR) << "Setting locale to: " << locale << " failed - response: null";
        return;
    }
    const std::string applied = response;
    // Numbers written into screens, files and replies keep "." in every language.
    std::setlocale(LC_NUMERIC, "C");
    LOG(TRACE) << "Setting locale to: " << locale << " successful - response: " << applied;
}

bool Settings::IsValidTimeZone(const std::string& zone)
{
    return kesto::SystemTime::IsKnownTimeZone(zone);
}

void Settings::AutomaticNetworkTimeUpdateChanged(bool /*oldValue*/, bool newValue)
{
    if (newValue) {
        kesto::SystemCommandHelper::EnableTimeSyncService();
    } else {
        kesto::SystemCommandHelper::DisableTimeSyncService();
    }
}

void Settings::InactivityTimeoutChanged(int /*oldValue*/, int newValue)
{
    if (!inactivityTimer_) {
        return;
    }
    inactivityTimer_->SetTimeoutDuration(std::chrono::seconds(newValue));
    if (newValue > 0) {
        inactivityTimer_->Enable();
    } else {
        inactivityTimer_->Disable();
    }
}

void Settings::ValidationEnforcedChanged(bool /*oldValue*/, bool /*newValue*/)
{
    // The approved value decides: a switch-off that waits for its approval
    // leaves approval on, or every later change would pass unapproved; a
    // switch-on with nobody logged in waits for the next login, or what it
    // made wait could be decided by nobody.
    repository_->FollowEnforcement();
}

void Settings::TimeZoneChanged(std::string oldZone, std::string newZone)
{
    // The zone ends up in a file-system link; only zones the system knows pass.
    if (newZone != settings_->GetValue<std::string>("TimeZone") || IsValidTimeZone(newZone)) {
        return;
    }
    if (!IsValidTimeZone(oldZone)) {
        LOG(ERROR) << "The time zone setting names no known zone: " << newZone;
        return;
    }
    LOG(ERROR) << "Refusing unknown time zone setting: " << newZone << " <- keeping " << oldZone;
    // Set back as every change is made: past the approval guard, and saved,
    // so that the next start does not read the unknown zone again.
    repository_->WriteSettings({"TimeZone"}, Json::Value(oldZone));
}

}  // namespace korvan
