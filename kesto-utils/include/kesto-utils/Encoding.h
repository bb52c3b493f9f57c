#pragma once

#include <optional>
#include <string>

#include "kesto-utils/Types.h"

namespace kesto {

// Standard Base64 (RFC 4648 alphabet with "+" and "/"), "=" padding, no line breaks.
std::string EncodeBase64(const Binary& data);
// The same encoding of the bytes of a text.
std::string EncodeBase64(const std::string& text);

// Lenient decode for texts this system wrote itself: an empty text or a length
// that is not a multiple of 4 gives an empty buffer; characters outside the
// alphabet are not rejected and give meaningless bytes. Use DecodeBase64Checked
// for anything that comes from outside.
Binary DecodeBase64(const std::string& text);

// Strict decode for outside input: the length must be a multiple of 4, every
// character must be in the alphabet, "=" may only pad the last group (at most
// two), and the unused bits before the padding must be zero. Anything else
// gives no value. The empty text decodes to an empty buffer.
std::optional<Binary> DecodeBase64Checked(const std::string& text);

// Two lower-case hexadecimal digits per byte, no separators.
std::string BinaryToHexString(const Binary& data);

// Two characters at a time (a last single one alone), each piece read with
// strtol in base 16 and its low 8 bits kept. Invalid pieces are not reported.
Binary HexStringToBinary(const std::string& text);

// The value of one hexadecimal digit in either letter case; -1 for any other
// character.
int HexDigitValue(char c);

}  // namespace kesto
