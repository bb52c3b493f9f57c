#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kesto-utils/Types.h"

namespace kesto {

// One attribute of a start tag. The value is escaped when written, so user
// text cannot end the attribute or add markup.
struct XMLAttribute {
    std::string name;
    std::string value;
};
using XMLAttributes = std::vector<XMLAttribute>;

// Writes an XML document straight as text: one element per line, indented with
// one tab per open element. For every element opened with an id it records the
// exact character range of the element (from the "<" of its start tag to the
// ">" of its end tag), which is what a signature covers. No tree is built.
// An exporter writes one document and belongs to one thread of work at a time.
//
// A document too large to hold goes to a file as it grows (the constructor with
// a file descriptor): only the last few hundred kilobytes are held, ranges are
// positions in the file, and the text getters answer empty.
class XMLExporter {
public:
    using Range = std::pair<std::size_t, std::size_t>;

    XMLExporter();
    // fd: an empty regular file open for reading and writing, not owned; it must
    // stay open while the exporter lives.
    explicit XMLExporter(int fd);
    virtual ~XMLExporter() = default;

    void StartElement(const std::string& name, const XMLAttributes& attributes = {});
    // An empty id is the same as the overload above; otherwise the start tag gets
    // an xml:id attribute and the element's range is recorded (a later element
    // with the same id replaces it).
    void StartElement(const std::string& name, const std::string& id, const XMLAttributes& attributes = {});
    // False (and nothing written) when no element is open.
    bool EndElement();

    void AddElement(const std::string& name, const std::string& value);
    void AddElement(const std::string& name, int value);
    void AddElement(const std::string& name, const Binary& value);
    void AddElement(const std::string& name, float value, int decimals);
    void AddEmptyElement(const std::string& name, const XMLAttributes& attributes = {});

    // Written verbatim, only while no element is open (callers pass constant, valid XML).
    void AddTopLevelText(const std::string& text);
    // Written verbatim the first time only, whatever the depth.
    void AddStylesheet(const std::string& text);

    // The document text, or an empty string while any element is open.
    std::string GetDocument() const;
    // The same, read in place (large documents are not copied); valid until
    // the next change of this exporter.
    std::string_view GetDocumentView() const;
    // Present when the id was recorded and its element is closed.
    std::optional<Range> GetElementRange(const std::string& id) const;
    std::string GetIndentation() const;
    bool IsComplete() const { return stack_.empty(); }

    bool IsStreamed() const { return fd_ >= 0; }
    // Writes what is still held to the file. False once any write to the file
    // failed (the document is then incomplete); true when not streamed.
    bool Flush();
    // Characters of the document so far, written and held.
    std::size_t Size() const { return written_ + document_.size(); }

    // Replaces the five XML special characters by their entities, and every
    // byte XML cannot carry (control characters other than tab, line feed and
    // carriage return; invalid UTF-8) by U+FFFD, so the document always parses.
    static std::string EscapeText(const std::string& text);
    // Keeps ASCII letters, digits, "_" and "-"; drops every other character,
    // non-ASCII UTF-8 sequences whole.
    static std::string SanitizeName(const std::string& name);

protected:
    // The text written so far, for reading in place (when streamed: only the
    // part not yet handed to the file).
    const std::string& Text() const { return document_; }
    // The recorded range of id, with npos as its end while the element is open.
    std::optional<Range> GetRecordedRange(const std::string& id) const;
    // Called with each piece just before it goes to the file; offset is its
    // position in the document.
    virtual void OnStreamed(std::size_t /*offset*/, std::string_view /*bytes*/) {}
    int StreamDescriptor() const { return fd_; }

private:
    struct OpenElement {
        std::string name;
        std::optional<std::string> id;
    };

    // "<", the name, the attributes and the xml:id, without the closing ">".
    void AppendOpenTag(const std::string& name, const XMLAttributes& attributes, const std::string* id);
    void AddValueLine(const std::string& name, const std::string& valueText);
    // escape: value is user text to escape; otherwise it is written as it is.
    void AddValueLine(const std::string& name, const std::string& value, bool escape);
    // Hands the held text to the file once enough has gathered.
    void FlushWhenFull();

    std::string document_;
    int fd_ = -1;
    std::size_t written_ = 0;  // characters already in the file
    bool writeFailed_ = false;
    std::vector<OpenElement> stack_;
    std::map<std::string, Range> ranges_;
    bool stylesheetWritten_ = false;
};

}  // namespace kesto
