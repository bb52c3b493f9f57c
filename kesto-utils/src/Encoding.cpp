/*
 * Converts bytes to Base64 or hexadecimal text and back. Both Base64 encoders end in EncodeBytes,
 * and both decoders read one table built at compile time, but they differ in strictness:
 * DecodeBase64 takes foreign bytes as numbers and gives an empty result for a bad length, while
 * DecodeBase64Checked answers nullopt to text that is not canonical. The hexadecimal decoder is
 * lenient as well and reports no failure.
 */
#include "kesto-utils/Encoding.h"

#include <array>
#include <cstdint>
#include <cstdlib>

namespace kesto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// One above the largest six-bit value, so it cannot be mistaken for a letter of the alphabet.
constexpr std::uint8_t kInvalid = 64;

// Alphabet letters map to 0-63, "=" to 0, every other byte to 64.
constexpr std::array<std::uint8_t, 256> MakeDecodeTable()
{
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) {
        entry = kInvalid;
    }
    for (std::uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = i;
    }
    // Padding adds nothing to the sum in DecodeBase64. DecodeBase64Checked cannot tell it from "A"
    // by the table and so tests for "=" before the lookup.
    table[static_cast<unsigned char>('=')] = 0;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = MakeDecodeTable();

std::string EncodeBytes(const std::uint8_t* data, std::size_t size)
{
    std::string out;
    // Each started group of three bytes takes four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += kAlphabet[(v >> 6) & 0x3F];
        out += kAlphabet[v & 0x3F];
    }
    const std::size_t rest = size - i;
    // One byte left over gives two letters and "==", two give three letters and "=". For "f"
    // (0x66) the six-bit groups are 25 and 32, hence "Zg==".
    if (rest > 0) {
        std::uint32_t v = std::uint32_t{data[i]} << 16;
        if (rest == 2) {
            v |= std::uint32_t{data[i + 1]} << 8;
        }
        out += kAlphabet[(v >> 18) & 0x3F];
        out += kAlphabet[(v >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

// Without the cast, bytes from 0x80 up would be negative indices where char is signed.
std::uint8_t Lookup(char c)
{
    return kDecodeTable[static_cast<unsigned char>(c)];
}

}  // namespace

std::string EncodeBase64(const Binary& data)
{
    return EncodeBytes(data.data(), data.size());
}

std::string EncodeBase64(const std::string& text)
{
    return EncodeBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// An empty result can mean empty text, a bad length or nothing but padding; the caller cannot tell
// which.
Binary DecodeBase64(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0) {
        return {};
    }
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == '=') {
        --length;
    }
    // "QUI=" leaves a length of 3, so 3 * 0 + 2 = 2 bytes. A remainder of 1, as in "Z===", adds no
    // byte.
    std::size_t outputSize = 3 * (length / 4);
    if (length % 4 == 2) {
        outputSize += 1;
    } else if (length % 4 == 3) {
        outputSize += 2;
    }

    Binary out;
    out.reserve(outputSize);
    // Reading up to i + 3 stays inside the text even when length is shorter, because the full size
    // is a multiple of 4.
    for (std::size_t i = 0; i < length && out.size() < outputSize; i += 4) {
        // Values of 64 for foreign bytes deliberately carry into the neighbouring group.
        const std::uint32_t v = (std::uint32_t{Lookup(text[i])} << 18) + (std::uint32_t{Lookup(text[i + 1])} << 12) +
                                (std::uint32_t{Lookup(text[i + 2])} << 6) + std::uint32_t{Lookup(text[i + 3])};
        // For "!!!!" v is 0x1041040, which gives 0x04, 0x10 and 0x40; the mask drops the bit above
        // the 24 used.
        for (int shift : {16, 8, 0}) {
            if (out.size() >= outputSize) {
                break;
            }
            out.push_back(static_cast<std::uint8_t>((v >> shift) & 0xFF));
        }
    }
    return out;
}

std::optional<Binary> DecodeBase64Checked(const std::string& text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    while (padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    if (padding > 2) {
        return std::nullopt;
    }
    const std::size_t length = text.size() - padding;

    Binary out;
    out.reserve(length / 4 * 3 + 2);
    // Old bits run out at the top of the unsigned value, which does no harm: just the lowest
    // bitCount bits are still unread.
    std::uint32_t bits = 0;
    int bitCount = 0;
    for (std::size_t i = 0; i < length; ++i) {
        // "=" only at the very end; any other foreign byte is refused.
        if (text[i] == '=') {
            return std::nullopt;
        }
        const std::uint8_t value = Lookup(text[i]);
        if (value == kInvalid) {
            return std::nullopt;
        }
        bits = (bits << 6) | value;
        bitCount += 6;
        // "Zh==" holds the values 25 and 33, together 0x661. The byte 0x66 is written and the four
        // bits 0001 remain, so the check after the loop refuses the text.
        if (bitCount >= 8) {
            bitCount -= 8;
            out.push_back(static_cast<std::uint8_t>((bits >> bitCount) & 0xFF));
        }
    }
    // Leftover bits must be zero: only a canonical encoding is accepted.
    if ((bits & ((1U << bitCount) - 1U)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::string BinaryToHexString(const Binary& data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 0x0F];
    }
    return out;
}

// A single last character makes a byte of its own: "abc" gives 0xAB, 0x0C. strtol reads each piece
// as far as it is valid, so "1g" gives 1 and "zz" gives 0.
Binary HexStringToBinary(const std::string& text)
{
    Binary out;
    out.reserve((text.size() + 1) / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const std::string piece = text.substr(i, 2);
        const long value = std::strtol(piece.c_str(), nullptr, 16);
        out.push_back(static_cast<std::uint8_t>(static_cast<unsigned long>(value) & 0xFF));
    }
    return out;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace kesto
