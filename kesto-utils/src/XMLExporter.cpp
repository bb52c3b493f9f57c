/*
 * Builds an indented XML document line by line, either wholly in memory or streamed to a file
 * descriptor. Open elements are kept on a stack whose depth gives the indentation and whose top
 * names the next closing tag. Each call appends to one buffer and then offers it for flushing; in
 * streaming mode full pieces are written and dropped, while a running count keeps positions valid
 * for the whole document. Elements with an id have their start and end positions recorded. A
 * streaming caller must call Flush at the end, because the last short piece is not sent by itself.
 */
#include "kesto-utils/XMLExporter.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>

#include "kesto-utils/Encoding.h"
#include "kesto-utils/Log.h"

namespace kesto {
namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
// Enough for a sampling's summary (its QR code and its archive file) at once;
// the large in-memory exports grow geometrically from there. Reserving for the
// largest export up front cost every small document tens of megabytes.
constexpr std::size_t kReservedCharacters = 16 * 1024;
// A streamed document is handed to its file in pieces of about this size.
constexpr std::size_t kStreamPiece = 256 * 1024;

bool IsAsciiNameCharacter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Length of the UTF-8 sequence that starts with lead.
std::size_t SequenceLength(unsigned char lead)
{
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xF0) == 0xF0) {
        return 4;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    // Every other byte from 0x80 up counts as a two-byte lead, stray continuation bytes included;
    // nothing is validated here.
    return 2;
}

// Attribute names are constants of the calling code; keep what a qualified XML
// name may hold in ASCII (":" and "." included, for xmlns:prefix and the like).
std::string SanitizeAttributeName(const std::string& name)
{
    std::string result;
    for (char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (IsAsciiNameCharacter(byte) || byte == ':' || byte == '.') {
            result += c;
        }
    }
    return result;
}

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at text[at] that encodes a character
// XML allows, or 0 (overlong forms, surrogates, U+FFFE, U+FFFF, beyond U+10FFFF,
// cut short).
std::size_t ValidUtf8Length(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t code = 0;
    // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 only values beyond
    // U+10FFFF, so they are refused along with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
    } else {
        return 0;
    }
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits. For E2 82 AC the code goes from 0x2 to 0x82 to
        // 0x20AC, the euro sign.
        code = (code << 6) | (next & 0x3F);
    }
    // Indexed by sequence length: the lowest code that needs that many bytes. E0 80 80 decodes to
    // 0, which is below 0x800 and so overlong.
    const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF) {
        return 0;
    }
    return length;
}

// True when every byte of text goes into a document as it is.
bool NeedsNoEscaping(const std::string& text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Must catch everything EscapeText would change. Tabs and line ends are caught too
        // although they stay as they are; they merely take the slower path to the same result.
        if (byte >= 0x80 || byte < 0x20 || c == '"' || c == '&' || c == '\'' || c == '<' || c == '>') {
            return false;
        }
    }
    return true;
}

bool IsPlainName(const std::string& name)
{
    for (const char c : name) {
        if (!IsAsciiNameCharacter(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The common cases, names that need no sanitising and text that needs no
// escaping, are appended without building a temporary string.
void AppendName(std::string& document, const std::string& name)
{
    if (IsPlainName(name)) {
        document += name;
    } else {
        document += XMLExporter::SanitizeName(name);
    }
}

void AppendText(std::string& document, const std::string& text)
{
    if (NeedsNoEscaping(text)) {
        document += text;
    } else {
        document += XMLExporter::EscapeText(text);
    }
}

}  // namespace

XMLExporter::XMLExporter()
{
    document_.reserve(kReservedCharacters);
    document_ = kDeclaration;
}

XMLExporter::XMLExporter(int fd) : fd_(fd)
{
    // The size is tested after an append, so the buffer passes kStreamPiece before it is flushed.
    // The extra quarter, 64 KiB, usually spares a reallocation.
    document_.reserve(kStreamPiece + kStreamPiece / 4);
    document_ = kDeclaration;
}

// A negative descriptor means an in-memory document, which is never flushed.
void XMLExporter::FlushWhenFull()
{
    if (fd_ >= 0 && document_.size() >= kStreamPiece) {
        Flush();
    }
}

bool XMLExporter::Flush()
{
    if (fd_ < 0) {
        return true;
    }
    if (!document_.empty() && !writeFailed_) {
        // Receives the piece and its position in the document before the write is tried, so it
        // also sees the piece whose write then fails, but none after that.
        OnStreamed(written_, document_);
        std::size_t done = 0;
        // write may take only part of the data, so the rest is offered again from where it
        // stopped.
        while (done < document_.size()) {
            const ssize_t n = ::write(fd_, document_.data() + done, document_.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // A result of zero counts as failure as well; otherwise the loop would never end.
            if (n <= 0) {
                LOG(ERROR) << "Unable to write the XML document: " << std::strerror(errno);
                // Stays set: later pieces are discarded unwritten, and every later Flush returns
                // false.
                writeFailed_ = true;
                break;
            }
            done += static_cast<std::size_t>(n);
        }
    }
    // Positions keep counting while a failed document is written on to its end.
    written_ += document_.size();
    document_.clear();
    return !writeFailed_;
}

// Leaves the tag without its end, so that the caller can finish it with ">" or "/>".
void XMLExporter::AppendOpenTag(const std::string& name, const XMLAttributes& attributes, const std::string* id)
{
    document_ += '<';
    AppendName(document_, name);
    for (const auto& attribute : attributes) {
        document_ += ' ';
        document_ += SanitizeAttributeName(attribute.name);
        document_ += "=\"";
        AppendText(document_, attribute.value);
        document_ += '"';
    }
    if (id != nullptr) {
        document_ += " xml:id=\"";
        AppendText(document_, *id);
        document_ += '"';
    }
}

void XMLExporter::StartElement(const std::string& name, const XMLAttributes& attributes)
{
    document_.append(stack_.size(), '\t');
    AppendOpenTag(name, attributes, nullptr);
    document_ += ">\n";
    // The name is stored as given; EndElement cleans it the same way, so both tags match.
    stack_.push_back({name, std::nullopt});
    FlushWhenFull();
}

void XMLExporter::StartElement(const std::string& name, const std::string& id, const XMLAttributes& attributes)
{
    if (id.empty()) {
        StartElement(name, attributes);
        return;
    }
    document_.append(stack_.size(), '\t');
    // Must come after the indentation and before the tag, so that the range starts at "<". The end
    // npos marks the element as still open. Using an id again replaces its earlier range.
    ranges_[id] = Range{Size(), std::string::npos};
    AppendOpenTag(name, attributes, &id);
    document_ += ">\n";
    stack_.push_back({name, id});
    FlushWhenFull();
}

bool XMLExporter::EndElement()
{
    if (stack_.empty()) {
        return false;
    }
    // Moved out before the pop, which destroys the stack's entry.
    const OpenElement element = std::move(stack_.back());
    stack_.pop_back();
    // After the pop the depth is that of the opening tag again, so both tags line up.
    document_.append(stack_.size(), '\t');
    document_ += "</";
    AppendName(document_, element.name);
    document_ += '>';
    if (element.id) {
        if (auto found = ranges_.find(*element.id); found != ranges_.end()) {
            // Taken between ">" and the line end, so the range covers the element without its
            // indentation or final newline.
            found->second.second = Size();
        }
    }
    document_ += '\n';
    FlushWhenFull();
    return true;
}

// The text goes in unescaped, so it must hold no markup characters; the numbers and Base64 text
// passed here hold none.
void XMLExporter::AddValueLine(const std::string& name, const std::string& valueText)
{
    AddValueLine(name, valueText, false);
}

void XMLExporter::AddValueLine(const std::string& name, const std::string& value, bool escape)
{
    document_.append(stack_.size(), '\t');
    document_ += '<';
    // The closing tag copies the cleaned name from the opening one by position. The buffer must
    // therefore not be flushed before that copy, or the position would no longer fit.
    const std::size_t nameStart = document_.size();
    AppendName(document_, name);
    const std::size_t nameLength = document_.size() - nameStart;
    document_ += '>';
    if (escape) {
        AppendText(document_, value);
    } else {
        document_ += value;
    }
    document_ += "</";
    document_.append(document_, nameStart, nameLength);
    document_ += ">\n";
    FlushWhenFull();
}

void XMLExporter::AddElement(const std::string& name, const std::string& value)
{
    AddValueLine(name, value, true);
}

void XMLExporter::AddElement(const std::string& name, int value)
{
    AddValueLine(name, std::to_string(value));
}

void XMLExporter::AddElement(const std::string& name, const Binary& value)
{
    // Base64 uses only letters, digits, "+", "/" and "=", none of which needs escaping.
    AddValueLine(name, EncodeBase64(value));
}

void XMLExporter::AddElement(const std::string& name, float value, int decimals)
{
    // Fixed notation with exactly the given decimals and a "." whatever the
    // locale; to_chars gives the same digits as a classic-locale stream and is
    // much cheaper for large exports.
    char buffer[400];
    // The float is widened exactly, so its own rounding shows: 0.1f with 10 decimals gives
    // 0.1000000015. The largest float has 39 digits before the point; with sign and point that
    // leaves room for 359 decimals.
    const auto result =
        std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value), std::chars_format::fixed, decimals);
    if (decimals >= 0 && result.ec == std::errc()) {
        AddValueLine(name, std::string(buffer, result.ptr));
        return;
    }
    // Reached when the text does not fit the buffer or the number of decimals is negative.
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << std::fixed << std::setprecision(decimals) << static_cast<double>(value);
    AddValueLine(name, stream.str());
}

// Does not touch the stack, so no EndElement belongs to it.
void XMLExporter::AddEmptyElement(const std::string& name, const XMLAttributes& attributes)
{
    document_.append(stack_.size(), '\t');
    AppendOpenTag(name, attributes, nullptr);
    document_ += "/>\n";
    FlushWhenFull();
}

// Ignored without notice while an element is open. The text is not escaped, so the caller supplies
// finished markup.
void XMLExporter::AddTopLevelText(const std::string& text)
{
    if (stack_.empty()) {
        document_ += text;
        FlushWhenFull();
    }
}

void XMLExporter::AddStylesheet(const std::string& text)
{
    // Only the first call has an effect; a later one is ignored even if its text differs.
    if (!stylesheetWritten_) {
        stylesheetWritten_ = true;
        document_ += text;
        FlushWhenFull();
    }
}

std::string XMLExporter::GetDocument() const
{
    // Empty while an element is open, and for a streamed document, whose buffer holds just the
    // part not yet written.
    return stack_.empty() && fd_ < 0 ? document_ : std::string();
}

std::string_view XMLExporter::GetDocumentView() const
{
    // The view points into the buffer and is valid only until the document is next changed.
    return stack_.empty() && fd_ < 0 ? std::string_view(document_) : std::string_view();
}

std::optional<XMLExporter::Range> XMLExporter::GetRecordedRange(const std::string& id) const
{
    const auto found = ranges_.find(id);
    if (found == ranges_.end()) {
        return std::nullopt;
    }
    // May describe an element that is still open, its end then being npos; GetElementRange gives
    // nothing in that case.
    return found->second;
}

std::optional<XMLExporter::Range> XMLExporter::GetElementRange(const std::string& id) const
{
    const auto found = ranges_.find(id);
    if (found == ranges_.end() || found->second.second == std::string::npos) {
        return std::nullopt;
    }
    return found->second;
}

std::string XMLExporter::GetIndentation() const
{
    return std::string(stack_.size(), '\t');
}

std::string XMLExporter::EscapeText(const std::string& text)
{
    std::string result;
    result.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            const std::size_t length = ValidUtf8Length(text, i);
            if (length == 0) {
                result += kReplacementCharacter;
                // Only one byte is skipped, so valid text right after it survives: C3 followed by
                // "(" gives one replacement character and then "(". A sequence cut short gives one
                // for each of its bytes.
                ++i;
            } else {
                result.append(text, i, length);
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
        case '"':
            result += "&quot;";
            break;
        case '&':
            result += "&amp;";
            break;
        case '\'':
            result += "&apos;";
            break;
        case '<':
            result += "&lt;";
            break;
        case '>':
            result += "&gt;";
            break;
        case '\t':
        case '\n':
        case '\r':
            result += c;
            break;
        default:
            // Other control characters cannot appear in an XML 1.0 document at
            // all, not even as character references.
            if (byte < 0x20) {
                result += kReplacementCharacter;
            } else {
                result += c;
            }
        }
    }
    return result;
}

std::string XMLExporter::SanitizeName(const std::string& name)
{
    std::string result;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto lead = static_cast<unsigned char>(name[i]);
        const std::size_t length = SequenceLength(lead);
        // Characters outside the allowed ASCII set are dropped, not replaced: "größe" becomes
        // "gre", and a name without any allowed character becomes empty.
        if (length == 1 && IsAsciiNameCharacter(lead)) {
            result += name[i];
        }
        // Non-ASCII characters go whole; a sequence cut short ends the name.
        i += length;
    }
    return result;
}

}  // namespace kesto
