#pragma once

#include <cstdint>
#include <string_view>

namespace kesto::comm {

// CRC-8 with polynomial 0x31, initial value 0xFF, not reflected, no final XOR.
std::uint8_t CalculateCrc8(std::string_view bytes, std::uint8_t initial = 0xFF);
// True when the bytes followed by their check byte run the CRC to zero; never
// for an empty sequence.
bool IsCrc8Valid(std::string_view bytesWithCheck);

}  // namespace kesto::comm
