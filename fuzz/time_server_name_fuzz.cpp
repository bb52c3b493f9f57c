// The time-server check of the time calibration's start: whatever it admits is
// an address literal or a plain host name, never a text with a blank, a shell
// character, a port or a NUL in it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvan-logic/web/TimeServerName.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (korvan::web::IsTimeServerName(text)) {
        for (const char c : text) {
            const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                               c == '-' || c == '.' || c == ':';
            if (!plain || text.size() > 254) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
