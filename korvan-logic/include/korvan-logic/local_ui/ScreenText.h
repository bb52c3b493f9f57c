#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Texts and numbers the screen builders put into SVG screens. Numbers are always
// written with a point, whatever the language of the process.
namespace korvan::local_ui {

// A time span as minutes and seconds, "M:SS": the seconds are rounded half up,
// the minutes have no leading zeros (65.4 -> "1:05", 3600 -> "60:00"). Negative
// spans show as "0:00".
std::string FormatMinutesSeconds(float seconds);

// value with six fraction digits and a point, as "%f" writes it in the C locale.
std::string FormatFixed(double value);

// Width of the progress bar in percent (0, 10, ... 100): the elapsed share of
// total in whole tenths, rounded down. A remaining time above the total counts as
// the total. A total of 0 or less counts as one second, except that a negative
// remaining time then gives a full bar. shownSeconds receives the remaining
// seconds to show (never below 0).
float ProgressBarWidth(float totalSeconds, float remainingSeconds, float* shownSeconds = nullptr);

// Where a QR code of modules x modules goes in the 240-pixel square of the QR
// screen: the pixels per module and the offset of its top left corner (x = y).
struct QrPlacement {
    float scale = 0;
    float position = 0;
};
QrPlacement PlaceQrCode(int modules, int margin);

// A QR code of text (error correction level M) as SVG path data in module units
// (one "M x,y h n v1 h-n z" per run of dark modules), with its module count.
struct QrDrawing {
    std::string path;
    int modules = 0;
};
QrDrawing DrawQrCode(const std::string& text);

// "${name}" placeholders of text filled from values, each value inserted as it is
// (never expanded again); unknown names stay.
std::string ExpandPlaceholders(const std::string& text, const std::map<std::string, std::string>& values);

// One text line of a screen: its font (DejaVu Sans) and the width it may take.
struct TextLine {
    int fontPixels = 18;
    bool bold = true;
    int width = 300;
};

// Width in pixels of text set in the line's font.
int MeasureText(const std::string& text, const TextLine& line);

// SVG text does not wrap, so a long message must be spread over the lines a
// screen offers. Returns nothing when every text fits its own line (the
// translator's split is kept). Otherwise the words of all texts, in order, are
// spread over as few lines as will hold them, balanced, the used lines centred
// among the offered ones; a blank line gets the empty text. Words that cannot be
// held even by all lines end the last line with an ellipsis.
std::optional<std::vector<std::string>> FitTextLines(const std::vector<std::string>& texts,
                                                     const std::vector<TextLine>& lines);

// The words of texts spread over lines as FitTextLines does, or nothing when they
// cannot be held without cutting.
std::optional<std::vector<std::string>> SpreadWords(const std::vector<std::string>& texts,
                                                     const std::vector<TextLine>& lines);

}  // namespace korvan::local_ui
