#include "korvan-logic/device/BarcodeReader.h"

#include <utility>

#include "kesto-utils/Log.h"

namespace korvan {

BarcodeReader::BarcodeReader() = default;

void BarcodeReader::OnTextReceived(const std::string& text)
{
    buffer_ += text;
    const std::size_t end = buffer_.find_first_of("\r\n");
    if (end == std::string::npos) {
        return;
    }
    const std::string line = buffer_.substr(0, end);
    buffer_.clear();
    // A copy: the callback may unregister itself (and so destroy the original).
    const Callback callback = callback_;
    if (callback) {
        callback(line);
    }
}

void BarcodeReader::RegisterCallback(Callback callback)
{
    callback_ = std::move(callback);
    LOG(INFO) << "Callback registered";
}

void BarcodeReader::UnregisterCallback()
{
    callback_ = nullptr;
    buffer_.clear();
}

}  // namespace korvan
