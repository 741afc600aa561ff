// The Host rule and the IP literal parser under it, case by case.
#include <gtest/gtest.h>

#include <string>

#include "tools/live_view/listen_address.h"

namespace {

// One row: the text, the byte size ParseIpLiteral should give, and whether IsLoopbackHost should
// accept it. "localhost" is loopback without being a literal.
struct LiteralCase {
    const char* text;
    int size;  // 0: not an IP literal
    const char* loopback;  // "y" or "n"
};

TEST(HostRule, IpLiteralsAreParsedNotMatched) {
    const LiteralCase cases[] = {
        {"127.0.0.1", 4, "y"},
        {"127.255.0.9", 4, "y"},
        {"128.0.0.1", 4, "n"},
        {"127.0.0.256", 0, "n"},
        {"127.0.0", 0, "n"},
        {"127.0.0.1.", 0, "n"},
        {"127.00.0.1", 0, "n"},  // a leading zero reads as octal elsewhere
        {"127.0.0.1.evil.example", 0, "n"},
        {"::1", 16, "y"},
        {"0:0:0:0:0:0:0:1", 16, "y"},
        {"0000:0::0:0001", 16, "y"},
        {"::ffff:127.0.0.1", 16, "y"},
        {"::ffff:7f00:1", 16, "y"},
        {"::ffff:10.0.0.1", 16, "n"},
        {"::", 16, "n"},
        {"0:0:0:0:0:0:0:2", 16, "n"},
        {"1::", 16, "n"},
        {"2001:db8::7", 16, "n"},
        {"1:2:3:4:5:6:7:8", 16, "n"},
        {"1:2:3:4:5:6:7:8:9", 0, "n"},
        {"1:2:3:4:5:6:7", 0, "n"},
        {"1::2::3", 0, "n"},
        {":1", 0, "n"},
        {"1:", 0, "n"},
        {"12345::1", 0, "n"},
        {"::1.2.3", 0, "n"},
        {"g::1", 0, "n"},
        {"localhost", 0, "y"},
        {"LocalHost", 0, "y"},
        {"", 0, "n"},
    };
    for (const LiteralCase& c : cases) {
        live_view::IpLiteral ip;
        // A failed parse counts as size 0, so one column checks both success and the address
        // family. ip.size is read only after success.
        EXPECT_EQ(live_view::ParseIpLiteral(c.text, &ip) ? ip.size : 0, c.size) << c.text;
        EXPECT_EQ(live_view::IsLoopbackHost(c.text), std::string(c.loopback) == "y") << c.text;
    }
    live_view::IpLiteral ip;
    ASSERT_TRUE(live_view::ParseIpLiteral("1:2::ff:10.0.0.7", &ip));
    // Groups 1 and 2 fill bytes 0 to 3, "::" fills three zero groups (bytes 4 to 9), ff fills
    // bytes 10 and 11, and the dotted IPv4 part fills bytes 12 to 15. Every group is big-endian.
    const uint8_t expected[16] = {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xff, 10, 0, 0, 7};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(ip.bytes[i], expected[i]) << "byte " << i;
}

// One row: the rule's loopback_only, the Host header as sent (port optional), and whether it
// should be answered.
struct HostCase {
    bool loopback_only;
    const char* header;
    bool answered;
};

// Across the rows, the port is ignored and allowed names match in any case. An IPv6 host counts
// only in brackets. Unlisted names are refused either way, while IP literals outside loopback pass
// only when loopback_only is false.
TEST(HostRule, WhichHostHeadersAreAnswered) {
    const HostCase cases[] = {
        {true, "", true},  // HTTP/1.0 without Host
        {true, "127.0.0.1:8080", true},
        {true, "[0:0:0:0:0:0:0:1]:8080", true},
        {true, "::1", false},  // an IPv6 host needs its brackets
        {true, "[127.0.0.1]", false},
        {true, "robot.lan", true},
        {true, "evil.example", false},
        {true, "192.0.2.7", false},
        {false, "192.0.2.7:80", true},
        {false, "[2001:db8::7]", true},
        {false, "LOCALHOST", true},
        {false, "Robot.Lan:8080", true},
        {false, "evil.example", false},
        {false, "localhost.evil.example", false},
        {false, "192.0.2.7.evil.example", false},
    };
    for (const HostCase& c : cases) {
        // A fresh rule for each row, so no row's setting carries over to the next.
        live_view::HostRule rule;
        rule.loopback_only = c.loopback_only;
        rule.allowed = {"robot.lan"};
        EXPECT_EQ(live_view::HostAllowed(rule, c.header), c.answered)
            << (c.loopback_only ? "loopback " : "other ") << c.header;
    }
}

}  // namespace
