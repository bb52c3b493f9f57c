#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"

namespace kesto {

// Finds the parts of a signed document by plain text search: the first
// SignatureValue, the first DEREncodedKeyValue and the element that carries
// xml:id "SignatureContent" (or else the first element named "entries...").
// Tag names match by prefix and the first match in the text wins. Texts not
// found stay empty; every failure is logged at error level.
class SignedXMLHelper {
public:
    explicit SignedXMLHelper(const std::string& path);

    // Base64 content of the first SignatureValue element.
    const std::string& GetSignature() const { return signature_; }
    // Base64 content of the first DEREncodedKeyValue element.
    const std::string& GetPublicKey() const { return publicKey_; }
    // The whole signed element, from the "<" of its start tag to the ">" of its end tag.
    const std::string& GetContent() const { return content_; }

    // Offset of the "<" of the first start tag whose name begins with name
    // (blanks allowed between "<" and the name), or npos.
    static std::size_t findXMLStartTag(const std::string& text, const std::string& name);
    // Offset of the first "</" + name at or after from, or npos.
    static std::size_t findXMLEndTag(const std::string& text, const std::string& name, std::size_t from);
    // The whole first element of that name.
    static std::optional<std::string> extractXMLSection(const std::string& text, const std::string& name);
    // What lies between the start tag and the end tag of the first element of that name.
    static std::optional<std::string> extractXMLContent(const std::string& text, const std::string& name);
    // The letters that start the name of the element carrying xml:id="id".
    static std::optional<std::string> lookupTagWithID(const std::string& text, const std::string& id);

private:
    std::string signature_;
    std::string publicKey_;
    std::string content_;
};

enum class SignatureCheck {
    kInvalid,     // no key, no signature, or the content does not match the signature
    kUnknownKey,  // the signature matches, but the key in the file is not a trusted one
    kValid,       // the signature matches and was made with a trusted key
};

// Checks a document written by SignedXMLExporter. A file carries its own public
// key, so a matching signature alone proves nothing against someone who edits
// the file and signs it again with a key of their own: the embedded key must
// also be one of the trusted keys (the device's own key, known instruments).
class SignedXMLVerifier {
public:
    // trustedKeys: Ed25519 public keys, each raw (32 bytes) or as DER
    // SubjectPublicKeyInfo; keys that are neither are ignored.
    SignedXMLVerifier(const std::string& path, const std::vector<Binary>& trustedKeys);

    SignatureCheck Check() const;
    // True only for SignatureCheck::kValid.
    bool IsSignatureValid() const { return Check() == SignatureCheck::kValid; }

private:
    bool IsTrusted(const Binary& key) const;

    std::string path_;
    std::vector<Binary> trustedKeys_;
};

}  // namespace kesto
