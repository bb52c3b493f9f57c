#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "kesto-utils/Types.h"

namespace korvan {

namespace settings {
class DeviceKeys;
}

// A calibration certificate: a JSON document of sections ("Device",
// "Calibration", ...) of named members, signed by a user's name and, where the
// instrument's key is at hand, by the device key over the whole text.
class CertificateBase {
public:
    CertificateBase() = default;
    explicit CertificateBase(Json::Value json) : json_(std::move(json)) {}

    const Json::Value& GetJson() const { return json_; }
    Json::Value& GetJson() { return json_; }
    Json::Value Copy() const { return json_; }

    void SetString(const std::string& section, const std::string& key, const std::string& text);
    // Absent sections or keys, or members of another type, read as empty text or 0.
    std::string GetString(const std::string& section, const std::string& key) const;
    std::int64_t GetInt64(const std::string& section, const std::string& key) const;
    float GetFloat(const std::string& section, const std::string& key) const;
    std::string GetStringAt(const std::string& section, const std::string& key, unsigned index) const;
    float GetFloatAt(const std::string& section, const std::string& key, unsigned index) const;

    // "Calibration"/"UserName" is a non-empty text.
    bool IsSigned() const;
    // Every "Calibration"/"Result" is "Passed" (also when there is none).
    bool HaveAllPointsPassed() const;
    // No "Calibration"/"Result" is "Tracked externally".
    bool IsNotTrackedExternally() const;

    // Writes the signer's name (first and last name joined by a blank, or the
    // one part that is not empty); false, without a change, when the
    // certificate is signed already or the name is empty.
    bool Sign(const kesto::UserName& user);
    // As Sign, then stores in "Calibration"/"DeviceSignature" a detached Ed25519
    // signature by the device key over the styled text without that member, with
    // the public key (both Base64, the key as DER). False, without a change,
    // when either part cannot be made.
    bool Sign(const kesto::UserName& user, const settings::DeviceKeys& keys);
    // A certificate with a device signature that does not verify, or whose key
    // is not among trustedKeys (raw 32 bytes or DER), loses its signer's name
    // and so reads as unsigned; one without a device signature is left as it
    // is. True when the certificate is unchanged.
    bool CheckDeviceSignature(const std::vector<kesto::Binary>& trustedKeys);

    // The document as indented JSON text: what the head stores.
    std::string ToStyledString() const;
    // Parses with the JSON library's reader; false (document unchanged) when
    // the text is not JSON or larger than a head can store.
    bool Parse(const std::string& text);

    // prefix, "-", the time as "%Y%m%d-%H%M%S" in local time, "-" and six random
    // digits (100000 to 999999) from the system's random source.
    static std::string CreateCertificateId(const std::string& prefix, kesto::DateTime time);

    static constexpr std::size_t kMaxTextSize = 65536;

protected:
    const Json::Value* Member(const std::string& section, const std::string& key) const;
    // The text the device signature covers.
    std::string SignedText() const;

    Json::Value json_;
};

}  // namespace korvan
