#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace korvan::local_ui {

// Copies text, writing the five XML special characters as entities, so that the
// text shows as itself inside an SVG document. Every other byte is kept.
std::string EscapeXml(const std::string& text);

// The SVG text of one screen, edited by plain text search and replace.
//
// Three markers carry meaning: ">_(" message ")<" is a text translated at load,
// "${" name "}" a placeholder, and a layer is a <g> start tag that holds the
// layer's name and style="display:inline" or style="display:none". On load the
// hidden form is padded to the length of the shown form, so switching a layer
// never moves the rest of the text.
class Image {
public:
    explicit Image(const std::string& path);

    // Reads, normalises and translates the file unless the text is loaded already.
    void Load();
    std::optional<std::string> LoadSVGFromFile(const std::string& path);

    // The integer part of the first parameter="..." at or after start; -1 (with an
    // error entry) when missing, unterminated or not a number.
    static int GetInteger(const std::string& xml, const std::string& parameter, std::size_t start);

    void SetLayerVisibility(const std::map<std::string, bool>& layers);
    void SetLayerVisibility(const std::string& layer, bool visible);

    // Rebuilds the working copy from the loaded text and fills the placeholders.
    // Values are inserted literally: a "${...}" inside a value stays as it is,
    // unless the value's key is among templates. A template value gets its own
    // placeholders filled with the other values, inserted literally in turn, so
    // text from users, barcodes or notes is never expanded and expansion always ends.
    void ReplacePlaceholders(const std::map<std::string, std::string>& values,
                             const std::set<std::string>& templates = {});

    std::string GetFinalSVGData();
    void Unload();

    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    const std::string& GetPath() const { return path_; }

private:
    bool PrepareWorkingCopy(bool logMissing);
    void ApplyLayer(const std::string& layer, bool visible);
    void Translate();

    std::optional<std::string> loaded_;
    std::optional<std::string> working_;
    std::string path_;
    int width_ = -1;
    int height_ = -1;
};

}  // namespace korvan::local_ui
