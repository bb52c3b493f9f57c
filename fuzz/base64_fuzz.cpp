// The checked Base64 decoder: any text decodes to bytes that encode back to the
// same text, or is refused.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kesto-utils/Encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto decoded = kesto::DecodeBase64Checked(text);
    if (decoded && kesto::EncodeBase64(*decoded) != text) {
        __builtin_trap();
    }
    return 0;
}
