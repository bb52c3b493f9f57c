#pragma once

#include <functional>
#include <string>

namespace korvan {

// Cuts the text of a barcode scanner, which arrives in pieces like typed keys,
// into lines. A line ends at a line feed or a carriage return; what follows the
// end in the same piece of text is dropped.
//
// Scanned text ends up in audit entries, records and exports, so only valid
// UTF-8 is kept: control characters (C0, DEL and C1), malformed, overlong and
// surrogate sequences are dropped on arrival, and a line keeps at most
// kMaxLineLength characters (a sequence counts as one and is never cut), so at
// most kMaxLineBytes bytes: the rest of an overlong line is dropped, and the
// buffer never grows beyond that either.
class BarcodeReader {
public:
    using Callback = std::function<void(const std::string&)>;

    static constexpr std::size_t kMaxLineLength = 256;
    static constexpr std::size_t kMaxLineBytes = 4 * kMaxLineLength;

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
    // Adds the finished sequence to the line when it is a character to keep.
    void Complete();
    void Reset();

    std::string buffer_;
    std::size_t characters_ = 0;
    // The UTF-8 sequence being read: its bytes, how many are still missing and
    // the range its second byte must lie in.
    std::string sequence_;
    int missing_ = 0;
    unsigned char secondLow_ = 0x80;
    unsigned char secondHigh_ = 0xBF;
    Callback callback_;
};

}  // namespace korvan
