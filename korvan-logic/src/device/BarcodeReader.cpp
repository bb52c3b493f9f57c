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
        // A continuation byte belongs to the character before: kept or dropped with it.
        if (keepContinuation_) {
            buffer_.push_back(static_cast<char>(byte));
        }
        return;
    }
    keepContinuation_ = false;
    if (byte < 0x20U || byte == 0x7FU || characters_ >= kMaxLineLength) {
        return;
    }
    keepContinuation_ = byte >= 0xC0U;
    buffer_.push_back(static_cast<char>(byte));
    ++characters_;
}

void BarcodeReader::OnTextReceived(const std::string& text)
{
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            Append(static_cast<unsigned char>(c));
            continue;
        }
        const std::string line = std::move(buffer_);
        buffer_.clear();
        characters_ = 0;
        keepContinuation_ = false;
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
    buffer_.clear();
    characters_ = 0;
    keepContinuation_ = false;
}

}  // namespace korvan
