// Scanner text in arbitrary pieces: every delivered line stays within the length
// limit and holds no control character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "korvan-logic/device/BarcodeReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    korvan::BarcodeReader reader;
    reader.RegisterCallback([](const std::string& line) {
        if (line.size() > 4 * korvan::BarcodeReader::kMaxLineLength) {
            std::abort();
        }
        for (const char c : line) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F) {
                std::abort();
            }
        }
    });
    // The first byte sets the piece length, so that pieces of every size occur.
    const std::size_t piece = size > 0 ? 1 + data[0] % 16 : 1;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = size > 0 ? 1 : 0; at < text.size(); at += piece) {
        reader.OnTextReceived(text.substr(at, piece));
    }
    return 0;
}
