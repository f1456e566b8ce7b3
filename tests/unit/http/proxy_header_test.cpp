// The PROXY protocol header on its own: which headers name which client,
// which keep the real peer, and which end the connection.
#include "http/proxy_header.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using namespace std::string_literals;
using cg::http::kMaxProxyHeader;
using cg::http::parseProxyHeader;
using State = cg::http::ProxyHeader::State;

// Feeds parseProxyHeader complete, truncated, oversized and malformed PROXY headers and checks the
// state, length and client address it reports. The v2 builder puts the signature, two code bytes
// and a length in front of an address block, so a table row can spoil one part and leave the rest
// valid. The parameterised test runs the table; a second test cuts three valid headers at each
// length, to show that a mere beginning is not taken for a broken header. The signature needs its
// s suffix because its fifth byte is NUL, where a plain C string would end.
const std::string kV2Signature = "\r\n\r\n\0\r\nQUIT\n"s;

// A version 2 header: command, family and protocol byte, then the address block.
std::string v2(unsigned char command, unsigned char family, const std::string& block) {
    std::string out = kV2Signature;
    // The high half is the version, 2, and the low half the command: 1 gives 0x21 and 0 gives
    // 0x20. The command is not checked here, so v2(2, ...) yields 0x22, which the parser must
    // refuse.
    out += static_cast<char>(0x20 | command);
    out += static_cast<char>(family);
    // The length goes out high byte first and counts the block alone, not the 16 bytes before it:
    // the 12-byte TCP4 block gives 00 0c, and the same block with 6 bytes of TLV gives 00 12.
    out += static_cast<char>(block.size() >> 8);
    out += static_cast<char>(block.size() & 0xff);
    return out + block;
}

// 203.0.113.9:5555 -> 192.0.2.1:443
const std::string kTcp4Block = "\xcb\x00\x71\x09\xc0\x00\x02\x01\x15\xb3\x01\xbb"s;
// [2001:db8::7]:40000 -> [2001:db8::1]:443
const std::string kTcp6Block =
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x07"
    "\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01"
    "\x9c\x40\x01\xbb"s;

struct Case {
    const char* what;
    // Binary headers contain NUL bytes, so a row's literal with a NUL inside must carry the s
    // suffix or it is cut there.
    std::string bytes;
    State state;
    std::string client;    // "" when the real peer counts
    std::size_t size = 0;  // when Complete: the header's length
};

class ProxyHeaderCase : public testing::TestWithParam<Case> {};

TEST_P(ProxyHeaderCase, IsReadAsExpected) {
    const Case& c = GetParam();
    const auto parsed = parseProxyHeader(c.bytes);
    // A wrong state makes the length and client meaningless, hence ASSERT, which ends this case
    // before they are compared.
    ASSERT_EQ(parsed.state, c.state) << c.what;
    if (c.state != State::Complete) return;
    EXPECT_EQ(parsed.size, c.size) << c.what;
    const std::string client =
        parsed.source ? parsed.source->address().to_string() + " " + std::to_string(parsed.source->port()) : "";
    EXPECT_EQ(client, c.client) << c.what;
}

const std::string kTcp4Line = "PROXY TCP4 203.0.113.9 192.0.2.1 5555 443\r\n";
// Behind a header these bytes must not count towards its size; on their own they must be Invalid,
// not Incomplete.
const std::string kRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Version 2 sizes are 16 plus the block: 16 + 12 = 28 for TCP4, 16 + 36 = 52 for TCP6, and 28 + 6
// = 34 with a TLV, so the length field decides where the header ends, not the addresses. The
// oversized v2 row is cut to 16 bytes, so it must be refused on its announced length before any of
// the block arrives. The oversized v1 row has 14 + 100 = 114 bytes and no line end, so waiting for
// one must stop.
INSTANTIATE_TEST_SUITE_P(
    Headers, ProxyHeaderCase,
    testing::Values(
        // Version 1: the client is the source; what follows the line is the client's own.
        Case{"v1 TCP4", kTcp4Line + kRequest, State::Complete, "203.0.113.9 5555", kTcp4Line.size()},
        Case{"v1 TCP6", "PROXY TCP6 2001:db8::7 2001:db8::1 40000 443\r\n", State::Complete, "2001:db8::7 40000", 46},
        Case{"v1 TCP6 longest form",
             "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 "
             "65535\r\n",
             State::Complete, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535", 104},
        Case{"v1 UNKNOWN", "PROXY UNKNOWN\r\n\x16\x03\x01", State::Complete, "", 15},
        Case{"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n", State::Complete, "", 27},
        // Version 2: PROXY names the client, LOCAL (a health check) keeps the peer.
        Case{"v2 PROXY TCP4", v2(1, 0x11, kTcp4Block) + kRequest, State::Complete, "203.0.113.9 5555", 28},
        Case{"v2 PROXY TCP6", v2(1, 0x21, kTcp6Block), State::Complete, "2001:db8::7 40000", 52},
        Case{"v2 PROXY TCP4 with TLVs", v2(1, 0x11, kTcp4Block + "\x04\x00\x03\0\0\0"s), State::Complete,
             "203.0.113.9 5555", 34},
        Case{"v2 LOCAL", v2(0, 0x00, ""), State::Complete, "", 16},
        Case{"v2 LOCAL with addresses", v2(0, 0x11, kTcp4Block), State::Complete, "", 28},
        Case{"v2 PROXY UNSPEC", v2(1, 0x00, ""), State::Complete, "", 16},
        Case{"v2 PROXY UDP4 keeps the peer", v2(1, 0x12, kTcp4Block), State::Complete, "", 28},
        // Truncated: more is needed, and everything so far is the header's.
        Case{"empty", "", State::Incomplete, ""},
        Case{"v1 without its line end", kTcp4Line.substr(0, kTcp4Line.size() - 1), State::Incomplete, ""},
        Case{"v2 signature only", kV2Signature.substr(0, 7), State::Incomplete, ""},
        Case{"v2 without its addresses", v2(1, 0x11, kTcp4Block).substr(0, 20), State::Incomplete, ""},
        // Oversize.
        Case{"v1 line past 107 bytes", "PROXY UNKNOWN " + std::string(100, 'a'), State::Invalid, ""},
        Case{"v2 block past the limit", v2(1, 0x11, std::string(kMaxProxyHeader, 'a')).substr(0, 16), State::Invalid,
             ""},
        // Garbage, and headers that are almost right.
        Case{"an HTTP request", kRequest, State::Invalid, ""},
        Case{"a TLS ClientHello", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"s, State::Invalid, ""},
        Case{"lowercase proxy", "proxy TCP4 203.0.113.9 192.0.2.1 5555 443\r\n", State::Invalid, ""},
        Case{"v1 bare LF", "PROXY TCP4 203.0.113.9 192.0.2.1 5555 443\n", State::Invalid, ""},
        Case{"v1 two blanks", "PROXY TCP4 203.0.113.9  192.0.2.1 5555 443\r\n", State::Invalid, ""},
        Case{"v1 trailing blank", "PROXY TCP4 203.0.113.9 192.0.2.1 5555 443 \r\n", State::Invalid, ""},
        Case{"v1 missing port", "PROXY TCP4 203.0.113.9 192.0.2.1 5555\r\n", State::Invalid, ""},
        Case{"v1 port past 65535", "PROXY TCP4 203.0.113.9 192.0.2.1 65536 443\r\n", State::Invalid, ""},
        Case{"v1 port with leading zero", "PROXY TCP4 203.0.113.9 192.0.2.1 05555 443\r\n", State::Invalid, ""},
        Case{"v1 address with leading zero", "PROXY TCP4 203.0.113.09 192.0.2.1 5555 443\r\n", State::Invalid, ""},
        Case{"v1 IPv6 address for TCP4", "PROXY TCP4 2001:db8::7 192.0.2.1 5555 443\r\n", State::Invalid, ""},
        Case{"v1 IPv4 address for TCP6", "PROXY TCP6 203.0.113.9 2001:db8::1 5555 443\r\n", State::Invalid, ""},
        Case{"v1 unknown protocol", "PROXY UDP4 203.0.113.9 192.0.2.1 5555 443\r\n", State::Invalid, ""},
        Case{"v2 version 1", v2(1, 0x11, kTcp4Block).replace(12, 1, "\x11"), State::Invalid, ""},
        Case{"v2 command 2", v2(2, 0x11, kTcp4Block), State::Invalid, ""},
        Case{"v2 unknown family", v2(1, 0x41, kTcp4Block), State::Invalid, ""},
        Case{"v2 TCP4 block too short", v2(1, 0x11, kTcp4Block.substr(0, 8)), State::Invalid, ""},
        Case{"v2 TCP6 block too short", v2(1, 0x21, kTcp4Block), State::Invalid, ""}),
    [](const testing::TestParamInfo<Case>& param) {
        std::string name;
        // Test names may hold only letters, digits and underscores, so "v1 TCP4" becomes v1_TCP4.
        // Two descriptions must not become equal this way, since names in a suite have to be
        // unique.
        for (const char c : std::string(param.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// Every beginning of a valid header is Incomplete, however the bytes arrive.
TEST(ProxyHeader, EveryBeginningOfAHeaderAsksForMore) {
    for (const std::string& header : {kTcp4Line, v2(1, 0x21, kTcp6Block), v2(0, 0x00, "")}) {
        // Starts at 0, so no bytes at all is Incomplete too, and stops one byte short: the 43-byte
        // TCP4 line is last tried with 42 bytes, ending in its CR.
        for (std::size_t n = 0; n < header.size(); ++n)
            EXPECT_EQ(parseProxyHeader(header.substr(0, n)).state, State::Incomplete) << n << " of " << header.size();
        EXPECT_EQ(parseProxyHeader(header).state, State::Complete);
    }
}

}  // namespace
