/*
 * Pins the HTML that composeDevPage builds from a PageValues, and the host that pageHostFrom takes
 * from a Host header. Values pass through two layers, URL encoding for the query and HTML escaping
 * for the attribute, and the tests check both.
 */
#include <gtest/gtest.h>

#include "development/dev_routes.hpp"
#include "http/html.hpp"

namespace {

using namespace cg::development;

TEST(DevPage, ExactBytes) {
    // The password shows both layers: its blank becomes + and its & becomes %26, while the &
    // between parameters is written &amp;. The token sits inside the path parameter, so its own ?
    // and = appear as %3F and %3D.
    PageValues v{"novnc.example:8443", "consolegate.example", "pass word&x", "aaa.bbb.ccc", false};
    EXPECT_EQ(composeDevPage(v),
              "<iframe\n"
              "        src=\"https://novnc.example:8443/noVNC/vnc.html?host=consolegate.example&amp;port=8080"
              "&amp;password=pass+word%26x&amp;path=%3Fpayload%3Daaa.bbb.ccc&amp;encrypt=false&amp;logging=debug"
              "&amp;scale=true&amp;autoconnect=true\"\n"
              "        style=\"width: 100%; height: 100%;border: none;position: absolute;left: 0; top: 0;\">\n"
              "\t\t</iframe>\n"
              "\t\t");
}

TEST(DevPage, EncryptFollowsTlsAndEmptyTokenLeavesThePrefix) {
    PageValues v{"h", "p", "", "", true};
    const auto page = composeDevPage(v);
    EXPECT_NE(page.find("&amp;password=&amp;path=%3Fpayload%3D&amp;encrypt=true&amp;"), std::string::npos) << page;
}

// Without brackets the host ends at the first colon, or is the whole text when there is none. The
// %25 of a zone identifier is kept undecoded.
TEST(DevPage, PageHostIsTheHostWithoutItsPort) {
    struct Case {
        const char* header;
        const char* host;
    };
    const Case cases[] = {
        {"example.org:8080", "example.org"},
        {"example.org", "example.org"},
        {"127.0.0.1:8080", "127.0.0.1"},
        {"", ""},
        // an IPv6 literal keeps its brackets and the colons inside them
        {"[::1]:8080", "[::1]"},
        {"[::1]", "[::1]"},
        {"[2001:db8::7]:443", "[2001:db8::7]"},
        {"[fe80::1%25eth0]:8080", "[fe80::1%25eth0]"},
        // an unclosed bracket is no literal: the first colon ends it
        {"[::1", "["},
    };
    for (const auto& c : cases) EXPECT_EQ(pageHostFrom(c.header), c.host) << c.header;
}

TEST(DevPage, PageHostIsEscaped) {
    EXPECT_EQ(cg::http::htmlEscape("a\"b<c>&'"), "a&#34;b&lt;c&gt;&amp;&#39;");
    // This header has no colon, so pageHostFrom returns it whole and the escaping in
    // composeDevPage is what keeps the quote from ending the src attribute.
    PageValues v{"h", pageHostFrom("x\"><script>"), "", "t", false};
    const auto page = composeDevPage(v);
    EXPECT_EQ(page.find("<script>"), std::string::npos);
    EXPECT_NE(page.find("host=x&#34;&gt;&lt;script&gt;&amp;port=8080"), std::string::npos) << page;
}

}  // namespace
