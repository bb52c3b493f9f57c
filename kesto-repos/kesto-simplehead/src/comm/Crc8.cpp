/*
 * Runs a byte sequence through a CRC register with a 256-entry table built at compile time, so a
 * check costs one lookup per byte.
 */
#include "kesto-simplehead/comm/Crc8.h"

#include <array>

namespace kesto::comm {
namespace {

constexpr std::uint8_t kPolynomial = 0x31;

constexpr std::array<std::uint8_t, 256> MakeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        std::uint8_t reg = static_cast<std::uint8_t>(i);
        for (int bit = 0; bit < 8; ++bit) {
            reg = (reg & 0x80) != 0 ? static_cast<std::uint8_t>((reg << 1) ^ kPolynomial)
                                    : static_cast<std::uint8_t>(reg << 1);
        }
        table[i] = reg;
    }
    return table;
}

constexpr auto kTable = MakeTable();

}  // namespace

std::uint8_t CalculateCrc8(std::string_view bytes, std::uint8_t initial)
{
    std::uint8_t reg = initial;
    for (const char byte : bytes) {
        // One lookup stands for eight shift steps; from register 0, byte 0x01 gives 0x31.
        reg = kTable[reg ^ static_cast<std::uint8_t>(byte)];
    }
    return reg;
}

bool IsCrc8Valid(std::string_view bytesWithCheck)
{
    // A check byte equal to the register cancels it to table entry 0, which is 0.
    return !bytesWithCheck.empty() && CalculateCrc8(bytesWithCheck) == 0;
}

}  // namespace kesto::comm
