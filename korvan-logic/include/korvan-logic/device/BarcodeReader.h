#pragma once

#include <functional>
#include <string>

namespace korvan {

// Cuts the text of a barcode scanner, which arrives in pieces like typed keys,
// into lines. A line ends at a line feed or a carriage return; what follows the
// end in the same piece of text is dropped.
//
// Stand-in until the peripheral devices are built: the line assembly and the one
// callback, nothing else.
class BarcodeReader {
public:
    using Callback = std::function<void(const std::string&)>;

    BarcodeReader();

    // Appends text; when the buffer then holds a line end, hands the part before
    // the first one to the callback (when there is one) and empties the buffer.
    void OnTextReceived(const std::string& text);
    // Replaces the callback that receives each complete line.
    void RegisterCallback(Callback callback);
    // Drops the callback and the buffered text; later lines are dropped too.
    void UnregisterCallback();

private:
    std::string buffer_;
    Callback callback_;
};

}  // namespace korvan
