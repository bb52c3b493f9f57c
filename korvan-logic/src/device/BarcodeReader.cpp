#include "korvan-logic/device/BarcodeReader.h"

#include <utility>

#include "kesto-utils/Log.h"

namespace korvan {

BarcodeReader::BarcodeReader()
{
    LOG(TRACE) << "Construct...";
}

BarcodeReader::~BarcodeReader() = default;

void BarcodeReader::Append(unsigned char byte)
{
    if ((byte & 0xC0U) == 0x80U) {
        // A continuation byte: part of the sequence being read, or stray.
        const bool second = sequence_.size() == 1;
        if (missing_ == 0 || (second && (byte < secondLow_ || byte > secondHigh_))) {
            sequence_.clear();
            missing_ = 0;
            return;
        }
        sequence_.push_back(static_cast<char>(byte));
        if (--missing_ == 0) {
            Complete();
        }
        return;
    }
    // A new character: an unfinished sequence before it is dropped.
    sequence_.clear();
    missing_ = 0;
    secondLow_ = 0x80;
    secondHigh_ = 0xBF;
    if (byte < 0x80U) {
        sequence_.push_back(static_cast<char>(byte));
        Complete();
        return;
    }
    // Lead bytes of two to four bytes; the second byte's range excludes
    // overlong forms, surrogates and code points beyond U+10FFFF.
    if (byte >= 0xC2U && byte <= 0xDFU) {
        missing_ = 1;
    } else if (byte >= 0xE0U && byte <= 0xEFU) {
        missing_ = 2;
        secondLow_ = byte == 0xE0U ? 0xA0 : 0x80;
        secondHigh_ = byte == 0xEDU ? 0x9F : 0xBF;
    } else if (byte >= 0xF0U && byte <= 0xF4U) {
        missing_ = 3;
        secondLow_ = byte == 0xF0U ? 0x90 : 0x80;
        secondHigh_ = byte == 0xF4U ? 0x8F : 0xBF;
    } else {
        return;  // 0x80-0xC1 as a lead and 0xF5-0xFF never start a character
    }
    sequence_.push_back(static_cast<char>(byte));
}

void BarcodeReader::Complete()
{
    const auto first = static_cast<unsigned char>(sequence_[0]);
    // C0 controls and DEL, and the C1 controls U+0080-U+009F (0xC2 0x80-0x9F).
    const bool control = first < 0x20U || first == 0x7FU ||
                         (first == 0xC2U && static_cast<unsigned char>(sequence_[1]) < 0xA0U);
    if (!control && characters_ < kMaxLineLength && buffer_.size() + sequence_.size() <= kMaxLineBytes) {
        buffer_ += sequence_;
        ++characters_;
    }
    sequence_.clear();
}

void BarcodeReader::Reset()
{
    buffer_.clear();
    characters_ = 0;
    sequence_.clear();
    missing_ = 0;
}

void BarcodeReader::OnTextReceived(const std::string& text)
{
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            Append(static_cast<unsigned char>(c));
            continue;
        }
        const std::string line = std::move(buffer_);
        Reset();
        // A copy: the callback may unregister itself (and so destroy the original).
        const Callback callback = callback_;
        if (callback) {
            callback(line);
        }
        // The rest of the piece after the first line end is dropped.
        return;
    }
}

void BarcodeReader::RegisterCallback(Callback callback)
{
    LOG(TRACE) << "Callback registered";
    callback_ = std::move(callback);
}

void BarcodeReader::UnregisterCallback()
{
    callback_ = nullptr;
    Reset();
}

}  // namespace korvan
