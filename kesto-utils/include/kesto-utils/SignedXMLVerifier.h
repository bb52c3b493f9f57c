#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kesto-utils/Types.h"

namespace kesto {

// Largest signed document the verifier reads; bigger files are refused before
// a byte of them is read.
inline constexpr std::size_t kDefaultSignedXMLMaxSize = 64U * 1024U * 1024U;

// What may decide how a signed document looks in a viewer without being signed
// itself. The signature covers one element, but a browser shows the document
// through its embedded stylesheet, which selects the listed elements anywhere.
// So outside the signed element a document may hold no element named in
// listElements, no stylesheet (an element in the XSLT namespace, or with an
// attribute in it) but one of stylesheets, byte for byte, and no
// "xml-stylesheet" processing instruction but one whose data is one of
// stylesheetInstructions. The default accepts no stylesheet at all.
struct SignedDocumentView {
    // Exact texts of the stylesheet elements the instrument embeds (blanks
    // around them do not count).
    std::vector<std::string> stylesheets;
    // When not empty: the stylesheets per kind of document, named by its root
    // element, in place of the list above; a document whose root is not named
    // here may carry none outside its signed element.
    std::map<std::string, std::vector<std::string>> stylesheetsByRoot;
    // Exact data of the "xml-stylesheet" instructions, such as
    // type="text/xsl" href="#stylesheet".
    std::vector<std::string> stylesheetInstructions;
    // Elements a stylesheet lists as the document's rows.
    std::vector<std::string> listElements = {"entries", "entry", "sampling"};
    // When not empty: the kinds of document, by the name of their root
    // element, each with the element its signed list holds as rows. The root
    // element, which is not signed, picks the stylesheet and the title a
    // viewer shows, so it must be the kind the signature vouches for: the one
    // the signed element names in its kind attribute, or, in a document
    // written before that attribute existed, the one whose rows the signed
    // element holds (at least one, and nothing else). A signed element that
    // names a kind is always held to it.
    std::map<std::string, std::string> rowsByKind;
};

// Markup whose cost inside the XML parser grows with the square of its size is
// refused by a scan of the bytes before the parser sees them. Exports write
// start tags of a few attributes and declare two namespaces.
struct SignedXMLMarkupLimits {
    std::size_t maxTagBytes = 8U * 1024U;      // any tag or declaration, "<" to ">"
    std::size_t maxAttributes = 64;            // in one start tag, namespace declarations included
    std::size_t maxNamespaceDeclarations = 256;  // in the whole document
};

// Empty when text stays within limits; otherwise why it does not. Linear in
// the bytes it looks at, and it stops at the first tag that is too large.
std::optional<std::string> CheckSignedXMLMarkup(const std::string& text, const SignedXMLMarkupLimits& limits = {});

// Finds the parts of a signed document with a real XML parser, in one linear
// pass: the content of the one SignatureValue element, of the one
// DEREncodedKeyValue element and the exact bytes of the one element that
// carries xml:id "SignatureContent" (or, when no element carries the id, of
// the one element named "entries"). Names compare exactly; anything inside a
// comment, CDATA section or processing instruction is text, not an element.
// A document that is not well-formed (namespaces included), is not UTF-8,
// declares more than the export's internal subset, has any of these elements
// twice, or shows more than the signed element (see SignedDocumentView) yields
// empty texts. An id counts wherever a reader could find it: any attribute in
// the XML namespace named id, or one the document type declares as an ID, whose
// value is the id once blanks are dropped. Every failure is logged at error
// level.
class SignedXMLHelper {
public:
    explicit SignedXMLHelper(const std::string& path, std::size_t maxSize = kDefaultSignedXMLMaxSize,
                             const SignedDocumentView& view = {});

    // The same, for a document already in memory.
    static SignedXMLHelper FromText(const std::string& text, const SignedDocumentView& view = {});

    // Base64 content of the SignatureValue element.
    const std::string& GetSignature() const { return signature_; }
    // Base64 content of the DEREncodedKeyValue element.
    const std::string& GetPublicKey() const { return publicKey_; }
    // The whole signed element as it stands in the file, from the "<" of its
    // start tag to the ">" of its end tag.
    const std::string& GetContent() const { return content_; }

private:
    SignedXMLHelper() = default;
    void Parse(const std::string& text, const SignedDocumentView& view);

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
    // than maxSize are invalid without being read. view: the stylesheets the
    // documents may carry outside their signed element.
    SignedXMLVerifier(const std::string& path, const std::vector<Binary>& trustedKeys,
                      std::size_t maxSize = kDefaultSignedXMLMaxSize, SignedDocumentView view = {});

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
    SignedDocumentView view_;
};

}  // namespace kesto
