/*
 * Prepares text, numbers and QR codes for SVG screens. Small formatters turn values into strings,
 * and the QR functions give a path in module units and the scale and offset to place it. The rest
 * fits text into lines of given width: FitTextLines leaves fitting text alone, then asks
 * SpreadWords for an even split, and fills the lines greedily with an ellipsis only if that fails.
 * These width decisions all rest on MeasureText, which has to agree with the SVG renderer's layout
 * for the result to fit on screen.
 */
#include "korvan-logic/local_ui/ScreenText.h"

#include <pango/pangocairo.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>

#include <qrcodegen.hpp>

namespace korvan::local_ui {
namespace {

// Side of the square in which a QR code is centred.
constexpr float kQrSquare = 240.0F;
const std::string kEllipsis = "\xE2\x80\xA6";

// Gathers the words of all texts into one list, so the borders between the texts are lost on
// purpose: the words may be divided among the lines anew. Runs of white space count as one gap,
// and no empty word comes out.
std::vector<std::string> SplitWords(const std::vector<std::string>& texts)
{
    std::vector<std::string> words;
    for (const auto& text : texts) {
        std::size_t position = 0;
        while (position < text.size()) {
            const std::size_t start = text.find_first_not_of(" \t\n\r", position);
            if (start == std::string::npos) {
                break;
            }
            // The last word has no white space after it; find_first_of then returns npos and min
            // turns that into the end of the text.
            const std::size_t end = std::min(text.find_first_of(" \t\n\r", start), text.size());
            words.push_back(text.substr(start, end - start));
            position = end;
        }
    }
    return words;
}

// Takes the half-open range from up to but not including to, so an empty range gives an empty
// line.
std::string Join(const std::vector<std::string>& words, std::size_t from, std::size_t to)
{
    std::string line;
    for (std::size_t i = from; i < to; ++i) {
        if (!line.empty()) {
            line += ' ';
        }
        line += words[i];
    }
    return line;
}

// Shortens text at a character boundary until it and an ellipsis fit the line.
std::string Ellipsize(std::string text, const TextLine& line)
{
    // The longest start of the text, cut between characters, that fits with
    // the ellipsis; found by halving, so a long text costs few measurements.
    std::vector<std::size_t> cuts{0};
    // UTF-8 continuation bytes have the form 10xxxxxx and are no place to cut. For "aé", three
    // bytes long, the cuts are 0, 1 and 3, never 2 in the middle of the é.
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i == text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            cuts.push_back(i);
        }
    }
    std::size_t low = 0;  // cuts[low] fits (the empty start always does)
    std::size_t high = cuts.size();
    // cuts[low] is taken to fit and cuts[high] not to, with high starting one past the end. The
    // gap halves each round until the two are neighbours, and low is then the longest start that
    // fits. If even the ellipsis is too wide, low stays 0 and the ellipsis alone is returned.
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        if (MeasureText(text.substr(0, cuts[middle]) + kEllipsis, line) <= line.width) {
            low = middle;
        } else {
            high = middle;
        }
    }
    text.resize(cuts[low]);
    // Keeps a gap from standing before the ellipsis when the cut falls just after a space.
    while (!text.empty() && text.back() == ' ') {
        text.pop_back();
    }
    return text + kEllipsis;
}

}  // namespace

std::string FormatMinutesSeconds(float seconds)
{
    // Adding a half and cutting off rounds to the nearest second: 59.5 becomes 60 and shows as
    // "1:00", 65.4 becomes 65 and shows as "1:05".
    const double rounded = static_cast<double>(seconds) + 0.5;
    std::int64_t total = 0;
    // Negative, infinite and NaN input end up as "0:00". Huge values are capped before the cast,
    // since converting a double that does not fit the integer is undefined.
    if (std::isfinite(rounded) && rounded > 0) {
        total = rounded >= 9.0e15 ? std::int64_t{9'000'000'000'000'000} : static_cast<std::int64_t>(rounded);
    }
    const std::int64_t rest = total % 60;
    return std::to_string(total / 60) + (rest < 10 ? ":0" : ":") + std::to_string(rest);
}

std::string FormatFixed(double value)
{
    // The largest double has 309 digits before the point; with sign, point and six decimals that
    // makes 317 characters. to_chars ignores the locale, so the decimal separator is a point
    // everywhere.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 6);
    return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0.000000");
}

// Gives the elapsed share in percent, in steps of 10. With 60 seconds in total and 45 remaining
// the ratio is 0.75, 10 * 0.25 = 2.5 is cut to 2, and the width is 20. shownSeconds may be null;
// otherwise it receives the remaining time, never below zero.
float ProgressBarWidth(float totalSeconds, float remainingSeconds, float* shownSeconds)
{
    // Written as a negated comparison so that NaN lands here too. Without a usable total, a
    // negative remainder counts as finished; otherwise a total of 1 avoids dividing by zero.
    if (!(totalSeconds > 0.0F)) {
        if (remainingSeconds < 0.0F) {
            if (shownSeconds != nullptr) {
                *shownSeconds = 0.0F;
            }
            return 100.0F;
        }
        totalSeconds = 1.0F;
    }
    const float remaining = remainingSeconds < 0.0F ? 0.0F : remainingSeconds;
    if (shownSeconds != nullptr) {
        *shownSeconds = remaining;
    }
    // More time remaining than the total counts as not started, which keeps the width from going
    // negative.
    const float ratio = remaining > totalSeconds ? 1.0F : remaining / totalSeconds;
    return 10.0F * std::floor(10.0F * (1.0F - ratio));
}

QrPlacement PlaceQrCode(int modules, int margin)
{
    QrPlacement placement;
    if (modules <= 0) {
        placement.position = kQrSquare / 2;
        return placement;
    }
    // The scale is a whole number so that modules get equal whole sizes. With 25 modules and a
    // margin of 8, 232 / 25 = 9.28 gives 9; the code is then 225 wide, and half of the remaining
    // 15, rounded down, is position 7. The margin is taken off once, for both sides together.
    placement.scale = std::floor((kQrSquare - static_cast<float>(margin)) / static_cast<float>(modules));
    const float rest = kQrSquare - static_cast<float>(modules) * placement.scale;
    placement.position = static_cast<float>(std::floor(static_cast<double>(rest) * 0.5));
    return placement;
}

QrDrawing DrawQrCode(const std::string& text)
{
    // encodeText throws when the text is too long for the largest QR code, so callers must expect
    // an exception.
    const qrcodegen::QrCode code = qrcodegen::QrCode::encodeText(text.c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
    QrDrawing drawing;
    drawing.modules = code.getSize();
    for (int y = 0; y < drawing.modules; ++y) {
        int x = 0;
        while (x < drawing.modules) {
            if (!code.getModule(x, y)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < drawing.modules && code.getModule(x, y)) {
                ++x;
            }
            // Joins neighbouring dark modules of a row into one rectangle, which shortens the path
            // and leaves no seams inside a run. Seven dark modules at the start of row 0 become
            // "M0,0h7v1h-7z". The unit is one module.
            drawing.path += "M" + std::to_string(start) + "," + std::to_string(y) + "h" + std::to_string(x - start) +
                            "v1h-" + std::to_string(x - start) + "z";
        }
    }
    return drawing;
}

// Replaces ${name} in one pass from left to right. Inserted values are not searched again, so a
// value containing "${" cannot cause a loop. With only a=1 known, "${a}-${b}" becomes "1-${b}", as
// unknown names stay as written. An opening without a closing brace ends the search, and the rest
// is copied as it is.
std::string ExpandPlaceholders(const std::string& text, const std::map<std::string, std::string>& values)
{
    std::string result;
    std::size_t position = 0;
    while (true) {
        const std::size_t start = text.find("${", position);
        const std::size_t end = start == std::string::npos ? start : text.find('}', start + 2);
        if (end == std::string::npos) {
            break;
        }
        result.append(text, position, start - position);
        const auto found = values.find(text.substr(start + 2, end - start - 2));
        if (found == values.end()) {
            result.append(text, start, end + 1 - start);
        } else {
            result += found->second;
        }
        position = end + 1;
    }
    result.append(text, position, std::string::npos);
    return result;
}

// Returns the logical width in pixels, which includes the space the font keeps around the letters.
// The context uses the default font map of the thread that calls first, so calls have to stay on
// that thread.
int MeasureText(const std::string& text, const TextLine& line)
{
    // One context for the process: the fonts the SVG renderer finds, unhinted
    // metrics as it lays out text. It is made on the renderer's font map, the
    // thread's default one, so the fonts are opened and held once.
    static PangoContext* context = [] {
        PangoContext* created = pango_font_map_create_context(pango_cairo_font_map_get_default());
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(created, options);
        cairo_font_options_destroy(options);
        return created;
    }();
    if (text.empty()) {
        return 0;
    }
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, "DejaVu Sans");
    pango_font_description_set_weight(font, line.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in pixels, not points, so the result does not depend on the screen's
    // resolution.
    pango_font_description_set_absolute_size(font, line.fontPixels * PANGO_SCALE);
    PangoLayout* layout = pango_layout_new(context);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
    PangoRectangle logical;
    pango_layout_get_pixel_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    pango_font_description_free(font);
    return logical.width;
}

// Returns one string for each line, with unused lines empty, or nullopt if no split at word
// borders fits. Without any words the result is all empty lines, which counts as success.
std::optional<std::vector<std::string>> SpreadWords(const std::vector<std::string>& texts,
                                                    const std::vector<TextLine>& lines)
{
    const std::vector<std::string> words = SplitWords(texts);
    const std::size_t count = lines.size();
    std::vector<std::string> result(count);
    if (words.empty()) {
        return result;
    }
    // A text wider than all lines together cannot be spread; saying so at
    // once keeps a flood of words from trying every cut.
    int room = 0;
    int narrowest = std::numeric_limits<int>::max();
    const std::string all = Join(words, 0, words.size());
    for (const TextLine& line : lines) {
        // A line break swallows the space between two words, so each line is credited with one
        // space. Lines may differ in font, so the whole text is compared at its narrowest. With no
        // lines at all, narrowest keeps its huge start value and the result is nullopt.
        room += line.width + MeasureText(" ", line);
        narrowest = std::min(narrowest, MeasureText(all, line));
    }
    if (narrowest > room) {
        return std::nullopt;
    }
    // Every way of cutting the words into used lines, for one, two ... lines;
    // the first number of lines that holds them all wins, the most even cut of it.
    const std::size_t wordCount = words.size();
    // The same word ranges come up in many cuts, so their widths are kept. The key holds the font
    // but not the line's width, as lines in the same font measure alike.
    std::map<std::tuple<std::size_t, std::size_t, int, bool>, int> widths;
    const auto measure = [&](std::size_t from, std::size_t to, const TextLine& line) {
        const auto key = std::make_tuple(from, to, line.fontPixels, line.bold);
        const auto found = widths.find(key);
        if (found != widths.end()) {
            return found->second;
        }
        const int width = MeasureText(Join(words, from, to), line);
        widths.emplace(key, width);
        return width;
    };
    for (std::size_t used = 1; used <= count && used <= wordCount; ++used) {
        // Centres the used lines among those available: one used line out of three goes to index
        // 1, the middle. An odd remainder leaves the extra empty line at the bottom.
        const std::size_t first = (count - used) / 2;
        std::vector<std::size_t> cuts(used + 1, 0);
        cuts[used] = wordCount;
        std::optional<std::vector<std::size_t>> best;
        double bestWidest = std::numeric_limits<double>::max();
        // Odometer over the inner cuts 1 <= c1 < c2 < ... < wordCount.
        for (std::size_t i = 1; i < used; ++i) {
            // Starts with one word on each line except the last, which takes the rest, so no used
            // line is ever empty.
            cuts[i] = i;
        }
        while (true) {
            double widest = 0;
            bool allFit = true;
            for (std::size_t l = 0; l < used && allFit; ++l) {
                const TextLine& line = lines[first + l];
                const int width = measure(cuts[l], cuts[l + 1], line);
                allFit = width <= line.width;
                // A cut is as good as its fullest line, measured as a share of that line's width,
                // since widths may differ. Of equal cuts the first one found is kept.
                widest = std::max(widest, static_cast<double>(width) / line.width);
            }
            if (allFit && widest < bestWidest) {
                bestWidest = widest;
                best = cuts;
            }
            // Next cut.
            std::size_t i = used - 1;
            // Finds the last cut that can still move; cut i may go up to wordCount - (used - i).
            // For 5 words on 3 lines the order is (1,2), (1,3), (1,4), (2,3), (2,4), (3,4).
            // Reaching i == 0 means all were tried, which for a single line happens after the
            // first round.
            while (i >= 1 && cuts[i] == wordCount - (used - i)) {
                --i;
            }
            if (i == 0) {
                break;
            }
            ++cuts[i];
            for (std::size_t j = i + 1; j < used; ++j) {
                cuts[j] = cuts[j - 1] + 1;
            }
        }
        if (best) {
            for (std::size_t l = 0; l < used; ++l) {
                result[first + l] = Join(words, (*best)[l], (*best)[l + 1]);
            }
            return result;
        }
    }
    return std::nullopt;
}

// Here nullopt means the texts can stay where they are, or that there is no line to put them on.
// This differs from SpreadWords, where nullopt means failure.
std::optional<std::vector<std::string>> FitTextLines(const std::vector<std::string>& texts,
                                                     const std::vector<TextLine>& lines)
{
    // The count is checked first, because the loop indexes lines by text and would otherwise run
    // past the end.
    bool fits = texts.size() <= lines.size();
    for (std::size_t i = 0; fits && i < texts.size(); ++i) {
        fits = MeasureText(texts[i], lines[i]) <= lines[i].width;
    }
    if (fits || lines.empty()) {
        return std::nullopt;
    }
    if (auto spread = SpreadWords(texts, lines)) {
        return spread;
    }
    const std::vector<std::string> words = SplitWords(texts);
    const std::size_t count = lines.size();
    const std::size_t wordCount = words.size();
    std::vector<std::string> result(count);
    // Too long for every line: fill them in turn, the last one ends with an ellipsis.
    std::size_t next = 0;
    for (std::size_t l = 0; l < count; ++l) {
        std::size_t end = next;
        // The first word is taken even if it is too wide, so each round moves on; such a line is
        // shortened below. Later words are added only while the line still fits.
        while (end < wordCount && (end == next || MeasureText(Join(words, next, end + 1), lines[l]) <= lines[l].width)) {
            ++end;
        }
        if (l + 1 == count) {
            // The last line takes all words left over, so its ellipsis stands for text that really
            // follows.
            end = wordCount;
        }
        result[l] = Join(words, next, end);
        if (MeasureText(result[l], lines[l]) > lines[l].width || (l + 1 == count && end < wordCount)) {
            result[l] = Ellipsize(result[l], lines[l]);
        }
        next = end;
    }
    return result;
}

}  // namespace korvan::local_ui
