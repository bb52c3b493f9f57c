// The kernel's wireless statistics text as the Wi-Fi icon reads it every second:
// any text gives a level or nothing, never a crash, and a level only from the
// interface's own line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kesto-linux/WifiInterface.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto level = kesto::WifiInterface::ParseSignalLevel(text, "wlan0");
    if (level && text.find("wlan0:") == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
