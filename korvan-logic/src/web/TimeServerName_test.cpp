/*
 * Runs a table of texts through IsTimeServerName and compares each verdict with the expected one,
 * with cases on both sides of the length limits.
 */
#include "korvan-logic/web/TimeServerName.h"

#include <string>

#include <gtest/gtest.h>

namespace korvan::web {
namespace {

TEST(TimeServerNameTest, HostNamesAndAddressLiteralsOnly)
{
    const std::string label63(63, 'a');
    struct Case {
        std::string text;
        bool accepted;
    };
    // Three 63-character labels with their dots make 192, so a last label of 61 reaches 253 and
    // one of 62 goes over. The explicit length of 11 keeps the NUL and the x after it in the
    // string.
    const Case cases[] = {
        {"pool.ntp.org", true},
        {"ntp-1.example.org.", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"2001:db8::123", true},
        {label63 + ".example.org", true},
        {label63 + "a.example.org", false},
        {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b'), true},   // 253 characters
        {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), false},  // 254 characters
        {"", false},
        {".", false},
        {"ntp..example.org", false},
        {"-ntp.example.org", false},
        {"ntp-.example.org", false},
        {"ntp example.org", false},
        {"ntp.example.org:123", false},
        {"ntp_1.example.org", false},
        {"ntp.example.org;reboot", false},
        {std::string("127.0.0.1\0x", 11), false},
        {"fe80::1%eth0", false},
    };
    for (const auto& c : cases) {
        // Names the text in a failure, since the cases share one expectation.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(IsTimeServerName(c.text), c.accepted);
    }
}

}  // namespace
}  // namespace korvan::web
