// A stored sampling record read back from any text: reading never throws, and
// every text form of whatever was read can be made.
#include <cstddef>
#include <cstdint>
#include <string>

#include "korvan-logic/sampling/SamplingSummary.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 64 * 1024) {
        return 0;
    }
    const korvan::SamplingSummary summary(std::string(reinterpret_cast<const char*>(data), size));
    (void)summary.ToString();
    (void)summary.ToJsonString();
    (void)summary.ToWebJson();
    (void)korvan::GetExportStatusText(summary);
    return 0;
}
