/*
 * Pins down the Base64 and hexadecimal conversions, for well-formed and for malformed text. Valid
 * data goes through both decoders and must come back unchanged, with fixed vectors and libsodium
 * as references. The decoders are then tested apart, because they answer malformed text
 * differently. Changing an expected value here means that callers receive something else for the
 * same text.
 */
#include "kesto-utils/Encoding.h"

#include <random>

#include <gtest/gtest.h>
#include <sodium.h>

namespace {

using kesto::Binary;

Binary Bytes(const std::string& text)
{
    return Binary(text.begin(), text.end());
}

TEST(Base64Test, Rfc4648VectorsEncodeAndDecode)
{
    // The lengths 0 to 6 go through each kind of padding twice: "==", "=" and none.
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(kesto::EncodeBase64(plain), encoded);
        EXPECT_EQ(kesto::EncodeBase64(Bytes(plain)), encoded);
        EXPECT_EQ(kesto::DecodeBase64(encoded), Bytes(plain));
        EXPECT_EQ(kesto::DecodeBase64Checked(encoded), Bytes(plain));
    }
}

TEST(Base64Test, MatchesAnotherEncoderOnAllByteValuesAndLengths)
{
    // The fixed seed gives the same bytes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (std::size_t length = 0; length < 70; ++length) {
        Binary data(length);
        for (auto& byte : data) {
            byte = static_cast<std::uint8_t>(random());
        }
        std::string reference(sodium_base64_ENCODED_LEN(length, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(reference.data(), reference.size(), data.data(), data.size(), sodium_base64_VARIANT_ORIGINAL);
        // The length from libsodium counts the terminating zero: one byte needs 4 characters plus
        // 1. Left in place, that zero would make the comparison fail.
        reference.resize(reference.find('\0'));

        const std::string encoded = kesto::EncodeBase64(data);
        EXPECT_EQ(encoded, reference) << length;
        EXPECT_EQ(kesto::DecodeBase64(encoded), data) << length;
        EXPECT_EQ(kesto::DecodeBase64Checked(encoded), data) << length;
    }
}

TEST(Base64Test, LenientDecodeKeepsItsQuirks)
{
    EXPECT_TRUE(kesto::DecodeBase64("Zm9").empty());      // length not a multiple of 4
    EXPECT_TRUE(kesto::DecodeBase64("====").empty());
    EXPECT_TRUE(kesto::DecodeBase64("========").empty());
    // These three texts have the same length, so the padding alone decides how many bytes come
    // out.
    EXPECT_EQ(kesto::DecodeBase64("QQ==").size(), 1U);
    EXPECT_EQ(kesto::DecodeBase64("QUI=").size(), 2U);
    EXPECT_EQ(kesto::DecodeBase64("QUJD").size(), 3U);
    // Foreign bytes count as 64 and carry into the neighbouring bits.
    EXPECT_EQ(kesto::DecodeBase64("!!!!"), (Binary{0x04, 0x10, 0x40}));
}

TEST(Base64Test, CheckedDecodeRefusesMalformedText)
{
    // The text with the line break has five characters and already fails the length check. "Zm 9"
    // passes that check and is refused when the blank is looked up. In "Zm9=" the last letter has
    // the value 61, whose two lowest bits, 01, are left over.
    const char* bad[] = {
        "Zm9",       // length
        "Zm9v!A==",  // foreign character
        "Zm 9",      // blank
        "Zm9v\n",    // line break
        "Z===",      // three pad characters
        "====",      // only padding
        "Zg=A",      // padding in the middle of a group
        "Zm8=Zm8=",  // padding before the last group
        "Zh==",      // unused bits not zero
        "Zm9=",      // unused bits not zero
        "Zm9v-_==",  // URL-safe alphabet
    };
    for (const char* text : bad) {
        EXPECT_FALSE(kesto::DecodeBase64Checked(text).has_value()) << text;
    }
    // Empty text is well-formed: the result holds an empty Binary and is not nullopt.
    EXPECT_EQ(kesto::DecodeBase64Checked(""), Binary{});
}

TEST(HexTest, EncodesLowerCaseAndDecodesLikeStrtol)
{
    EXPECT_EQ(kesto::BinaryToHexString({0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(kesto::BinaryToHexString({}), "");

    // The odd digit in "abc" is the low half of its byte, 0x0C and not 0xC0.
    const std::pair<std::string, Binary> decodes[] = {
        {"00AB10", {0x00, 0xAB, 0x10}},
        {"00ab10", {0x00, 0xAB, 0x10}},
        {"abc", {0xAB, 0x0C}},
        {"", {}},
        {"zz", {0x00}},  // not hexadecimal: strtol gives 0
        {"1g", {0x01}},  // parses as far as it is valid
    };
    for (const auto& [text, bytes] : decodes) {
        EXPECT_EQ(kesto::HexStringToBinary(text), bytes) << text;
    }
}

TEST(HexTest, DigitValuesInEitherCaseAndNothingAroundThem)
{
    // The refused characters next to the ranges, such as "/" and ":" around the digits, catch a
    // bound that is off by one. '\xC3' is negative where char is signed.
    const std::pair<char, int> digits[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
                                           {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1},
                                           {' ', -1}, {'\0', -1}, {'\xC3', -1}};
    for (const auto& [c, value] : digits) {
        // Printed as a number, since some of these characters cannot be shown.
        EXPECT_EQ(kesto::HexDigitValue(c), value) << static_cast<int>(c);
    }
}

}  // namespace
