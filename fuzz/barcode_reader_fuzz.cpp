// Scanner text in arbitrary pieces: every delivered line stays within the byte
// limit, is valid UTF-8 and holds no control character (C0, DEL or C1).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <glib.h>

#include "korvan-logic/device/BarcodeReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    korvan::BarcodeReader reader;
    reader.RegisterCallback([](const std::string& line) {
        if (line.size() > korvan::BarcodeReader::kMaxLineBytes ||
            !g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) {
            std::abort();
        }
        for (const char* at = line.c_str(); *at != '\0'; at = g_utf8_next_char(at)) {
            const gunichar c = g_utf8_get_char(at);
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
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
