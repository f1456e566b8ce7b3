// The texts the Proxmox calls build without talking to a node: query escaping,
// the authentication headers, the console address, the JSON content-type rule
// and gzip inflating.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "common/percent.hpp"
#include "pve/http_client.hpp"
#include "pve/vnc_config_steps.hpp"
#include "types/vnc_config.hpp"

namespace cg::pve {
namespace {

using json::ConvertToString;
using json::DynamicValue;
using types::VncConfig;

using ::testing::HasSubstr;

struct EscapeCase {
    std::string in, out;
};

TEST(PveQueryEscape, KeepsUnreservedAndEscapesEverythingElse) {
    // Escaping works on bytes, so the two UTF-8 bytes C3 A9 become %C3%A9. A space turns into +
    // and a literal + into %2B, which keeps the two apart. The row that starts with a NUL passes
    // its length, 4, because a string built from the bare literal would stop at the first byte and
    // be empty.
    const EscapeCase cases[] = {
        {"", ""},
        {"AZaz09-._~", "AZaz09-._~"},
        {" ", "+"},
        {"a b&c", "a+b%26c"},
        {":=+/", "%3A%3D%2B%2F"},
        {"root@pam", "root%40pam"},
        {"%", "%25"},
        {"*!'()", "%2A%21%27%28%29"},
        {"\xc3\xa9", "%C3%A9"},
        {std::string("\x00\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
        {"PVE:root@pam:65F0A1B2::ab+/c==", "PVE%3Aroot%40pam%3A65F0A1B2%3A%3Aab%2B%2Fc%3D%3D"},
    };
    for (const auto& c : cases) EXPECT_EQ(queryEscape(c.in), c.out) << "input: " << c.in;
}

TEST(PveAuthHeaders, CookieHoldsTheEscapedTicketAndTheTokenGoesUnescaped) {
    struct Case {
        std::string ticket, token, cookie;
    };
    const Case cases[] = {
        {"", "", "PVEAuthCookie=;"},
        {"PVE:root@pam:65F0A1B2::ab+/c=", "65F0A1B2:x/y+z=",
         "PVEAuthCookie=PVE%3Aroot%40pam%3A65F0A1B2%3A%3Aab%2B%2Fc%3D;"},
        {"plain", "t", "PVEAuthCookie=plain;"},
    };
    for (const auto& c : cases) {
        VncConfig config;
        config.ApiTicket = c.ticket;
        config.CSRFPreventionToken = c.token;
        // The token goes out as it is, so "x/y+z=" keeps its slash, plus and equals sign, while
        // the same characters in the ticket are percent-encoded. An empty ticket still gives a
        // cookie header, with nothing between = and ;.
        const HeaderList expected = {{"Cookie", c.cookie}, {"Csrfpreventiontoken", c.token}};
        EXPECT_EQ(authHeaders(config), expected);
    }
}

TEST(PveConsoleAddress, FillsTheTemplateAndEscapesOnlyTheTicket) {
    struct Case {
        DynamicValue vmId, nodePort;
        std::string vncPort, vncTicket, url;
    };
    const std::string path = "/api2/json/nodes/pve1/qemu/";
    // Number and text values for the id and port give the same address. A number with a fraction
    // loses it, so 100.5 appears as 100, and a default-constructed value is written as
    // "unsupported type" instead of failing. VncProxyPort is copied in unescaped, spaces included;
    // only the ticket turns "a b" into "a+b".
    const Case cases[] = {
        {DynamicValue::number(100), DynamicValue::number(8006), "5900", "PVEVNC:AB12::x+y/z==",
         "wss://pve.example:8006" + path + "100/vncwebsocket?port=5900&vncticket=PVEVNC%3AAB12%3A%3Ax%2By%2Fz%3D%3D"},
        {DynamicValue::text("100"), DynamicValue::text("8006"), "5900", "",
         "wss://pve.example:8006" + path + "100/vncwebsocket?port=5900&vncticket="},
        {DynamicValue::number(100.5), DynamicValue::number(8006), "unsupported type", "a b",
         "wss://pve.example:8006" + path + "100/vncwebsocket?port=unsupported type&vncticket=a+b"},
        {DynamicValue(), DynamicValue(), "5 9", "t",
         "wss://pve.example:unsupported type" + path + "unsupported type/vncwebsocket?port=5 9&vncticket=t"},
    };
    for (const auto& c : cases) {
        VncConfig config;
        config.NodeUrl = "pve.example";
        config.NodeName = "pve1";
        config.Virtualization = "qemu";
        config.VmID = c.vmId;
        config.NodePort = c.nodePort;
        config.VncProxyPort = c.vncPort;
        config.VncProxyTicket = c.vncTicket;
        EXPECT_EQ(config.GetVncUrl(), c.url);
    }
}

TEST(PveJsonContentType, ApplicationOrTextWithASubtypeHoldingJson) {
    struct Case {
        const char* contentType;
        bool json;
    };
    // Case is ignored, and both halves are matched by containment: "application/vnd.api+json" and
    // "application/jsonp" pass because the part after the slash holds json. A bare "json" fails
    // for want of a type, and "multipart/json" fails because its type is neither application nor
    // text.
    const Case cases[] = {
        {"application/json", true},
        {"application/json;charset=UTF-8", true},
        {"application/json; charset=utf-8", true},
        {"APPLICATION/JSON", true},
        {"Text/Json", true},
        {"application/vnd.api+json", true},
        {"application/problem+json; charset=utf-8", true},
        {"application/jsonp", true},
        {"xapplication/json", true},  // "contains", not "starts with"
        {"", false},
        {"text/html", false},
        {"text/html; charset=utf-8", false},
        {"application/xml", false},
        {"text/plain; format=json", false},  // the subtype ends at ";"
        {"multipart/json", false},
        {"json", false},
        {"application/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isJsonContentType(c.contentType), c.json) << c.contentType;
}

std::string gzipOf(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    // This call must come before deflateBound, which reads the stream's settings to give an upper
    // limit; a buffer of that size lets a single deflate call with Z_FINISH write the whole
    // stream.
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // The bound is usually larger than the result, so the spare zero bytes are cut off; left in
    // place, they would follow the gzip stream as trailing garbage.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(PveGzip, InflatesWholeStreamsAndRefusesBrokenOnes) {
    const std::string json = R"({"data":{"ticket":"t"}})";
    const std::string packed = gzipOf(json);

    auto whole = inflateGzip(packed, 1 << 20);
    ASSERT_TRUE(whole.ok()) << whole.error();
    EXPECT_EQ(whole.value(), json);

    // The gzip format allows several members in a row, and their contents must come out joined in
    // order, not just the first one.
    auto twoMembers = inflateGzip(packed + gzipOf("more"), 1 << 20);
    ASSERT_TRUE(twoMembers.ok()) << twoMembers.error();
    EXPECT_EQ(twoMembers.value(), json + "more");

    struct Broken {
        std::string name, data, error;
    };
    std::string corrupt = packed;
    // The gzip header written here is 10 bytes long, so flipping bits in bytes 10 to 15 leaves it
    // intact and damages the start of the compressed data.
    for (std::size_t i = 10; i < 16; ++i) corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
    // Dropping 4 bytes removes half of the 8-byte trailer, so the data is complete but its end is
    // not confirmed. Keeping 15 bytes leaves the header and 5 bytes of data. Both must be reported
    // as an unexpected end, not as a short but valid result.
    const Broken broken[] = {
        {"truncated", packed.substr(0, packed.size() - 4), "unexpected end"},
        {"cut inside the data", packed.substr(0, 15), "unexpected end"},
        {"corrupt", corrupt, "gzip: "},
        {"not gzip", "{\"data\":null}", "gzip: "},
        {"garbage after the stream", packed + "garbage", "gzip: "},
    };
    for (const auto& b : broken) {
        auto r = inflateGzip(b.data, 1 << 20);
        ASSERT_FALSE(r.ok()) << b.name;
        EXPECT_THAT(r.error(), HasSubstr(b.error)) << b.name;
    }
}

TEST(PveGzip, StopsAtTheSizeCap) {
    const std::string big(2 << 20, ' ');
    const std::string packed = gzipOf(big);  // a few KiB that inflate to 2 MiB
    // The cap is inclusive: output of exactly 2097152 bytes passes, and a cap one byte lower
    // refuses the same stream.
    EXPECT_TRUE(inflateGzip(packed, big.size()).ok());
    auto capped = inflateGzip(packed, big.size() - 1);
    ASSERT_FALSE(capped.ok());
    EXPECT_THAT(capped.error(), HasSubstr("larger than"));
}

}  // namespace
}  // namespace cg::pve
