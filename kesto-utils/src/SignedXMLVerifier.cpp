#include "kesto-utils/SignedXMLVerifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/valid.h>
#include <sodium.h>
#include <sys/stat.h>

#include "kesto-utils/Ed25519Key.h"
#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"
#include "kesto-utils/SignedXMLExporter.h"

namespace kesto {
namespace {

std::string Quoted(const std::string& text)
{
    return "\"" + (text.empty() ? std::string("[not found]") : text) + "\"";
}

// Reads at most maxSize bytes; a longer file is refused after one stat, so a
// huge upload costs nothing.
std::optional<std::string> ReadCapped(const std::string& path, std::size_t maxSize)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) {
        LOG(ERROR) << "Unable read file " << path;
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) {
        LOG(ERROR) << "Unable read file " << path;
        return std::nullopt;
    }
    if (static_cast<unsigned long long>(info.st_size) > maxSize) {
        LOG(ERROR) << "XML file too large: " << path << " (" << info.st_size << " bytes, at most " << maxSize
                   << ")";
        return std::nullopt;
    }
    std::string text(static_cast<std::size_t>(info.st_size), '\0');
    const std::size_t read = std::fread(text.data(), 1, text.size(), file.get());
    text.resize(read);
    // The file may grow after the stat; what lies beyond the cap is never taken.
    if (std::fgetc(file.get()) != EOF) {
        LOG(ERROR) << "XML file changed while being read: " << path;
        return std::nullopt;
    }
    return text;
}

struct Found {
    int count = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    int depth = -1;  // depth of the open element while inside it
    std::string text;
};

struct ParseState {
    xmlParserCtxtPtr context = nullptr;
    const std::string* text = nullptr;
    int depth = 0;
    bool broken = false;
    Found signature;
    Found key;
    Found content;
    Found fallback;
    // Element names the document type declares something for.
    std::unordered_set<std::string> declared;
};

// Stops the parse: the document is refused.
void Refuse(ParseState& state, const char* why)
{
    LOG(ERROR) << "The XML file is refused: " << why;
    state.broken = true;
    xmlStopParser(state.context);
}

std::string QualifiedName(const xmlChar* localName, const xmlChar* prefix)
{
    const char* local = reinterpret_cast<const char*>(localName);
    return prefix == nullptr ? std::string(local) : reinterpret_cast<const char*>(prefix) + std::string(":") + local;
}

std::size_t Consumed(const ParseState& state)
{
    const long consumed = xmlByteConsumed(state.context);
    return consumed < 0 ? std::string::npos : static_cast<std::size_t>(consumed);
}

void Open(ParseState& state, Found& found)
{
    ++found.count;
    found.depth = state.depth;
    found.text.clear();
    // The parser stands at the end of the start tag; the tag itself holds no
    // other "<" (attribute values may not), so its first byte is the last "<".
    const std::size_t at = Consumed(state);
    const std::size_t open = at == std::string::npos || at > state.text->size() ? std::string::npos
                                                                                  : state.text->rfind('<', at);
    if (open == std::string::npos) {
        state.broken = true;
        return;
    }
    found.begin = open;
}

void Close(ParseState& state, Found& found)
{
    if (found.depth != state.depth) {
        return;
    }
    found.depth = -1;
    const std::size_t at = Consumed(state);
    if (at == std::string::npos || at > state.text->size() || at <= found.begin || (*state.text)[at - 1] != '>') {
        state.broken = true;
        return;
    }
    found.end = at;
}

bool IsXmlId(const xmlChar** attribute)
{
    return attribute[1] != nullptr && std::strcmp(reinterpret_cast<const char*>(attribute[1]), "xml") == 0 &&
           std::strcmp(reinterpret_cast<const char*>(attribute[0]), "id") == 0;
}

bool InsideSignedElement(const ParseState& state)
{
    return state.content.depth >= 0 || state.fallback.depth >= 0;
}

void OnStart(void* user, const xmlChar* localName, const xmlChar* prefix, const xmlChar*, int, const xmlChar**,
             int attributeCount, int, const xmlChar** attributes)
{
    auto& state = *static_cast<ParseState*>(user);
    ++state.depth;
    // Offsets into the file only hold while the parser reads the bytes as they are.
    if (state.context->input == nullptr || state.context->input->buf == nullptr ||
        state.context->input->buf->encoder != nullptr) {
        state.broken = true;
        return;
    }
    const char* name = reinterpret_cast<const char*>(localName);
    if (std::strcmp(name, kSignatureValueElement) == 0) {
        Open(state, state.signature);
    } else if (std::strcmp(name, kDerKeyValueElement) == 0) {
        Open(state, state.key);
    } else if (std::strcmp(name, kSignatureFallbackElement) == 0) {
        Open(state, state.fallback);
    }
    for (int i = 0; i < attributeCount; ++i) {
        const xmlChar** attribute = attributes + 5 * i;
        const std::string value(reinterpret_cast<const char*>(attribute[3]),
                                reinterpret_cast<const char*>(attribute[4]));
        if (IsXmlId(attribute) && value == kSignatureContentId) {
            Open(state, state.content);
        }
    }
    // A declaration can give a DTD-aware reader of the signed element other
    // attributes or values than the signed bytes hold.
    if (!state.declared.empty() && InsideSignedElement(state) &&
        state.declared.count(QualifiedName(localName, prefix)) != 0) {
        Refuse(state, "its document type declares an element of the signed content");
    }
}

void OnEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto& state = *static_cast<ParseState*>(user);
    for (Found* found : {&state.signature, &state.key, &state.content, &state.fallback}) {
        Close(state, *found);
    }
    --state.depth;
}

void OnCharacters(void* user, const xmlChar* characters, int length)
{
    auto& state = *static_cast<ParseState*>(user);
    for (Found* found : {&state.signature, &state.key}) {
        if (found->depth == state.depth) {
            found->text.append(reinterpret_cast<const char*>(characters), static_cast<std::size_t>(length));
        }
    }
}

// A document type declaration is taken only in the form the exports use: an
// internal subset that declares attributes or elements. An external subset,
// any entity (so nothing is fetched and nothing expands), a default attribute
// value and any declaration for an element of the signed content are refused.
void OnDtd(void* user, const xmlChar*, const xmlChar* externalId, const xmlChar* systemId)
{
    if (externalId != nullptr || systemId != nullptr) {
        Refuse(*static_cast<ParseState*>(user), "its document type names an external subset");
    }
}

void OnEntityDeclaration(void* user, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*)
{
    Refuse(*static_cast<ParseState*>(user), "its document type declares an entity");
}

void OnUnparsedEntityDeclaration(void* user, const xmlChar*, const xmlChar*, const xmlChar*, const xmlChar*)
{
    Refuse(*static_cast<ParseState*>(user), "its document type declares an entity");
}

void OnElementDeclaration(void* user, const xmlChar* name, int, xmlElementContentPtr)
{
    static_cast<ParseState*>(user)->declared.insert(reinterpret_cast<const char*>(name));
}

void OnAttributeDeclaration(void* user, const xmlChar* element, const xmlChar*, int, int defaultType,
                            const xmlChar* defaultValue, xmlEnumerationPtr values)
{
    // The handler owns the enumeration of allowed values.
    xmlFreeEnumeration(values);
    auto& state = *static_cast<ParseState*>(user);
    if (defaultValue != nullptr || (defaultType != XML_ATTRIBUTE_REQUIRED && defaultType != XML_ATTRIBUTE_IMPLIED)) {
        Refuse(state, "its document type gives an attribute a default value");
        return;
    }
    state.declared.insert(reinterpret_cast<const char*>(element));
}

void OnError(void*, xmlErrorPtr) {}

std::optional<std::string> Single(const Found& found, const char* what)
{
    if (found.count > 1) {
        LOG(ERROR) << "The XML file holds " << what << " " << found.count << " times";
        return std::nullopt;
    }
    if (found.count == 0) {
        return std::nullopt;
    }
    return found.text;
}

}  // namespace

SignedXMLHelper::SignedXMLHelper(const std::string& path, std::size_t maxSize)
{
    const std::optional<std::string> text = ReadCapped(path, maxSize);
    if (text) {
        Parse(*text);
    }
}

SignedXMLHelper SignedXMLHelper::FromText(const std::string& text)
{
    SignedXMLHelper helper;
    helper.Parse(text);
    return helper;
}

void SignedXMLHelper::Parse(const std::string& text)
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        LOG(ERROR) << "XML file too large";
        return;
    }
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = OnStart;
    handler.endElementNs = OnEnd;
    handler.characters = OnCharacters;
    handler.internalSubset = OnDtd;
    handler.entityDecl = OnEntityDeclaration;
    handler.unparsedEntityDecl = OnUnparsedEntityDeclaration;
    handler.elementDecl = OnElementDeclaration;
    handler.attributeDecl = OnAttributeDeclaration;
    handler.serror = OnError;

    ParseState state;
    state.text = &text;
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(
        xmlCreateMemoryParserCtxt(text.data(), static_cast<int>(text.size())), &xmlFreeParserCtxt);
    if (!context) {
        LOG(ERROR) << "Unable to parse the XML file";
        return;
    }
    xmlSAXHandlerPtr own = context->sax;
    context->sax = &handler;
    context->userData = &state;
    state.context = context.get();
    xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_NOCDATA);
    const int result = xmlParseDocument(context.get());
    const bool wellFormed = result == 0 && context->wellFormed != 0;
    context->sax = own;
    // The parser keeps declared entities in a document of its own even without a
    // tree; a stopped parse leaves it behind.
    if (context->myDoc != nullptr) {
        xmlFreeDoc(context->myDoc);
        context->myDoc = nullptr;
    }

    if (!wellFormed || state.broken) {
        LOG(ERROR) << "The XML file is not a well-formed signed document";
        return;
    }

    if (auto signature = Single(state.signature, kSignatureValueElement)) {
        signature_ = std::move(*signature);
    } else {
        LOG(ERROR) << "Unable to find the Signature in the XML file";
    }
    LOG(DEBUG) << "Using Signature " << Quoted(signature_);

    if (auto key = Single(state.key, kDerKeyValueElement)) {
        publicKey_ = std::move(*key);
    } else {
        LOG(ERROR) << "Unable to find the Public Key in the XML file";
    }
    LOG(DEBUG) << "Using Public Key der " << Quoted(publicKey_);

    const Found* signed_ = &state.content;
    if (state.content.count == 0) {
        LOG(ERROR) << "Unable to resolve the id to the tag";
        signed_ = &state.fallback;
    }
    if (signed_->count == 1 && signed_->end > signed_->begin) {
        content_ = text.substr(signed_->begin, signed_->end - signed_->begin);
    } else {
        if (signed_->count > 1) {
            LOG(ERROR) << "The XML file holds the signed element " << signed_->count << " times";
        }
        LOG(ERROR) << "Unable to find the Content in the XML file";
    }
}

SignedXMLVerifier::SignedXMLVerifier(const std::string& path, const std::vector<Binary>& trustedKeys,
                                     std::size_t maxSize)
    : path_(path), maxSize_(maxSize)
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
    return CheckHelper(SignedXMLHelper(path_, maxSize_));
}

SignatureCheck SignedXMLVerifier::CheckText(const std::string& text) const
{
    if (text.size() > maxSize_) {
        LOG(ERROR) << "XML file too large: " << text.size() << " bytes, at most " << maxSize_;
        return SignatureCheck::kInvalid;
    }
    return CheckHelper(SignedXMLHelper::FromText(text));
}

SignatureCheck SignedXMLVerifier::CheckHelper(const SignedXMLHelper& helper) const
{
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
    const std::string& content = helper.GetContent();
    if (content.empty()) {
        return SignatureCheck::kInvalid;
    }
    if (sodium_init() < 0) {
        LOG(ERROR) << "Unable to initialise the crypto library";
        return SignatureCheck::kInvalid;
    }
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
