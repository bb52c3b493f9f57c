#include "kesto-utils/SignedXMLVerifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <strings.h>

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

bool IsXmlBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Scans one tag or declaration from the "<" at start: to its ">" outside
// quotes, at most limits.maxTagBytes bytes. Counts the attributes ("=" outside
// quotes) and the namespace declarations among them. Returns the offset after
// the ">", or npos with why set. A "[" in a declaration opens a document
// type's internal subset: the scan then returns right after it.
std::size_t ScanTag(const std::string& text, std::size_t start, const SignedXMLMarkupLimits& limits,
                    std::size_t& namespaces, bool& openedSubset, std::string& why)
{
    const bool declaration = start + 1 < text.size() && text[start + 1] == '!';
    const std::size_t stop = std::min(text.size(), start + limits.maxTagBytes);
    char quote = 0;
    std::size_t attributes = 0;
    std::size_t token = std::string::npos;  // where the current name began
    bool blank = false;
    openedSubset = false;
    for (std::size_t i = start + 1; i < stop; ++i) {
        const char c = text[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        } else if (declaration && c == '[') {
            openedSubset = true;
            return i + 1;
        } else if (!declaration && c == '=') {
            if (++attributes > limits.maxAttributes) {
                why = "a start tag with more than " + std::to_string(limits.maxAttributes) + " attributes";
                return std::string::npos;
            }
            if (token != std::string::npos && text.compare(token, 5, "xmlns") == 0 &&
                (token + 5 == i || text[token + 5] == ':' || IsXmlBlank(text[token + 5])) &&
                ++namespaces > limits.maxNamespaceDeclarations) {
                why = "more than " + std::to_string(limits.maxNamespaceDeclarations) + " namespace declarations";
                return std::string::npos;
            }
            token = std::string::npos;
        } else if (IsXmlBlank(c)) {
            blank = true;
            continue;
        } else if (blank) {
            token = i;
        }
        blank = false;
    }
    why = "a tag longer than " + std::to_string(limits.maxTagBytes) + " bytes, or one not closed";
    return std::string::npos;
}

}  // namespace

std::optional<std::string> CheckSignedXMLMarkup(const std::string& text, const SignedXMLMarkupLimits& limits)
{
    std::size_t namespaces = 0;
    bool subset = false;
    std::size_t at = 0;
    std::string why;
    // Comments, CDATA sections and processing instructions end at their own
    // closing text: what they hold is not markup.
    const auto skipTo = [&text, &at](std::size_t from, const char* closing) {
        const std::size_t end = text.find(closing, from);
        at = end == std::string::npos ? std::string::npos : end + std::strlen(closing);
        return at != std::string::npos;
    };
    while (at < text.size()) {
        std::size_t next = std::string::npos;
        if (subset) {
            next = text.find_first_of("<]", at);
            if (next != std::string::npos && text[next] == ']') {
                // The rest of the document type declaration, up to its ">".
                subset = false;
                const std::size_t end = text.find('>', next);
                if (end == std::string::npos) {
                    return std::string("a document type declaration not closed");
                }
                at = end + 1;
                continue;
            }
        } else {
            next = text.find('<', at);
        }
        if (next == std::string::npos) {
            return subset ? std::optional<std::string>("a document type declaration not closed") : std::nullopt;
        }
        if (text.compare(next, 4, "<!--") == 0) {
            if (!skipTo(next + 4, "-->")) {
                return std::string("a comment not closed");
            }
        } else if (text.compare(next, 9, "<![CDATA[") == 0) {
            if (!skipTo(next + 9, "]]>")) {
                return std::string("a CDATA section not closed");
            }
        } else if (text.compare(next, 2, "<?") == 0) {
            if (!skipTo(next + 2, "?>")) {
                return std::string("a processing instruction not closed");
            }
        } else {
            bool openedSubset = false;
            at = ScanTag(text, next, limits, namespaces, openedSubset, why);
            if (at == std::string::npos) {
                return why;
            }
            subset = subset || openedSubset;
        }
    }
    return std::nullopt;
}

namespace {

constexpr char kXmlNamespace[] = "http://www.w3.org/XML/1998/namespace";
constexpr char kXsltNamespace[] = "http://www.w3.org/1999/XSL/Transform";
// More stylesheet elements than this outside the signed element are refused
// without comparing them.
constexpr std::size_t kMaxStylesheetElements = 8;

struct Found {
    int count = 0;
    std::size_t begin = 0;
    std::size_t end = 0;
    int depth = -1;  // depth of the open element while inside it
    std::string text;
    // An element around it declares a namespace, which changes what the
    // names inside mean to a reader without changing the bytes.
    bool scoped = false;
    // As the signed element: the kind its attribute names, and its children
    // that are rows of the root element's kind and that are not.
    std::optional<std::string> kind;
    std::size_t rows = 0;
    std::size_t others = 0;
};

// An element outside the signed element that can change the view: a listed
// element or a stylesheet. Whether it is outside is known only at the end,
// when it is known whether the id or the fallback name picked the element.
struct ViewElement {
    Found range;
    bool inContent = false;
    bool inFallback = false;
};

struct ParseState {
    xmlParserCtxtPtr context = nullptr;
    const std::string* text = nullptr;
    const SignedDocumentView* view = nullptr;
    int depth = 0;
    bool broken = false;
    Found signature;
    Found key;
    Found content;
    Found fallback;
    // Element names the document type declares something for.
    std::unordered_set<std::string> declared;
    // "element attribute" of attributes the document type declares as IDs.
    std::unordered_set<std::string> declaredIds;
    // Per open element, whether it declares namespaces; and how many do.
    std::vector<bool> declaresNamespaces;
    int openDeclaring = 0;
    // Listed elements outside the content element and outside the fallback.
    int listedOutsideContent = 0;
    int listedOutsideFallback = 0;
    // Ids outside the signed element and the stylesheets: one could take the
    // place of the stylesheet the instruction points to.
    int idsOutsideContent = 0;
    int idsOutsideFallback = 0;
    std::vector<ViewElement> stylesheets;
    int stylesheetDepth = -1;
    // Local name of the document's root element.
    std::string root;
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

bool Equal(const xmlChar* text, const char* expected)
{
    return text != nullptr && std::strcmp(reinterpret_cast<const char*>(text), expected) == 0;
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
    found.kind.reset();
    found.rows = 0;
    found.others = 0;
    // Its own declarations are part of its bytes; only those around it count.
    found.scoped = state.openDeclaring > (state.declaresNamespaces.back() ? 1 : 0);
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

// An ID value as a reader that knows the attribute is an ID sees it: blanks
// at either end dropped, runs of blanks inside made one space.
std::string NormalisedId(const xmlChar* begin, const xmlChar* end)
{
    std::string value;
    bool blank = false;
    for (const xmlChar* c = begin; c != end; ++c) {
        if (IsXmlBlank(static_cast<char>(*c))) {
            blank = !value.empty();
            continue;
        }
        if (blank) {
            value += ' ';
            blank = false;
        }
        value += static_cast<char>(*c);
    }
    return value;
}

// Whether attribute (localname, prefix, URI, value, end) marks its element
// with the id of the signed content for some reader.
bool IsIdAttribute(const ParseState& state, const std::string& element, const xmlChar** attribute)
{
    const bool xmlId = Equal(attribute[0], "id") && Equal(attribute[2], kXmlNamespace);
    return xmlId || (!state.declaredIds.empty() &&
                     state.declaredIds.count(element + " " + QualifiedName(attribute[0], attribute[1])) != 0);
}

bool CarriesContentId(const ParseState& state, const std::string& element, const xmlChar** attribute)
{
    return IsIdAttribute(state, element, attribute) && NormalisedId(attribute[3], attribute[4]) == kSignatureContentId;
}

bool IsStylesheetElement(const xmlChar* uri, int attributeCount, const xmlChar** attributes)
{
    if (Equal(uri, kXsltNamespace)) {
        return true;
    }
    // A literal result element with xsl:version is a stylesheet of its own.
    for (int i = 0; i < attributeCount; ++i) {
        if (Equal(attributes[5 * i + 2], kXsltNamespace)) {
            return true;
        }
    }
    return false;
}

bool IsListed(const ParseState& state, const char* name)
{
    const auto& names = state.view->listElements;
    return std::find(names.begin(), names.end(), name) != names.end();
}

// The kind of document the element's own kind attribute (no namespace) names.
std::optional<std::string> NamedKind(int attributeCount, const xmlChar** attributes)
{
    for (int i = 0; i < attributeCount; ++i) {
        const xmlChar** attribute = attributes + 5 * i;
        if (Equal(attribute[0], kSignedKindAttribute) && attribute[1] == nullptr && attribute[2] == nullptr) {
            return std::string(reinterpret_cast<const char*>(attribute[3]),
                               reinterpret_cast<const char*>(attribute[4]));
        }
    }
    return std::nullopt;
}

// A child of the open element found: a row of the root element's kind (its
// name, in no namespace) or something else.
void CountRow(ParseState& state, Found& found, const char* name, const xmlChar* uri)
{
    if (found.depth < 0 || state.depth != found.depth + 1) {
        return;
    }
    const auto& kinds = state.view->rowsByKind;
    const auto kind = kinds.find(state.root);
    const bool row = uri == nullptr && kind != kinds.end() && kind->second == name;
    ++(row ? found.rows : found.others);
}

void OnStart(void* user, const xmlChar* localName, const xmlChar* prefix, const xmlChar* uri, int namespaceCount,
             const xmlChar**, int attributeCount, int, const xmlChar** attributes)
{
    auto& state = *static_cast<ParseState*>(user);
    ++state.depth;
    state.declaresNamespaces.push_back(namespaceCount > 0);
    state.openDeclaring += namespaceCount > 0 ? 1 : 0;
    // Offsets into the file only hold while the parser reads the bytes as they are.
    if (state.context->input == nullptr || state.context->input->buf == nullptr ||
        state.context->input->buf->encoder != nullptr) {
        state.broken = true;
        return;
    }
    const char* name = reinterpret_cast<const char*>(localName);
    const std::string qualified = QualifiedName(localName, prefix);
    if (state.depth == 1) {
        state.root = name;
    }
    CountRow(state, state.content, name, uri);
    CountRow(state, state.fallback, name, uri);
    if (std::strcmp(name, kSignatureValueElement) == 0) {
        Open(state, state.signature);
    } else if (std::strcmp(name, kDerKeyValueElement) == 0) {
        Open(state, state.key);
    } else if (std::strcmp(name, kSignatureFallbackElement) == 0) {
        Open(state, state.fallback);
        state.fallback.kind = NamedKind(attributeCount, attributes);
    }
    for (int i = 0; i < attributeCount; ++i) {
        if (CarriesContentId(state, qualified, attributes + 5 * i)) {
            Open(state, state.content);
            state.content.kind = NamedKind(attributeCount, attributes);
            break;
        }
    }
    const bool inContent = state.content.depth >= 0;
    const bool inFallback = state.fallback.depth >= 0;
    if (IsListed(state, name)) {
        state.listedOutsideContent += inContent ? 0 : 1;
        state.listedOutsideFallback += inFallback ? 0 : 1;
    }
    if (state.stylesheetDepth < 0 && (!inContent || !inFallback) &&
        IsStylesheetElement(uri, attributeCount, attributes)) {
        if (state.stylesheets.size() == kMaxStylesheetElements) {
            Refuse(state, "it holds too many stylesheet elements");
            return;
        }
        state.stylesheets.push_back(ViewElement{{}, inContent, inFallback});
        Open(state, state.stylesheets.back().range);
        state.stylesheetDepth = state.depth;
    }
    if (state.stylesheetDepth < 0 && (!inContent || !inFallback)) {
        for (int i = 0; i < attributeCount; ++i) {
            if (IsIdAttribute(state, qualified, attributes + 5 * i)) {
                state.idsOutsideContent += inContent ? 0 : 1;
                state.idsOutsideFallback += inFallback ? 0 : 1;
            }
        }
    }
    // A declaration can give a DTD-aware reader of the signed element other
    // attributes or values than the signed bytes hold.
    if (!state.declared.empty() && (inContent || inFallback) && state.declared.count(qualified) != 0) {
        Refuse(state, "its document type declares an element of the signed content");
    }
}

void OnEnd(void* user, const xmlChar*, const xmlChar*, const xmlChar*)
{
    auto& state = *static_cast<ParseState*>(user);
    for (Found* found : {&state.signature, &state.key, &state.content, &state.fallback}) {
        Close(state, *found);
    }
    if (state.stylesheetDepth == state.depth) {
        Close(state, state.stylesheets.back().range);
        state.stylesheetDepth = -1;
    }
    if (!state.declaresNamespaces.empty()) {
        state.openDeclaring -= state.declaresNamespaces.back() ? 1 : 0;
        state.declaresNamespaces.pop_back();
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

// A viewer applies the first stylesheet instruction it understands, wherever
// it points; only the instrument's own are taken, wherever they stand.
void OnProcessingInstruction(void* user, const xmlChar* target, const xmlChar* data)
{
    auto& state = *static_cast<ParseState*>(user);
    if (target == nullptr || strcasecmp(reinterpret_cast<const char*>(target), "xml-stylesheet") != 0) {
        return;
    }
    const std::string text = data == nullptr ? std::string() : reinterpret_cast<const char*>(data);
    const auto& accepted = state.view->stylesheetInstructions;
    if (std::find(accepted.begin(), accepted.end(), text) == accepted.end()) {
        Refuse(state, "it names a stylesheet other than the instrument's own");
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

void OnAttributeDeclaration(void* user, const xmlChar* element, const xmlChar* attribute, int type,
                            int defaultType, const xmlChar* defaultValue, xmlEnumerationPtr values)
{
    // The handler owns the enumeration of allowed values.
    xmlFreeEnumeration(values);
    auto& state = *static_cast<ParseState*>(user);
    if (defaultValue != nullptr || (defaultType != XML_ATTRIBUTE_REQUIRED && defaultType != XML_ATTRIBUTE_IMPLIED)) {
        Refuse(state, "its document type gives an attribute a default value");
        return;
    }
    state.declared.insert(reinterpret_cast<const char*>(element));
    if (type == XML_ATTRIBUTE_ID) {
        state.declaredIds.insert(std::string(reinterpret_cast<const char*>(element)) + " " +
                                 reinterpret_cast<const char*>(attribute));
    }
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

std::string_view TrimmedXml(std::string_view text)
{
    while (!text.empty() && IsXmlBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsXmlBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Why the document shows more than its signed element, or nothing.
std::optional<std::string> ViewBeyondSignedElement(const ParseState& state, bool byId)
{
    if ((byId ? state.content : state.fallback).scoped) {
        return "a namespace declared around the signed element";
    }
    if ((byId ? state.listedOutsideContent : state.listedOutsideFallback) > 0) {
        return "a listed element outside the signed element";
    }
    if ((byId ? state.idsOutsideContent : state.idsOutsideFallback) > 0) {
        return "an id outside the signed element and the stylesheets";
    }
    for (const ViewElement& stylesheet : state.stylesheets) {
        if (byId ? stylesheet.inContent : stylesheet.inFallback) {
            continue;
        }
        if (stylesheet.range.scoped) {
            return "a namespace declared around a stylesheet";
        }
        const std::string_view bytes =
            std::string_view(*state.text).substr(stylesheet.range.begin, stylesheet.range.end - stylesheet.range.begin);
        // A document shows through the stylesheet of its own kind only: another
        // kind's would find none of its rows and show an empty table.
        static const std::vector<std::string> none;
        const auto& byRoot = state.view->stylesheetsByRoot;
        const auto own = byRoot.find(state.root);
        const auto& accepted =
            byRoot.empty() ? state.view->stylesheets : (own != byRoot.end() ? own->second : none);
        if (std::none_of(accepted.begin(), accepted.end(),
                         [bytes](const std::string& own) { return TrimmedXml(own) == bytes; })) {
            return "a stylesheet other than the instrument's own";
        }
    }
    return std::nullopt;
}

// Why the root element's name, which decides how the document is shown, is
// not the kind the signature vouches for; nothing when it is.
std::optional<std::string> KindNotSigned(const ParseState& state, bool byId)
{
    const Found& signedElement = byId ? state.content : state.fallback;
    const auto& kinds = state.view->rowsByKind;
    if (signedElement.kind && *signedElement.kind != state.root) {
        return "its root element names a kind of document other than the signed one";
    }
    if (kinds.empty()) {
        return std::nullopt;
    }
    if (kinds.find(state.root) == kinds.end()) {
        return "its root element names no known kind of document";
    }
    // Signed before the kind was: only rows of the root's kind can vouch for it.
    if (!signedElement.kind && (signedElement.rows == 0 || signedElement.others != 0)) {
        return "its signed list does not show the kind its root element names";
    }
    return std::nullopt;
}

}  // namespace

SignedXMLHelper::SignedXMLHelper(const std::string& path, std::size_t maxSize, const SignedDocumentView& view)
{
    const std::optional<std::string> text = ReadCapped(path, maxSize);
    if (text) {
        Parse(*text, view);
    }
}

SignedXMLHelper SignedXMLHelper::FromText(const std::string& text, const SignedDocumentView& view)
{
    SignedXMLHelper helper;
    helper.Parse(text, view);
    return helper;
}

void SignedXMLHelper::Parse(const std::string& text, const SignedDocumentView& view)
{
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        LOG(ERROR) << "XML file too large";
        return;
    }
    // The parser's cost grows with the square of some markup before any
    // callback could stop it; such markup never reaches it.
    if (const auto why = CheckSignedXMLMarkup(text)) {
        LOG(ERROR) << "The XML file is refused: " << *why;
        return;
    }
    xmlSAXHandler handler{};
    handler.initialized = XML_SAX2_MAGIC;
    handler.startElementNs = OnStart;
    handler.endElementNs = OnEnd;
    handler.characters = OnCharacters;
    handler.processingInstruction = OnProcessingInstruction;
    handler.internalSubset = OnDtd;
    handler.entityDecl = OnEntityDeclaration;
    handler.unparsedEntityDecl = OnUnparsedEntityDeclaration;
    handler.elementDecl = OnElementDeclaration;
    handler.attributeDecl = OnAttributeDeclaration;
    handler.serror = OnError;

    ParseState state;
    state.text = &text;
    state.view = &view;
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
    // A namespace error (an undeclared prefix, a prefix bound to the XML
    // namespace) leaves names whose meaning differs between readers.
    const bool wellFormed = result == 0 && context->wellFormed != 0 && context->nsWellFormed != 0;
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
    const bool byId = state.content.count != 0;
    if (const auto why = ViewBeyondSignedElement(state, byId)) {
        LOG(ERROR) << "The XML file is refused: it shows more than it signs: " << *why;
        return;
    }
    if (const auto why = KindNotSigned(state, byId)) {
        LOG(ERROR) << "The XML file is refused: " << *why;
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
    if (!byId) {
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
                                     std::size_t maxSize, SignedDocumentView view)
    : path_(path), maxSize_(maxSize), view_(std::move(view))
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
    return CheckHelper(SignedXMLHelper(path_, maxSize_, view_));
}

SignatureCheck SignedXMLVerifier::CheckText(const std::string& text) const
{
    if (text.size() > maxSize_) {
        LOG(ERROR) << "XML file too large: " << text.size() << " bytes, at most " << maxSize_;
        return SignatureCheck::kInvalid;
    }
    return CheckHelper(SignedXMLHelper::FromText(text, view_));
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
