/*
 * Holds a certificate as a JSON tree, reads it with defaults for whatever is missing, signs it and
 * checks its device signature. Signing enters the user name first, then signs the styled text of
 * the whole document and stores signature and public key beside the name. Checking rebuilds the
 * same text from the parsed JSON. The user name doubles as the signed flag, so a failed check
 * blanks it and the certificate counts as unsigned.
 */
#include "korvan-logic/gas/calibration/CertificateBase.h"

#include <memory>

#include <json/reader.h>
#include <sodium.h>

#include "kesto-utils/DateTime.h"
#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/JsonText.h"
#include "kesto-utils/Log.h"
#include "korvan-logic/gas/calibration/CertificateJson.h"
#include "korvan-logic/settings/DeviceKeys.h"

namespace korvan {
namespace {

constexpr char kCalibration[] = "Calibration";
constexpr char kUserName[] = "UserName";
constexpr char kResult[] = "Result";
constexpr char kDeviceSignature[] = "DeviceSignature";
constexpr char kSignature[] = "Signature";
constexpr char kPublicKey[] = "PublicKey";

const Json::Value* Find(const Json::Value& object, const std::string& key)
{
    return object.isObject() ? object.find(key.data(), key.data() + key.size()) : nullptr;
}

// Keys may come raw or in DER form; both are reduced to the raw bytes so that they can be
// compared.
std::optional<kesto::Binary> RawKey(const kesto::Binary& key)
{
    if (key.size() == crypto_sign_PUBLICKEYBYTES) {
        return key;
    }
    return kesto::GetEd25519PublicKeyFromDer(key);
}

}  // namespace

// Returns a pointer into json_, or null when the section is absent or not an object. The pointer
// must not be used after json_ has been changed.
const Json::Value* CertificateBase::Member(const std::string& section, const std::string& key) const
{
    const Json::Value* inner = Find(json_, section);
    return inner != nullptr ? Find(*inner, key) : nullptr;
}

// The operator[] of jsoncpp does not take a text key on arrays or scalars, so the document and the
// section are made objects first. A value of another kind found there is replaced.
void CertificateBase::SetString(const std::string& section, const std::string& key, const std::string& text)
{
    if (!json_.isObject()) {
        json_ = Json::Value(Json::objectValue);
    }
    if (!json_[section].isObject()) {
        json_[section] = Json::Value(Json::objectValue);
    }
    json_[section][key] = text;
}

std::string CertificateBase::GetString(const std::string& section, const std::string& key) const
{
    const Json::Value* value = Member(section, key);
    return value != nullptr && value->isString() ? value->asString() : std::string();
}

// A missing value, a wrong type and a number outside 64 bits all read as 0, so callers cannot tell
// them from a stored 0.
std::int64_t CertificateBase::GetInt64(const std::string& section, const std::string& key) const
{
    const Json::Value* value = Member(section, key);
    return value != nullptr && value->isInt64() ? value->asInt64() : 0;
}

float CertificateBase::GetFloat(const std::string& section, const std::string& key) const
{
    const Json::Value* value = Member(section, key);
    return value != nullptr && value->isNumeric() ? value->asFloat() : 0.0F;
}

std::string CertificateBase::GetStringAt(const std::string& section, const std::string& key, unsigned index) const
{
    const Json::Value* value = Member(section, key);
    if (value == nullptr || !value->isArray() || !value->isValidIndex(index) || !(*value)[index].isString()) {
        return {};
    }
    return (*value)[index].asString();
}

float CertificateBase::GetFloatAt(const std::string& section, const std::string& key, unsigned index) const
{
    const Json::Value* value = Member(section, key);
    if (value == nullptr || !value->isArray() || !value->isValidIndex(index) || !(*value)[index].isNumeric()) {
        return 0.0F;
    }
    return (*value)[index].asFloat();
}

// Looks at the user name alone. CheckDeviceSignature has to run first if the device signature is
// to count, as it clears the name on failure.
bool CertificateBase::IsSigned() const
{
    return !GetString(kCalibration, kUserName).empty();
}

// Without a Result list, as in a certificate with no points, the answer is true. Otherwise any
// entry but "Passed" makes it false, "Tracked externally" included.
bool CertificateBase::HaveAllPointsPassed() const
{
    const Json::Value* results = Member(kCalibration, kResult);
    if (results == nullptr || !results->isArray()) {
        return true;
    }
    for (const auto& result : *results) {
        if (!result.isString() || result.asString() != "Passed") {
            return false;
        }
    }
    return true;
}

bool CertificateBase::IsNotTrackedExternally() const
{
    const Json::Value* results = Member(kCalibration, kResult);
    if (results == nullptr || !results->isArray()) {
        return true;
    }
    for (const auto& result : *results) {
        if (result.isString() && result.asString() == "Tracked externally") {
            return false;
        }
    }
    return true;
}

// Refuses an empty name and a certificate that already has one, so an existing signer is not
// overwritten.
bool CertificateBase::Sign(const kesto::UserName& user)
{
    if (IsSigned()) {
        return false;
    }
    const std::string name = CertificateJson::SignerName(user);
    if (name.empty()) {
        return false;
    }
    SetString(kCalibration, kUserName, name);
    return true;
}

// Gives the exact text that is signed and verified, so a change to its layout would make existing
// signatures fail. DeviceSignature is left out because a signature cannot cover itself. The work
// is done on a copy, as operator[] adds missing members.
std::string CertificateBase::SignedText() const
{
    Json::Value copy = json_;
    if (copy.isObject() && copy[kCalibration].isObject()) {
        copy[kCalibration].removeMember(kDeviceSignature);
    }
    return copy.toStyledString();
}

bool CertificateBase::Sign(const kesto::UserName& user, const settings::DeviceKeys& keys)
{
    if (!keys.IsValid()) {
        LOG(ERROR) << "No valid device key to sign the certificate with";
        return false;
    }
    // The name must be in place before the text is built, so that the signature covers it. If the
    // key then fails to sign, the old state is put back; otherwise the name alone would make the
    // certificate count as signed.
    const Json::Value before = json_;
    if (!Sign(user)) {
        return false;
    }
    const std::string text = SignedText();
    const auto signature = keys.Sign(kesto::Binary(text.begin(), text.end()));
    if (!signature) {
        json_ = before;
        return false;
    }
    Json::Value device(Json::objectValue);
    device[kSignature] = kesto::EncodeBase64(*signature);
    device[kPublicKey] = kesto::EncodeBase64(keys.GetPublicKeyDer());
    json_[kCalibration][kDeviceSignature] = device;
    return true;
}

// With a signature present, two things must hold: it fits the text, and its key is among
// trustedKeys. The key travels inside the certificate, so a fitting signature alone does not show
// whose key it is.
bool CertificateBase::CheckDeviceSignature(const std::vector<kesto::Binary>& trustedKeys)
{
    const Json::Value* device = Member(kCalibration, kDeviceSignature);
    if (device == nullptr) {
        return true;
    }
    const Json::Value* signatureText = Find(*device, kSignature);
    const Json::Value* keyText = Find(*device, kPublicKey);
    std::optional<kesto::Binary> signature;
    std::optional<kesto::Binary> key;
    if (signatureText != nullptr && signatureText->isString() && keyText != nullptr && keyText->isString()) {
        signature = kesto::DecodeBase64Checked(signatureText->asString());
        if (const auto der = kesto::DecodeBase64Checked(keyText->asString())) {
            key = kesto::GetEd25519PublicKeyFromDer(*der);
        }
    }
    bool trusted = false;
    if (key) {
        for (const auto& candidate : trustedKeys) {
            const auto raw = RawKey(candidate);
            trusted = trusted || (raw && *raw == *key);
        }
    }
    const std::string text = SignedText();
    // libsodium reads a fixed number of signature bytes through the pointer, so the size is tested
    // before the call.
    const bool valid = signature && key && signature->size() == crypto_sign_BYTES &&
                       crypto_sign_verify_detached(signature->data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                   text.size(), key->data()) == 0;
    if (valid && trusted) {
        return true;
    }
    LOG(WARNING) << "Certificate " << GetString(kCalibration, "CertificateId")
                 << (valid ? " is signed with a key that is not trusted" : " has a device signature that does not verify")
                 << "; it counts as unsigned";
    if (json_[kCalibration].isObject()) {
        json_[kCalibration][kUserName] = "";
    }
    return false;
}

std::string CertificateBase::ToStyledString() const
{
    return json_.toStyledString();
}

bool CertificateBase::Parse(const std::string& text)
{
    return kesto::ParseJsonText(text, json_, nullptr, kMaxTextSize);
}

std::string CertificateBase::CreateCertificateId(const std::string& prefix, kesto::DateTime time)
{
    // libsodium must be initialised before random numbers are drawn; repeated calls are allowed.
    // An empty ID tells the caller that this failed.
    if (sodium_init() < 0) {
        return {};
    }
    // The random part runs from 0 to 899999, so adding 100000 gives six digits without a leading
    // zero.
    return prefix + "-" + kesto::FormatLocalTime(time, "%Y%m%d-%H%M%S") + "-" +
           std::to_string(randombytes_uniform(900000) + 100000);
}

}  // namespace korvan
