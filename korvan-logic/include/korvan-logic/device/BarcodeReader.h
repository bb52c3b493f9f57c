#pragma once

#include <functional>
#include <string>

namespace korvan {

// Cuts the text of a barcode scanner, which arrives in pieces like typed keys,
// into lines. A line ends at a line feed or a carriage return; what follows the
// end in the same piece of text is dropped.
//
// Scanned text ends up in audit entries, records and exports, so control
// characters are dropped on arrival and a line keeps at most kMaxLineLength
// characters (UTF-8 sequences are counted as one and never cut): the rest of an
// overlong line is dropped, and so the buffer never grows beyond that either.
class BarcodeReader {
public:
    using Callback = std::function<void(const std::string&)>;

    static constexpr std::size_t kMaxLineLength = 256;

    BarcodeReader();
    virtual ~BarcodeReader();

    // Appends text; when the buffer then holds a line end, hands the part before
    // the first one to the callback (when there is one) and empties the buffer.
    void OnTextReceived(const std::string& text);
    // Replaces the callback that receives each complete line.
    void RegisterCallback(Callback callback);
    // Drops the callback and the buffered text; later lines are dropped too.
    void UnregisterCallback();

private:
    // Appends one byte of text that is not a line end, within the limits.
    void Append(unsigned char byte);

    std::string buffer_;
    std::size_t characters_ = 0;
    bool keepContinuation_ = false;
    Callback callback_;
};

}  // namespace korvan
