#include "kesto-utils/SignedXMLVerifier.h"

#include <algorithm>

#include <sodium.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/FileUtils.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SignedXMLExporter.h"

namespace kesto {
namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool IsAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string Quoted(const std::string& text)
{
    return "\"" + (text.empty() ? std::string("[not found]") : text) + "\"";
}

}  // namespace

std::size_t SignedXMLHelper::findXMLStartTag(const std::string& text, const std::string& name)
{
    std::size_t from = 0;
    while (true) {
        const std::size_t occurrence = text.find(name, from);
        if (occurrence == std::string::npos) {
            LOG(ERROR) << "Unable to find Tag: " << name;
            return std::string::npos;
        }
        const std::size_t open = text.rfind('<', occurrence);
        if (open == std::string::npos) {
            LOG(ERROR) << "Invalid start for Tag " << name;
            return std::string::npos;
        }
        const auto between = text.begin() + static_cast<std::ptrdiff_t>(open) + 1;
        if (std::all_of(between, text.begin() + static_cast<std::ptrdiff_t>(occurrence), IsBlank)) {
            return open;
        }
        from = occurrence + 1;
    }
}

std::size_t SignedXMLHelper::findXMLEndTag(const std::string& text, const std::string& name, std::size_t from)
{
    const std::size_t position = text.find("</" + name, from);
    if (position == std::string::npos) {
        LOG(ERROR) << "Unable to find End of Tag: " << name;
    }
    return position;
}

std::optional<std::string> SignedXMLHelper::extractXMLSection(const std::string& text, const std::string& name)
{
    const std::size_t start = findXMLStartTag(text, name);
    if (start == std::string::npos) {
        LOG(ERROR) << "Unable to find Tag: " << name;
        return std::nullopt;
    }
    const std::size_t endTag = findXMLEndTag(text, name, start);
    const std::size_t close = endTag == std::string::npos ? std::string::npos : text.find('>', endTag);
    if (close == std::string::npos) {
        LOG(ERROR) << "Unable to find Content for Tag: " << name;
        return std::nullopt;
    }
    if (start >= close) {
        LOG(ERROR) << "Unable to find Content (illegal indices) for Tag: " << name;
        return std::nullopt;
    }
    return text.substr(start, close - start + 1);
}

std::optional<std::string> SignedXMLHelper::extractXMLContent(const std::string& text, const std::string& name)
{
    const std::size_t start = findXMLStartTag(text, name);
    if (start == std::string::npos) {
        LOG(ERROR) << "Unable to find Tag: " << name;
        return std::nullopt;
    }
    const std::size_t open = text.find('>', start);
    if (open == std::string::npos) {
        LOG(ERROR) << "Invalid start for Tag " << name;
        return std::nullopt;
    }
    const std::size_t endTag = findXMLEndTag(text, name, open);
    if (endTag == std::string::npos) {
        LOG(ERROR) << "Unable to find Content for Tag: " << name;
        return std::nullopt;
    }
    if (open >= endTag) {
        LOG(ERROR) << "Unable to find Content (illegal indices) for Tag: " << name;
        return std::nullopt;
    }
    return text.substr(open + 1, endTag - open - 1);
}

std::optional<std::string> SignedXMLHelper::lookupTagWithID(const std::string& text, const std::string& id)
{
    const std::size_t attribute = text.find("xml:id=\"" + id + "\"");
    if (attribute == std::string::npos) {
        LOG(ERROR) << "Unable to find ID: " << id;
        return std::nullopt;
    }
    const std::size_t open = text.rfind('<', attribute);
    if (open == std::string::npos) {
        LOG(ERROR) << "Invalid start for ID " << id;
        return std::nullopt;
    }
    const auto first = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(open) + 1, text.end(), IsAsciiLetter);
    const auto last = std::find_if_not(first, text.end(), IsAsciiLetter);
    if (first == last) {
        LOG(ERROR) << "Invalid start for ID " << id;
        return std::nullopt;
    }
    return std::string(first, last);
}

SignedXMLHelper::SignedXMLHelper(const std::string& path)
{
    const std::optional<std::string> text = ReadFileToString(path);
    if (!text) {
        LOG(ERROR) << "Unable read file " << path;
        return;
    }

    if (auto signature = extractXMLContent(*text, kSignatureValueElement)) {
        signature_ = std::move(*signature);
    } else {
        LOG(ERROR) << "Unable to find the Signature in the XML file";
    }
    LOG(DEBUG) << "Using Signature " << Quoted(signature_);

    if (auto key = extractXMLContent(*text, kDerKeyValueElement)) {
        publicKey_ = std::move(*key);
    } else {
        LOG(ERROR) << "Unable to find the Public Key in the XML file";
    }
    LOG(DEBUG) << "Using Public Key der " << Quoted(publicKey_);

    const std::optional<std::string> name = lookupTagWithID(*text, kSignatureContentId);
    if (!name) {
        LOG(ERROR) << "Unable to resolve the id to the tag";
    }
    LOG(DEBUG) << "resolved SignatureContent to " << Quoted(name.value_or(""));

    if (auto content = extractXMLSection(*text, name.value_or(kSignatureFallbackElement))) {
        content_ = std::move(*content);
    } else {
        LOG(ERROR) << "Unable to find the Content in the XML file";
    }
}

SignedXMLVerifier::SignedXMLVerifier(const std::string& path, const std::vector<Binary>& trustedKeys) : path_(path)
{
    for (const Binary& key : trustedKeys) {
        if (key.size() == kEd25519PublicKeySize) {
            trustedKeys_.push_back(key);
        } else if (auto raw = GetEd25519PublicKeyFromDer(key)) {
            trustedKeys_.push_back(std::move(*raw));
        }
    }
}

bool SignedXMLVerifier::IsTrusted(const Binary& key) const
{
    return std::find(trustedKeys_.begin(), trustedKeys_.end(), key) != trustedKeys_.end();
}

SignatureCheck SignedXMLVerifier::Check() const
{
    LOG(DEBUG) << "Started to verify the XML file " << path_;
    const SignedXMLHelper helper(path_);

    // The file comes from outside: malformed Base64 counts as missing.
    const Binary signature = DecodeBase64Checked(helper.GetSignature()).value_or(Binary{});
    const Binary der = DecodeBase64Checked(helper.GetPublicKey()).value_or(Binary{});
    const std::optional<Binary> key = GetEd25519PublicKeyFromDer(der);
    if (!key) {
        LOG(ERROR) << "Public Key could not be read";
        return SignatureCheck::kInvalid;
    }
    if (signature.size() != crypto_sign_BYTES) {
        LOG(ERROR) << "Wrong signature size in token: " << signature.size();
        return SignatureCheck::kInvalid;
    }
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise the crypto library";
        return SignatureCheck::kInvalid;
    }
    const std::string& content = helper.GetContent();
    if (crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(content.data()),
                                    content.size(), key->data()) != 0) {
        LOG(ERROR) << "Signature could not be verified with public key.";
        return SignatureCheck::kInvalid;
    }
    if (!IsTrusted(*key)) {
        LOG(ERROR) << "Signature matches, but the file is signed by an unknown key.";
        return SignatureCheck::kUnknownKey;
    }
    LOG(INFO) << "Signature is valid.";
    return SignatureCheck::kValid;
}

}  // namespace kesto
