#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <json/value.h>

#include "kesto-utils/Types.h"

namespace korvan {

class ComponentsInfo;
class SettingsRepository;
class VersionInfo;

namespace gas {
struct HeadInformationData;
}  // namespace gas

// Functions shared by the flow and time certificates: JSON documents with
// sections ("Device", "Calibration", ...) of named members.
class CertificateJson {
public:
    // Parses text with the JSON library's character reader; false when it is not JSON.
    static bool Parse(const std::string& text, Json::Value& value);

    // What every certificate holds before its own results: the instrument
    // ("Device", three customer address lines, a missing or non-text line
    // empty), the head, the base, and the unsigned "Calibration" section dated
    // now. Gives the base's serial number, which the certificate id of each
    // kind starts with.
    static std::string WriteCommonMembers(Json::Value& certificate, const std::optional<std::string>& company,
                                          SettingsRepository& settings, const VersionInfo& versions,
                                          ComponentsInfo& components, const gas::HeadInformationData& head,
                                          kesto::DateTime now);

    // prefix, the time as "%Y%m%d-%H%M%S" in local time, and six random digits
    // (100000 to 999999, from the system's random source): ids made in the same
    // second differ, and no other user of the C library generator is disturbed.
    static std::string CreateCertificateId(const Json::Value& certificate, const std::string& prefix,
                                           kesto::DateTime time);

    // First and last name joined by a blank, or the one part that is not empty.
    static std::string SignerName(const kesto::UserName& user);
    // Writes the signer's name into "Calibration"/"UserName"; false, without a
    // change, when the certificate is signed already or the name is empty.
    static bool Sign(Json::Value& certificate, const kesto::UserName& user);
    // True when "Calibration"/"UserName" is a non-empty text.
    static bool IsSigned(const Json::Value& certificate);

    static std::int64_t GetInt64(const Json::Value& certificate, const std::string& section, const std::string& key);
    static std::string GetString(const Json::Value& certificate, const std::string& section,
                                 const std::string& key);
    static std::string ToStyledString(const Json::Value& certificate);
};

}  // namespace korvan
