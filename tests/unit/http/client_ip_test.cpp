/*
 * Checks how a client's address is chosen from the socket's peer address and two header values,
 * and how an address is brought to one canonical spelling. Each table row holds the three inputs
 * and the expected answer, which is empty when the peer itself is not an address.
 */
#include "http/client_ip.hpp"

#include <gtest/gtest.h>

namespace {

struct ClientIpCase {
    const char* peer;
    const char* forwardedFor;
    const char* realIp;
    const char* expected;
};

class ClientIp : public testing::TestWithParam<ClientIpCase> {};

TEST_P(ClientIp, ChosenAddress) {
    const auto& c = GetParam();
    EXPECT_EQ(cg::http::clientIp(c.peer, c.forwardedFor, c.realIp), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClientIp,
    testing::Values(ClientIpCase{"127.0.0.1", "", "", "127.0.0.1"},
                    ClientIpCase{"::ffff:127.0.0.1", "", "", "127.0.0.1"},  // IPv4 client on a dual-stack socket
                    ClientIpCase{"::1", "", "", "::1"},
                    ClientIpCase{"127.0.0.1", "203.0.113.7, 10.0.0.1", "", "203.0.113.7"},
                    ClientIpCase{"127.0.0.1", " 203.0.113.7 ", "", "203.0.113.7"},
                    ClientIpCase{"127.0.0.1", "proxy, 10.0.0.1", "", "127.0.0.1"},
                    ClientIpCase{"127.0.0.1", "proxy, 10.0.0.1", "198.51.100.2", "198.51.100.2"},
                    ClientIpCase{"127.0.0.1", "10.0.0.1, proxy", "", "127.0.0.1"},
                    ClientIpCase{"127.0.0.1", "2001:db8::1, 10.0.0.1", "", "2001:db8::1"},
                    ClientIpCase{"127.0.0.1", "", "198.51.100.2", "198.51.100.2"},
                    ClientIpCase{"127.0.0.1", "203.0.113.7,", "", "127.0.0.1"},  // an empty item is not an address
                    ClientIpCase{"127.0.0.1", "010.0.0.1", "", "127.0.0.1"},     // leading zeros are refused
                    ClientIpCase{"not-an-ip", "203.0.113.7", "", ""}));

TEST(CanonicalIp, Forms) {
    EXPECT_EQ(cg::http::canonicalIp("2001:DB8:0:0::1"), "2001:db8::1");
    EXPECT_EQ(cg::http::canonicalIp("::ffff:10.1.2.3"), "10.1.2.3");
    // A zone suffix, three parts instead of four, and empty text all give no address rather than a
    // guess.
    EXPECT_FALSE(cg::http::canonicalIp("fe80::1%eth0"));
    EXPECT_FALSE(cg::http::canonicalIp("1.2.3"));
    EXPECT_FALSE(cg::http::canonicalIp(""));
}

}  // namespace
