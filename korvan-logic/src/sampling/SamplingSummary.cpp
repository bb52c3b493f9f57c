/*
 * Converts a sampling record to text and back: the stored JSON, a JSON for the web, a one-line
 * text and the status text of the exports. The JSON constructor reads what ToJsonString writes, so
 * the forms made by the Get...Text methods, such as "1000 SL", "60 s" or "28 LPM", must stay in
 * step with the parsers at the top. Both JSON forms start from CommonJson but differ in the
 * status: the stored one keeps the plain result name, the web one the export text with its head
 * codes. An unreadable record is logged, and the fields not reached keep their defaults.
 */
#include "korvan-logic/report/ReportExporter.h"
#include "korvan-logic/sampling/SamplingSummary.h"

#include <json/json.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "head_generated.h"
#include "kesto-utils/DateTime.h"
#include "kesto-utils/EnumTexts.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/JsonText.h"
#include "korvan-logic/gas/calibration/CalibrationPoint.h"
#include "korvan-logic/sampling/SamplingResultController.h"
#include "korvan-logic/sampling/WritableSamplingStatus.h"

namespace korvan {

namespace {

// Base of the codes in the export status. A warning type is added to it, an exception type
// subtracted from it: warning 27 gives -82020, exception 22 gives -82069.
constexpr int kHeadCodeBase = -82047;

// As "%.0f" writes it; the audit pages write this for every sampling row, and
// the formatted print costs more than the rest of the number's text.
std::string Fixed(double value)
{
    char text[64];
    // Precision 0 rounds to a whole number, so 28.4 is written as "28" and the fraction is lost to
    // whoever reads the text back.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 0);
    if (error == std::errc()) {
        return std::string(text, end);
    }
    // Reached when the digits do not fit the buffer; snprintf then cuts the text at 63 characters.
    // A finite float needs at most 39 digits and a sign, so volumes and flow rates stay clear of
    // this.
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

bool IsBlank(char c)
{
    // isspace is undefined for negative values, which a plain char can hold for bytes above 127;
    // hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// A whole number and the word after it, read as `stream >> number >> word`
// reads them (blanks before each skipped), without building a stream for a
// few bytes: the audit pages read three of these for every sampling row.
template <typename Number>
bool ReadNumberAndWord(std::string_view text, Number& value, std::string& word)
{
    std::size_t at = 0;
    while (at < text.size() && IsBlank(text[at])) {
        ++at;
    }
    // The stream takes a plus sign, the number reader only a minus.
    if (at + 1 < text.size() && text[at] == '+' && text[at + 1] != '-') {
        // Skipped only when something other than a minus follows. Otherwise "+-5 s" would read as
        // -5, which a stream refuses.
        ++at;
    }
    // Stops at the first character that is no digit: "28.4 LPM" gives 28 and leaves ".4" as the
    // word. A number too large for the type is an error.
    const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (error != std::errc()) {
        return false;
    }
    at = static_cast<std::size_t>(end - text.data());
    while (at < text.size() && IsBlank(text[at])) {
        ++at;
    }
    std::size_t wordEnd = at;
    while (wordEnd < text.size() && !IsBlank(text[wordEnd])) {
        ++wordEnd;
    }
    // A number without a word, such as "60", fails although value is already set, so callers use
    // value only after a true result. No blank is needed between the two: "60s" reads as 60 and
    // "s".
    if (wordEnd == at) {
        return false;
    }
    word.assign(text.substr(at, wordEnd - at));
    return true;
}

int ModeFromWord(const std::string& word)
{
    // The index is the mode number handed to the calibration point, so the order matters. An
    // unknown word counts as mode 0, SLPM.
    static const char* const kWords[] = {"SLPM", "LPM", "NLPM", "RPML"};
    for (int mode = 0; mode < 4; ++mode) {
        if (word == kWords[mode]) {
            return mode;
        }
    }
    return 0;
}

// "Last, First (unique)": the three parts; all empty when the text has no such form.
void GetNameComponentsFromString(const std::string& text, kesto::UserName& name, std::string& unique)
{
    const auto comma = text.find(',');
    // Searching from the comma on makes one check on paren enough: without a comma it is npos as
    // well.
    const auto paren = comma == std::string::npos ? std::string::npos : text.find('(', comma);
    if (paren == std::string::npos) {
        // A run nobody was logged in for is written so; no name is no fault.
        if (text != "Undefined") {
            LOG(ERROR) << "Failed to extract name from string";
        }
        name = {};
        unique.clear();
        return;
    }
    // second holds the last name, first the first name. "Admin, Olga (olga)" has its comma at 5
    // and its parenthesis at 12, so between is " Olga ", which trims to "Olga", and unique becomes
    // "olga".
    name.second = text.substr(0, comma);
    // The blanks after the comma and before the parenthesis are the written form's.
    const std::string between = text.substr(comma + 1, paren - comma - 1);
    // One character is cut at each end; the size check keeps size() - 2 from wrapping around on a
    // shorter text.
    name.first = between.size() >= 2 ? between.substr(1, between.size() - 2) : std::string();
    const std::string rest = text.substr(paren + 1);
    // Drops the last character, which is the closing parenthesis in the written form.
    unique = rest.empty() ? std::string() : rest.substr(0, rest.size() - 1);
}

std::chrono::seconds GetTimeFromString(const std::string& text)
{
    long long value = 0;
    std::string unit;
    if (!ReadNumberAndWord(text, value, unit)) {
        LOG(ERROR) << "Failed to convert string to time";
        return std::chrono::seconds(0);
    }
    // Units are not converted: "10 min" is logged and gives 0 seconds.
    if (unit != "s") {
        LOG(ERROR) << "Time not in seconds";
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(value);
}

// The whole number and the unit word of a flow-rate text; 0 and SLPM when unreadable.
std::pair<float, int> GetFlowRateAndUnitFromString(const std::string& text)
{
    long value = 0;
    std::string unit;
    if (!ReadNumberAndWord(text, value, unit)) {
        LOG(ERROR) << "Failed to read flow rate from string";
        return {0.0F, 0};
    }
    // The text carries a whole number, so a rate of 28.4 written as "28 LPM" comes back as 28.
    return {static_cast<float>(value), ModeFromWord(unit)};
}

float GetVolumeFromString(const std::string& text)
{
    // A text without "SL", such as "1000 L", gives 0 with no log line, unlike the time and
    // flow-rate readers.
    const auto unit = text.find("SL");
    if (unit == std::string::npos) {
        return 0.0F;
    }
    const std::string number = text.substr(0, unit);
    char* end = nullptr;
    const float value = std::strtof(number.c_str(), &end);
    // An end pointer still at the start means that strtof found no number before the unit.
    return end == number.c_str() ? 0.0F : value;
}

// Volumes are kept to a tenth of a litre: written with one decimal, not as
// the nearest double's seventeen digits.
std::string WriteJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    // "decimal" makes the precision count digits after the point instead of significant digits. It
    // applies to each floating-point number in the document.
    builder["precisionType"] = "decimal";
    builder["precision"] = 1;
    return Json::writeString(builder, value);
}

double TenthsOfALitre(float volume)
{
    // Scales, rounds and scales back: 512.46 becomes 5124.6, then 5125, then 512.5.
    return std::round(static_cast<double>(volume) * 10.0) / 10.0;
}

}  // namespace

SamplingSummary::SamplingSummary(const WritableSamplingStatus& status, std::string serial, std::string instrumentLabel,
                                 kesto::UserName user, std::string unique, std::string zone, kesto::UserType type) :
    SamplingStatus(status),
    uniqueName(std::move(unique)),
    userName(std::move(user)),
    userType(type),
    serialNumber(std::move(serial)),
    label(std::move(instrumentLabel))
{
    // The given zone replaces the one copied from the status.
    timeZone = std::move(zone);
}

// Parsing errors do not leave this constructor: they are logged and the object stays usable, with
// empty texts for a missing flow rate and lid type. The fields are read in order, so an exception
// halfway keeps what was read before it.
SamplingSummary::SamplingSummary(const std::string& json)
{
    // Set before parsing, so even an unreadable record has a label, an empty one.
    label = std::string();
    try {
        Json::Value root;
        std::string errors;
        if (!kesto::ParseJsonText(json, root, &errors)) {
            // Sends a syntax error down the same path as a member of the wrong type, which JsonCpp
            // reports by throwing.
            throw std::runtime_error(errors);
        }
        // A missing member reads as a null value, which JsonCpp turns into an empty string or 0.
        // An old or partial record therefore gets through here without an exception.
        startTime = kesto::ParseUtcDateTime(root["start_time"].asString());
        endTime = kesto::ParseUtcDateTime(root["end_time"].asString());
        timeZone = root["timezone"].asString();
        GetNameComponentsFromString(root["username"].asString(), userName, uniqueName);
        userType = kesto::StringToUserType(root["userrole"].asString());
        volume = GetVolumeFromString(root["volume"].asString());
        cycles = root["cycles"].asInt();
        interCycleDelay = GetTimeFromString(root["inter_delay"].asString());
        // The unit word names the operation mode the run used.
        const auto [flowRate, mode] = GetFlowRateAndUnitFromString(root["flowrate"].asString());
        // Holds just what the stored texts give: the lid type, the rounded flow rate and the mode.
        calibrationPoint = std::make_shared<gas::CalibrationPoint>(root["lid_type"].asString(), flowRate, mode, 0);
        initialDelay = GetTimeFromString(root["initial_delay"].asString());
        // ToString prints this field, while the JSON forms print the lid type of the calibration
        // point. After reading a record the two agree; for a summary built from a status they can
        // differ.
        lidType = root["lid_type"].asString();
        // Needs the plain result name. An export text with codes, such as "SUCCESS_WITH_W-82020",
        // would match no result and read as UNKNOWN.
        result = std::make_shared<SamplingResultController>(SamplingResultFromString(root["status"].asString()));
        serialNumber = root["sn"].asString();
        // Optional members are tested with isMember first and ignored when their type is wrong, so
        // a bad one does not throw and cost the fields after it.
        interrupted = root.isMember("interrupted") && root["interrupted"].isBool() && root["interrupted"].asBool();
        if (root.isMember("volume_drawn") && root["volume_drawn"].isNumeric()) {
            volumeDrawn = root["volume_drawn"].asFloat();
        }
        if (root.isMember("clock_step") && root["clock_step"].isInt64()) {
            clockStep = root["clock_step"].asInt64();
        }
        if (root.isMember("exception_type_number")) {
            // The number restores the type; the stored "exception_type" name is not read. The
            // device state is not part of the record and comes back empty.
            headException = gas::Exception{static_cast<Head::ExceptionType>(root["exception_type_number"].asInt()),
                                           Head::DeviceState{}, root["exception_message"].asString(), std::nullopt};
        }
        if (root.isMember("warning_numbers")) {
            warnings = std::make_shared<std::set<Head::ExceptionType>>();
            for (const auto& number : root["warning_numbers"]) {
                warnings->insert(static_cast<Head::ExceptionType>(number.asInt()));
            }
        }
        // A missing member becomes an empty string, not an unset one. Writing a record again after
        // reading it therefore adds these keys with empty values.
        for (auto [key, field] : {std::pair{"label", &label}, std::pair{"plate_sn", &plateBarcode},
                                  std::pair{"lid_sn", &lidBarcode}, std::pair{"location", &locationBarcode},
                                  std::pair{"samplingnote", &samplingNote}}) {
            *field = root.isMember(key) ? root[key].asString() : std::string();
        }
    } catch (const std::exception& error) {
        LOG(ERROR) << "Exception while parsing: " << json;
        LOG(ERROR) << error.what();
    }
}

std::string SamplingSummary::GetStartTimeText() const
{
    return kesto::DateTimeToUtcString(startTime);
}

std::string SamplingSummary::GetEndTimeText() const
{
    return kesto::DateTimeToUtcString(endTime);
}

std::string SamplingSummary::GetUserText() const
{
    // One of the two names is enough, but the unique name is required. "Undefined" is the form
    // that GetNameComponentsFromString accepts without an error line.
    if ((!userName.first.empty() || !userName.second.empty()) && !uniqueName.empty()) {
        return userName.second + ", " + userName.first + " (" + uniqueName + ")";
    }
    return "Undefined";
}

std::string SamplingSummary::GetVolumeText() const
{
    return Fixed(volume) + " SL";
}

std::string SamplingSummary::GetDelayText(std::chrono::seconds delay)
{
    return Fixed(static_cast<double>(delay.count())) + " s";
}

// A record whose stored text could not be read has no calibration point: its
// flow rate and lid type are empty.
std::string SamplingSummary::GetFlowRateText() const
{
    if (!calibrationPoint) {
        return {};
    }
    return Fixed(calibrationPoint->GetFlowRate()) + " " + calibrationPoint->GetOperationModeName();
}

std::string SamplingSummary::GetCalibrationLidType() const
{
    return calibrationPoint ? calibrationPoint->GetLidType() : std::string();
}

// Gives the status for exports and the web, with head codes appended to warning and failure
// results. The text is for output and is not parsed back here.
std::string GetExportStatusText(const SamplingSummary& summary)
{
    // A record without result (its stored text was unreadable) is UNKNOWN.
    const SamplingResult result = summary.result ? summary.result->GetResult() : SamplingResult::UNKNOWN;
    switch (result) {
    case SamplingResult::INITIALIZED:
    case SamplingResult::STARTED:
    case SamplingResult::SUCCESS:
    case SamplingResult::FAILED_USER_INDICATED:
    case SamplingResult::ABORTED:
        return SamplingResultToString(result);
    case SamplingResult::WARNING:
    case SamplingResult::SUCCESS_WITH_WARNING: {
        // Starts with "SUCCESS_WITH", so that codes can follow directly: warnings 27 and 28 give
        // "SUCCESS_WITH_W-82020_W-82019".
        std::string text = result == SamplingResult::WARNING ? "WARNING" : "SUCCESS_WITH";
        if (summary.warnings && !summary.warnings->empty()) {
            // The set is sorted by type, so the codes come in the same order however the warnings
            // arrived.
            for (const auto type : *summary.warnings) {
                text += "_W" + std::to_string(static_cast<int>(type) + kHeadCodeBase);
            }
        } else if (result == SamplingResult::SUCCESS_WITH_WARNING) {
            // Without codes this completes the plain name SUCCESS_WITH_WARNING. A WARNING result
            // without codes is complete already.
            text += "_WARNING";
        }
        return text;
    }
    case SamplingResult::FAILED:
    case SamplingResult::FAILED_TO_START_HEAD:
    case SamplingResult::FAILED_ON_HEAD_ERROR: {
        std::string text = "FAILED";
        if (result == SamplingResult::FAILED_TO_START_HEAD) {
            text += "_TO_START_HEAD";
        } else if (result == SamplingResult::FAILED_ON_HEAD_ERROR) {
            text += "_ON_HEAD_ERROR";
        }
        if (summary.headException) {
            // The code is appended to whichever of the three failure texts was built: head
            // exception 5 on a failed start gives "FAILED_TO_START_HEAD_E-82052".
            text += "_E" + std::to_string(kHeadCodeBase - static_cast<int>(summary.headException->type));
        }
        return text;
    }
    default:
        // Covers UNKNOWN and values outside the enum.
        return "UNKNOWN";
    }
}

std::string SamplingSummary::ToString() const
{
    // Takes the role text of the reports, such as "User Administrator", where the JSON forms write
    // "UserAdmin".
    std::string text = "start_time: " + GetStartTimeText() + ", end_time: " + GetEndTimeText() +
                       ", timezone: " + timeZone + ", username: " + GetUserText() +
                       ", userrole: " + report::GetUserRoleText(userType) + ", volume: " + GetVolumeText() +
                       ", cycles: " + std::to_string(cycles) + ", inter_delay: " + GetDelayText(interCycleDelay) +
                       ", flowrate: " + GetFlowRateText() + ", initial_delay: " + GetDelayText(initialDelay) +
                       ", lid_type: " + lidType + ", status: " + GetExportStatusText(*this) + ", sn: " + serialNumber;
    if (label) {
        text += ", label: " + *label;
    }
    for (const auto& [key, value] : {std::pair{"plate_sn", &plateBarcode}, std::pair{"lid_sn", &lidBarcode},
                                     std::pair{"location", &locationBarcode},
                                     std::pair{"samplingnote", &samplingNote}}) {
        // Unset and empty codes are left out, while a label that is set is printed even when
        // empty.
        if (*value && !(*value)->empty()) {
            text += std::string(", ") + key + ": " + **value;
        }
    }
    return text;
}

namespace {

// The members both JSON forms share. The order of the assignments does not matter, since JsonCpp
// writes the members sorted by name.
Json::Value CommonJson(const SamplingSummary& s)
{
    Json::Value root(Json::objectValue);
    root["start_time"] = s.GetStartTimeText();
    root["end_time"] = s.GetEndTimeText();
    root["timezone"] = s.timeZone;
    root["username"] = s.GetUserText();
    root["userrole"] = kesto::UserTypeToString(s.userType);
    root["volume"] = s.GetVolumeText();
    root["cycles"] = s.cycles;
    root["inter_delay"] = SamplingSummary::GetDelayText(s.interCycleDelay);
    root["initial_delay"] = SamplingSummary::GetDelayText(s.initialDelay);
    root["flowrate"] = s.GetFlowRateText();
    root["lid_type"] = s.GetCalibrationLidType();
    root["sn"] = s.serialNumber;
    if (s.label) {
        root["label"] = *s.label;
    }
    for (const auto& [key, value] : {std::pair{"plate_sn", &s.plateBarcode}, std::pair{"lid_sn", &s.lidBarcode},
                                     std::pair{"location", &s.locationBarcode},
                                     std::pair{"samplingnote", &s.samplingNote}}) {
        // A value that is set but empty is written as "", unlike in ToString; an unset one gives
        // no member.
        if (*value) {
            root[key] = **value;
        }
    }
    return root;
}

}  // namespace

std::string SamplingSummary::ToJsonString() const
{
    Json::Value root = CommonJson(*this);
    // The plain name goes into the store because the constructor looks it up again; warnings and
    // exception travel in members of their own.
    root["status"] = SamplingResultToString(result ? result->GetResult() : SamplingResult::UNKNOWN);
    if (headException) {
        // The name is there for people reading the record; the number on the next line is what
        // gets read back.
        root["exception_type"] = Head::EnumNameExceptionType(headException->type);
        root["exception_type_number"] = static_cast<int>(headException->type);
        root["exception_message"] = headException->message;
    }
    // A null set and an empty one both leave the member out.
    if (warnings && !warnings->empty()) {
        Json::Value numbers(Json::arrayValue);
        for (const auto type : *warnings) {
            numbers.append(static_cast<int>(type));
        }
        root["warning_numbers"] = numbers;
    }
    if (interrupted) {
        root["interrupted"] = true;
    }
    // Members added later are written only when they say something, so the
    // records of ordinary runs keep the form every reader knows.
    if (volumeDrawn) {
        root["volume_drawn"] = TenthsOfALitre(*volumeDrawn);
    }
    if (clockStep) {
        root["clock_step"] = static_cast<Json::Int64>(*clockStep);
    }
    return WriteJson(root);
}

std::string SamplingSummary::ToWebJson() const
{
    // Leaves out the exception, the warning numbers and the clock step. Of these, warnings and the
    // exception show up as codes within the status text.
    Json::Value root = CommonJson(*this);
    root["status"] = GetExportStatusText(*this);
    // A run cut off by a crash or power loss reads as one, with what it drew,
    // and not as a plain aborted run.
    if (interrupted) {
        root["interrupted"] = true;
    }
    if (volumeDrawn) {
        root["volume_drawn"] = TenthsOfALitre(*volumeDrawn);
    }
    return WriteJson(root);
}

}  // namespace korvan
