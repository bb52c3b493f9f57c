#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"

namespace kesto {

// Largest signed document the verifier reads; bigger files are refused before
// a byte of them is read.
inline constexpr std::size_t kDefaultSignedXMLMaxSize = 64U * 1024U * 1024U;

// Finds the parts of a signed document with a real XML parser, in one linear
// pass: the content of the one SignatureValue element, of the one
// DEREncodedKeyValue element and the exact bytes of the one element that
// carries xml:id "SignatureContent" (or, when no element carries the id, of
// the one element named "entries"). Names compare exactly; anything inside a
// comment, CDATA section or processing instruction is text, not an element.
// A document that is not well-formed, declares a DTD, is not UTF-8 or has any
// of these elements twice yields empty texts. Every failure is logged at error
// level.
class SignedXMLHelper {
public:
    explicit SignedXMLHelper(const std::string& path, std::size_t maxSize = kDefaultSignedXMLMaxSize);

    // The same, for a document already in memory.
    static SignedXMLHelper FromText(const std::string& text);

    // Base64 content of the SignatureValue element.
    const std::string& GetSignature() const { return signature_; }
    // Base64 content of the DEREncodedKeyValue element.
    const std::string& GetPublicKey() const { return publicKey_; }
    // The whole signed element as it stands in the file, from the "<" of its
    // start tag to the ">" of its end tag.
    const std::string& GetContent() const { return content_; }

private:
    SignedXMLHelper() = default;
    void Parse(const std::string& text);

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
    // SubjectPublicKeyInfo; keys that are neither are ignored. Files larger
    // than maxSize are invalid without being read.
    SignedXMLVerifier(const std::string& path, const std::vector<Binary>& trustedKeys,
                      std::size_t maxSize = kDefaultSignedXMLMaxSize);

    SignatureCheck Check() const;
    // True only for SignatureCheck::kValid.
    bool IsSignatureValid() const { return Check() == SignatureCheck::kValid; }

    // The check of a document already in memory (same rules as Check).
    SignatureCheck CheckText(const std::string& text) const;

private:
    bool IsTrusted(const Binary& key) const;
    SignatureCheck CheckHelper(const SignedXMLHelper& helper) const;

    std::string path_;
    std::vector<Binary> trustedKeys_;
    std::size_t maxSize_;
};

}  // namespace kesto
