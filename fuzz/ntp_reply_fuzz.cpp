// Time server replies: any datagram is either refused or accepted only when it
// answers the request it was checked against.
#include <cstddef>
#include <cstdint>

#include "korvan-logic/device/time/NTPClient.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 8) {
        return 0;
    }
    const korvan::NTPTimeStamp transmit = korvan::NTPTimeStamp::Read(data);
    const auto problem = korvan::NTPClient::CheckReply(data + 8, size - 8, transmit);
    if (!problem && korvan::NTPTimeStamp::Read(data + 8 + 24) != transmit) {
        __builtin_trap();
    }
    return 0;
}
