/*
 * Holds an SVG screen as text and edits it by string search, without an XML parser. Loading pads
 * the hidden layers, reads the size and translates the marked texts; the result stays unchanged in
 * loaded_, while layer switches and filled placeholders go into the copy working_.
 * ReplacePlaceholders rebuilds that copy from loaded_ and so discards earlier layer switches,
 * which means that placeholders have to be filled first and layers switched afterwards. A failed
 * load leaves loaded_ empty, and the next use tries the file again.
 */
#include "korvan-logic/local_ui/Image.h"

#include <libintl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kesto-utils/Log.h"

namespace korvan::local_ui {
namespace {

constexpr std::string_view kShown = "style=\"display:inline\"";
constexpr std::string_view kHidden = "style=\"display:none\"";
// The hidden form padded to the length of the shown form.
const std::string kHiddenPadded = std::string(kHidden) + "  ";
// The two spaces of padding are exactly this difference, 22 - 20. Changing either form means
// changing the padding here and in LoadSVGFromFile.
static_assert(kShown.size() == 22 && kHidden.size() == 20);

constexpr std::string_view kTranslationStart = ">_(";
constexpr std::string_view kTranslationEnd = ")<";
constexpr std::string_view kPlaceholderStart = "${";

// Replaces the placeholders of text whose names are keys of values. Inserted
// values are never scanned again; nested expands one level: the values of
// template keys have their own placeholders filled (with nested false).
std::string Expand(const std::string& text, const std::map<std::string, std::string>& values,
                   const std::set<std::string>& templates, bool nested)
{
    std::string result;
    result.reserve(text.size());
    std::size_t position = 0;
    while (position < text.size()) {
        // The search runs over the source text and not over the result, which is why inserted
        // values are not scanned again.
        const std::size_t start = text.find(kPlaceholderStart, position);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t end = text.find('}', start + kPlaceholderStart.size());
        if (end == std::string::npos) {
            break;
        }
        // For "x${lid}y" start is 1 and end is 6, so the name has 6 - 1 - 2 = 3 characters, and
        // the scan goes on at 7.
        const std::string name = text.substr(start + kPlaceholderStart.size(), end - start - kPlaceholderStart.size());
        result.append(text, position, start - position);
        const auto found = values.find(name);
        // An unknown name keeps its placeholder verbatim, braces included.
        if (found == values.end()) {
            result.append(text, start, end + 1 - start);
        } else if (nested && templates.count(name) != 0) {
            // Passing false ends the recursion here, so a template that names itself cannot loop.
            result += Expand(found->second, values, templates, false);
        } else {
            result += found->second;
        }
        position = end + 1;
    }
    // Copies the tail, which also covers a "${" without a closing brace: it stays as it was
    // written.
    result.append(text, position, std::string::npos);
    return result;
}

}  // namespace

// Builds a new string from single input characters, so the ampersand of an inserted entity is not
// escaped again. Bytes of multi-byte UTF-8 characters take the default branch and pass unchanged.
std::string EscapeXml(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '"': escaped += "&quot;"; break;
        case '&': escaped += "&amp;"; break;
        case '\'': escaped += "&apos;"; break;
        case '<': escaped += "&lt;"; break;
        case '>': escaped += "&gt;"; break;
        default: escaped += c; break;
        }
    }
    return escaped;
}

Image::Image(const std::string& path) : path_(path)
{
    Load();
}

// Does nothing while a text is loaded, so changes to the file go unnoticed until Unload. A size of
// -1 marks a file that could not be read.
void Image::Load()
{
    if (loaded_) {
        return;
    }
    loaded_ = LoadSVGFromFile(path_);
    if (loaded_) {
        width_ = GetInteger(*loaded_, "width", 0);
        height_ = GetInteger(*loaded_, "height", 0);
        Translate();
    } else {
        width_ = -1;
        height_ = -1;
    }
}

std::optional<std::string> Image::LoadSVGFromFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        LOG(ERROR) << "Could not load file: " << path;
        return std::nullopt;
    }
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    const std::size_t readSize = text.size();

    std::size_t position = 0;
    while ((position = text.find(kHidden, position)) != std::string::npos) {
        text.insert(position + kHidden.size(), "  ");
        // Moves past the padded form; without this step the same match would be found forever.
        position += kHiddenPadded.size();
    }
    LOG(DEBUG) << "SVG File Size: " << readSize << " (SVG Data Size: " << text.size() << ")";
    return text;
}

void Image::Translate()
{
    std::string& text = *loaded_;
    std::size_t position = 0;
    while (true) {
        const std::size_t start = text.find(kTranslationStart, position);
        if (start == std::string::npos) {
            return;
        }
        const std::size_t end = text.find(kTranslationEnd, start);
        if (end == std::string::npos) {
            return;
        }
        // For ">_(OK)<" start is 0 and end is 5, so the message is the 2 characters from 3 on. The
        // markers include the neighbouring angle brackets, which the replacement has to put back.
        const std::size_t messageStart = start + kTranslationStart.size();
        const std::string message = text.substr(messageStart, end - messageStart);
        // gettext returns its own argument when it has no translation. That text must not be
        // escaped, or an "&amp;" in the file would become "&amp;amp;".
        const char* translation = gettext(message.c_str());
        // The message id is written in the file as XML already; a translation is
        // plain text and must not be able to change the document's structure.
        const std::string inserted = translation == message.c_str() || message == translation
                                         ? message
                                         : EscapeXml(translation);
        text.replace(start, end + kTranslationEnd.size() - start, ">" + inserted + "<");
        // The 2 counts the restored brackets, so the search resumes behind the inserted text and a
        // translation is not translated again.
        position = start + inserted.size() + 2;
    }
}

int Image::GetInteger(const std::string& xml, const std::string& parameter, std::size_t start)
{
    const std::string key = parameter + "=\"";
    const std::size_t keyPosition = xml.find(key, start);
    if (keyPosition == std::string::npos) {
        LOG(ERROR) << "Parameter \"" << parameter << "\" has not been found in XML Structure!";
        return -1;
    }
    const std::size_t valueStart = keyPosition + key.size();
    const std::size_t valueEnd = xml.find('"', valueStart);
    if (valueEnd == std::string::npos) {
        LOG(ERROR) << "Parameter \"" << parameter << "\" has no ending in the XML Structure!";
        return -1;
    }
    const std::string value = xml.substr(valueStart, valueEnd - valueStart);
    try {
        // stoi skips leading blanks and stops at the first character that is not part of the
        // number, so "213.5mm" gives 213. Text without a number and values beyond int both throw
        // exceptions derived from logic_error.
        return std::stoi(value);
    } catch (const std::logic_error&) {
        LOG(ERROR) << "Parameter value \"" << value << "\" could not be converted to an integer!";
        return -1;
    }
}

// Makes the copy only when there is none, so successive layer switches add up. Callers that pass
// false report a missing text themselves.
bool Image::PrepareWorkingCopy(bool logMissing)
{
    Load();
    if (!working_ && loaded_) {
        working_ = loaded_;
    }
    if (!working_ && logMissing) {
        LOG(ERROR) << "No SVG Data loaded, file not found: " << path_;
    }
    return working_.has_value();
}

void Image::SetLayerVisibility(const std::map<std::string, bool>& layers)
{
    if (!PrepareWorkingCopy(true)) {
        return;
    }
    for (const auto& [layer, visible] : layers) {
        ApplyLayer(layer, visible);
    }
}

void Image::SetLayerVisibility(const std::string& layer, bool visible)
{
    if (!PrepareWorkingCopy(true)) {
        return;
    }
    ApplyLayer(layer, visible);
}

// Finds the first occurrence of the layer name and takes the group tag around it: back to the
// nearest "<g", forward to the next ">". Both style forms have the same length, so a switch
// overwrites in place and moves no text behind it.
void Image::ApplyLayer(const std::string& layer, bool visible)
{
    std::string& text = *working_;
    // An empty name would match at position 0.
    if (layer.empty()) {
        return;
    }
    const std::size_t name = text.find(layer);
    if (name == std::string::npos) {
        return;
    }
    const std::size_t tagStart = text.rfind("<g", name);
    const std::size_t tagEnd = text.find('>', name);
    if (tagStart == std::string::npos || tagEnd == std::string::npos) {
        return;
    }
    const std::string_view from = visible ? std::string_view(kHiddenPadded) : kShown;
    const std::string_view to = visible ? kShown : std::string_view(kHiddenPadded);
    const std::size_t style = text.find(from, tagStart);
    // The search may run on into later tags; the limit keeps another group's style from being
    // changed. A layer already in the wanted state, or with some other style, ends here too.
    if (style != std::string::npos && style < tagEnd) {
        text.replace(style, from.size(), to);
    }
}

void Image::ReplacePlaceholders(const std::map<std::string, std::string>& values,
                                const std::set<std::string>& templates)
{
    Load();
    if (!loaded_) {
        return;
    }
    // Filling starts from the loaded text because a filled copy no longer contains the
    // placeholders for new values.
    working_ = Expand(*loaded_, values, templates, true);
}

std::string Image::GetFinalSVGData()
{
    if (!PrepareWorkingCopy(false)) {
        LOG(ERROR) << "No SVG Data file found: " << path_;
        return {};
    }
    return *working_;
}

// Drops both texts, so the next use reads and translates the file anew. The sizes keep their old
// values until then.
void Image::Unload()
{
    loaded_.reset();
    working_.reset();
}

}  // namespace korvan::local_ui
