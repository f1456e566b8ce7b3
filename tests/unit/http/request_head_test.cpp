// The request head parser on its own: which heads are served, which are
// refused with which status, and how a body is framed.
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <variant>

namespace {

using namespace std::string_literals;
using cg::http::BodyFraming;
using cg::http::ChunkedBodySkipper;
using cg::http::HeadScanner;
using cg::http::parseRequestHead;
using cg::http::RequestHead;

// Checks which request heads parseRequestHead serves or refuses with a status, and how HeadScanner
// and ChunkedBodySkipper find the end of a head and of a chunked body. The parser takes a whole
// head in one call, and two small helpers reduce its result to a status or to the parsed head. The
// scanner and the skipper keep state between calls and are fed differently: the scanner gets the
// head from its start each time, the skipper only the bytes it has not yet used. This limit of
// 1048576 bytes is shared by the parser and most skipper tests, and the rows just past it depend
// on its value.
constexpr std::uint64_t kMaxBody = 1 << 20;

// The status a head gets: 0 when it is served.
int statusOf(const std::string& head) {
    const auto parsed = parseRequestHead(head, kMaxBody);
    return parsed ? 0 : parsed.failure().status;
}

// For heads expected to be served. A refusal is reported with the head's text, and the parsed head
// is moved out to the caller.
RequestHead served(const std::string& head) {
    auto parsed = parseRequestHead(head, kMaxBody);
    EXPECT_TRUE(parsed.ok()) << head;
    return std::move(parsed).value();
}

struct HeadCase {
    const char* what;
    std::string head;
    int status;  // 0: served
};

class HeadStatus : public testing::TestWithParam<HeadCase> {};

TEST_P(HeadStatus, IsAnsweredAsExpected) { EXPECT_EQ(statusOf(GetParam().head), GetParam().status) << GetParam().what; }

// Numbers at the edges: 1048577 is one past the body limit and gives 413, while
// 99999999999999999999 does not fit in 64 bits and is a malformed length, 400. Equal lengths count
// as one even when split over a list and a second field, "5, 5" and "5"; differing ones are
// refused because the body's end would be ambiguous. A coding other than a single final chunked
// gives 501, but a coding next to a length, or in HTTP/1.0, gives 400. The row with a NUL needs
// its s suffix, or the head would end at that byte.
INSTANTIATE_TEST_SUITE_P(
    Heads, HeadStatus,
    testing::Values(
        HeadCase{"plain GET", "GET /ready HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        HeadCase{"leading blank line", "\r\nGET /ready HTTP/1.1\r\nHost: x\r\n\r\n", 0},
        HeadCase{"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0},
        HeadCase{"later minor version", "GET / HTTP/1.7\r\nHost: x\r\n\r\n", 0},
        HeadCase{"HTTP/2 request line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
        HeadCase{"missing Host in 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
        HeadCase{"two Host fields", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        HeadCase{"two Host fields in 1.0", "GET / HTTP/1.0\r\nHost: a\r\nHOST: a\r\n\r\n", 400},
        HeadCase{"no version", "GET /\r\n\r\n", 400},
        HeadCase{"lowercase version", "GET / http/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"blank in target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"control byte in target", std::string("GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n"), 400},
        HeadCase{"two blanks after method", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        HeadCase{"blank before colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
        HeadCase{"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
        HeadCase{"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nnonsense\r\n\r\n", 400},
        HeadCase{"NUL in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
        HeadCase{"bare CR in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
        HeadCase{"bytes of other encodings in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: \xc3\xa9\xff\r\n\r\n", 0},
        // Connection and Upgrade are text for the handlers, never a parse failure.
        HeadCase{"Connection without comma", "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive upgrade\r\n\r\n", 0},
        HeadCase{"Upgrade with odd text", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: web socket/13 ;;\r\n\r\n", 0},
        HeadCase{"Connection empty", "GET / HTTP/1.1\r\nHost: x\r\nConnection:\r\n\r\n", 0},
        // Framing of a body.
        HeadCase{"Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", 0},
        HeadCase{"repeated equal lengths",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\n", 0},
        HeadCase{"differing lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
                 400},
        HeadCase{"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", 400},
        HeadCase{"length beyond 64 bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
                 400},
        HeadCase{"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: \r\n\r\n", 400},
        HeadCase{"length past the body limit", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n", 413},
        HeadCase{"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n", 0},
        HeadCase{"unknown coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
        HeadCase{"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n", 501},
        HeadCase{"gzip then chunked",
                 "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        HeadCase{"chunked twice", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 501},
        HeadCase{"coding and length together",
                 "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        HeadCase{"coding in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
        HeadCase{"empty coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ,\r\n\r\n", 400}),
    [](const testing::TestParamInfo<HeadCase>& param) {
        std::string name;
        // The cast matters because isalnum is undefined for a negative char. "two Host fields in
        // 1.0" becomes two_Host_fields_in_1_0, and the results must stay distinct within the
        // suite.
        for (const char c : std::string(param.param.what))
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

// A header line is kept up to 64 KiB; one that long or longer is refused like
// a head over its limit, before any part of it reaches a field store.
TEST(RequestHead, HeaderLinesUpTo64KiBAreKept) {
    // The pair 65535 and 65536 pins the limit to the byte. The size counts name, colon, blank and
    // value, but not the CRLF.
    const std::pair<std::size_t, int> cases[] = {{65000, 0}, {65535, 0}, {65536, 431}, {200000, 431}};
    for (const auto& [lineSize, status] : cases) {
        // "X-Long: " takes 8 bytes, so the value fills the rest: 65527 for a line of 65535.
        const std::string line = "X-Long: " + std::string(lineSize - 8, 'a');
        EXPECT_EQ(statusOf("GET / HTTP/1.1\r\nHost: x\r\n" + line + "\r\n\r\n"), status) << lineSize;
        // The same sizes with the length in the name: ": a" adds the 3 bytes taken off here. A
        // limit on values alone would let these lines through.
        const std::string name(lineSize - 3, 'N');
        EXPECT_EQ(statusOf("GET / HTTP/1.1\r\nHost: x\r\n" + name + ": a\r\n\r\n"), status) << lineSize;
    }
    // Being served is not enough: the longest permitted value, 65535 - 8 = 65527 bytes, must also
    // come back uncut.
    EXPECT_EQ(
        served("GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(65527, 'a') + "\r\n\r\n").request["X-Long"].size(),
        65527u);
}

TEST(RequestHead, KeepsFieldsAsSentAndFramesTheBody) {
    const auto head = served(
        "GET /x?y=1 HTTP/1.1\r\nHost: example\r\nConnection: keep-alive upgrade\r\nUpgrade:  websocket \r\n"
        "Content-Length: 12\r\n\r\n");
    EXPECT_EQ(head.request.method_string(), "GET");
    EXPECT_EQ(head.request.target(), "/x?y=1");
    // The version is major times ten plus minor, so HTTP/1.1 is 11.
    EXPECT_EQ(head.request.version(), 11u);
    // Without a comma this is one list element and is kept as sent; it is neither split nor
    // rejected.
    EXPECT_EQ(head.request["Connection"], "keep-alive upgrade");
    EXPECT_EQ(head.request["Upgrade"], "websocket");  // surrounding blanks are not part of the value
    EXPECT_EQ(head.framing, BodyFraming::Length);
    EXPECT_EQ(head.contentLength, 12u);
    // True because of HTTP/1.1, where a connection persists unless a close element says otherwise.
    EXPECT_TRUE(head.keepAlive);
}

TEST(RequestHead, KeepAliveFollowsVersionAndConnection) {
    // HTTP/1.1 defaults to true and HTTP/1.0 to false, and a Connection element can turn either
    // round. Elements are separated by commas and compared without regard to case, so "Close" and
    // "upgrade, close" both end the connection.
    const std::pair<std::string, bool> cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: Close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade, close\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive close\r\n\r\n", true},  // one odd element, not "close"
        {"GET / HTTP/1.0\r\n\r\n", false},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
    };
    for (const auto& [text, keepAlive] : cases) EXPECT_EQ(served(text).keepAlive, keepAlive) << text;
}

TEST(HeadScanner, FindsTheEndOfAHeadArrivingByteByByte) {
    const std::string request = "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\nGET /next";
    HeadScanner scanner;
    std::size_t fed = 0;
    HeadScanner::State state = HeadScanner::State::Incomplete;
    // Each call passes the head from its first byte, one byte longer than before, not just the new
    // byte. The bound on fed ends the loop if the scanner never finishes.
    while (state == HeadScanner::State::Incomplete && fed < request.size())
        state = scanner.feed(std::string_view(request).substr(0, ++fed));
    ASSERT_EQ(state, HeadScanner::State::Complete);
    // The leading blank line belongs to the size: 2 + 16 + 9 + 2 = 29 bytes, which is where the
    // next request begins.
    EXPECT_EQ(scanner.headSize(), request.find("GET /next"));
    EXPECT_EQ(fed, scanner.headSize());  // complete as soon as the blank line is there
}

TEST(HeadScanner, RefusesBareLineFeeds) {
    // A bare LF is refused wherever it stands: throughout the head, before the request line, or
    // after a later field when the earlier lines ended properly.
    for (const std::string text :
         {"GET / HTTP/1.1\nHost: x\n\n", "\nGET / HTTP/1.1\r\n\r\n", "GET / HTTP/1.1\r\nA: b\n"}) {
        HeadScanner scanner;
        EXPECT_EQ(scanner.feed(text), HeadScanner::State::Malformed) << text;
    }
    // A CR at the end of the bytes may still be followed by its LF, so it must wait rather than be
    // refused.
    HeadScanner waiting;
    EXPECT_EQ(waiting.feed("GET / HTTP/1.1\r\nHost: x\r"), HeadScanner::State::Incomplete);
}

struct ChunkedCase {
    std::string body;
    ChunkedBodySkipper::State state;
    // Counts through the final blank line, so bytes of a following request stay with the caller.
    std::size_t used;  // when Done
};

TEST(ChunkedBodySkipper, SkipsWholeBodiesAndRefusesBrokenOnes) {
    using State = ChunkedBodySkipper::State;
    // In the first row 3 + 7 + 3 + 2 = 15, leaving NEXT unused. Sizes are hexadecimal: A is ten
    // bytes, and 100001 is 1048577, one past the limit, refused before any data arrives. The row
    // of 24 F digits exceeds 64 bits and must be TooLarge, not wrap round to a small size. The
    // 5000 digits have no line end, so a size line cannot grow without bound.
    const ChunkedCase cases[] = {
        {"5\r\nhello\r\n0\r\n\r\nNEXT", State::Done, 15},
        {"5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n", State::Done, 48},
        {"5\r\nhello\r\n0\r\n", State::NeedMore, 0},
        {"5\r\nhel", State::NeedMore, 0},
        {"5\r\nhelloXX0\r\n\r\n", State::Malformed, 0},
        {"zz\r\n", State::Malformed, 0},
        {"5 junk\r\nhello\r\n0\r\n\r\n", State::Malformed, 0},
        {"5\nhello\r\n0\r\n\r\n", State::Malformed, 0},
        {"100001\r\n", State::TooLarge, 0},
        {"FFFFFFFFFFFFFFFFFFFFFFFF\r\n", State::TooLarge, 0},
        {std::string(5000, '1'), State::Malformed, 0},
    };
    for (const auto& c : cases) {
        // A new skipper for each row, because it remembers its position and the body bytes counted
        // so far.
        ChunkedBodySkipper skipper(kMaxBody);
        const auto step = skipper.feed(c.body);
        EXPECT_EQ(step.state, c.state) << c.body.substr(0, 40);
        if (c.state == State::Done) {
            EXPECT_EQ(step.used, c.used) << c.body;
        }
    }
}

TEST(ChunkedBodySkipper, ResumesWhereItStoppedAndCountsTheWholeBody) {
    // Fed a byte at a time, consuming what it reports used, as the connection loop does.
    const std::string body = "3\r\nabc\r\n4\r\ndefg\r\n0\r\nX: y\r\n\r\n";
    ChunkedBodySkipper skipper(kMaxBody);
    std::string pending;
    ChunkedBodySkipper::State state = ChunkedBodySkipper::State::NeedMore;
    for (const char c : body) {
        // Checked before each byte, so Done may come only with the last one; an earlier Done or an
        // error stops the test here.
        ASSERT_EQ(state, ChunkedBodySkipper::State::NeedMore);
        pending.push_back(c);
        const auto step = skipper.feed(pending);
        // Only what was used is dropped. Bytes the skipper could not yet use, such as half a size
        // line, stay and are offered again with the next byte.
        pending.erase(0, step.used);
        state = step.state;
    }
    EXPECT_EQ(state, ChunkedBodySkipper::State::Done);
    EXPECT_TRUE(pending.empty());

    // Chunks that each fit but together pass the limit.
    ChunkedBodySkipper limited(8);
    // The total is checked at the second size line: 5 + 5 = 10 passes 8 although neither chunk
    // does, and none of the second chunk's data is needed.
    EXPECT_EQ(limited.feed("5\r\nhello\r\n5\r\n").state, ChunkedBodySkipper::State::TooLarge);
}

}  // namespace
