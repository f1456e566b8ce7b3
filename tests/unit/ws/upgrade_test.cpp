// The browser-side handshake through the real HTTP front: each refusal with its
// status, headers, body and error text, and the exact 101 answer.
#include <gtest/gtest.h>

#include <boost/beast/http/empty_body.hpp>

#include "support.hpp"

namespace cg::ws {
namespace {

using namespace test;

// The three tests with a valid key use this same value, and the 101 test relies on it too, because
// its expected Sec-WebSocket-Accept is computed from the key.
constexpr std::string_view kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";  // RFC 6455, section 1.3

// Each header in the argument must bring its own CRLF, since the last CRLF added here forms the
// blank line that ends the head. With an empty argument the result is still a complete request
// that carries just Host.
std::string request(std::string_view headers) {
    return "GET / HTTP/1.1\r\nHost: localhost\r\n" + std::string(headers) + "\r\n";
}
const std::string kGoodHeaders =
    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// The name becomes the suffix of the generated test name, so it must keep to letters, digits and
// underscores. The error is compared in full, not as a prefix.
struct RefusalCase {
    const char* name;
    std::string headers;
    std::string error;
};

class UpgradeRefusal : public testing::TestWithParam<RefusalCase> {};

// No case here gets as far as an open connection, so the server is given no connection handler.
// The client's view (status line, headers, body) is checked first, then the error that the upgrade
// reported on the server side.
TEST_P(UpgradeRefusal, Answers400WithTheVersionHeaderAndReasonPhrase) {
    const auto& c = GetParam();
    IoThread io;
    UpgradeServer server(io, nullptr);
    auto peer = RawSocket::connectTo(server.port());
    peer.send(request(c.headers));
    // Reading stops at the blank line, which leaves the body to be read on its own by length
    // below.
    const std::string head = peer.readUntil("\r\n\r\n");
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 400 Bad Request");
    // The CRLF on both sides pins the match to a whole header line, so a value of 130 would not
    // pass. The search is case-sensitive and expects the spelling with a small s in Websocket,
    // unlike the request headers above.
    EXPECT_NE(head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << head;
    // 12 is the 11 characters of "Bad Request" plus the newline.
    EXPECT_NE(head.find("\r\nContent-Length: 12\r\n"), std::string::npos) << head;
    EXPECT_EQ(peer.readExactly(12), "Bad Request\n");
    EXPECT_EQ(server.upgrades.take(), c.error);
}

// This is a prefix shared by the Connection and Upgrade failures, and each case appends the token
// that was not found.
const std::string kNotWebSocket = "websocket: the client is not using the websocket protocol: ";
// The text names the version that was looked for, not the one the client sent, so a missing header
// and a version of 8 give the same message.
const std::string kBadVersion = "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header";
const std::string kBadKey =
    "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in "
    "length";

// Each case passes the checks that come before the one it aims at, so the order Connection,
// Upgrade, version, key shows in the data. The key lengths follow from base64: 20 characters
// without padding hold 20 / 4 * 3 = 15 bytes, and 24 characters with one pad hold 18 - 1 = 17.
// Both are well-formed base64 and fail on length alone.
INSTANTIATE_TEST_SUITE_P(
    Checks, UpgradeRefusal,
    testing::Values(RefusalCase{"no_headers", "", kNotWebSocket + "'upgrade' token not found in 'Connection' header"},
                    RefusalCase{"connection_keep_alive", "Connection: keep-alive\r\nUpgrade: websocket\r\n",
                                kNotWebSocket + "'upgrade' token not found in 'Connection' header"},
                    // The Connection check comes first even when Upgrade is missing too.
                    RefusalCase{"upgrade_missing", "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n",
                                kNotWebSocket + "'websocket' token not found in 'Upgrade' header"},
                    RefusalCase{"upgrade_other", "Connection: Upgrade\r\nUpgrade: h2c\r\n",
                                kNotWebSocket + "'websocket' token not found in 'Upgrade' header"},
                    RefusalCase{"version_8",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n",
                                kBadVersion},
                    RefusalCase{"version_missing", "Connection: Upgrade\r\nUpgrade: websocket\r\n", kBadVersion},
                    RefusalCase{"key_missing",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n", kBadKey},
                    RefusalCase{"key_15_bytes",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: MTIzNDU2Nzg5MDEyMzQ1\r\n",
                                kBadKey},
                    RefusalCase{"key_17_bytes",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: MTIzNDU2Nzg5MDEyMzQ1Njc=\r\n",
                                kBadKey},
                    RefusalCase{"key_unpadded",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\n",
                                kBadKey},
                    RefusalCase{"key_not_base64",
                                "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZ!Bub25jZQ==\r\n",
                                kBadKey}),
    [](const auto& p) { return std::string(p.param.name); });

// The request spreads Connection over two lines, puts the token in a list with odd spacing and
// capitals, and lists 13 as the second version. It also offers subprotocols and compression, which
// must leave no trace in the answer.
TEST(Upgrade, AcceptsTokensAcrossListsLinesAndCaseAndIgnoresOriginAndSubprotocols) {
    Mailbox<std::string> messages;  // outlives the I/O thread that fills it
    IoThread io;
    // The handler posts either the payload or the error text, so the take at the end of the test
    // gets a result in both cases instead of waiting for one.
    UpgradeServer server(io, [&messages](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        auto m = co_await c->readMessage();
        messages.put(m ? std::string(m->payload.data(), m->payload.size()) : m.error());
        c->close();
    });
    auto peer = RawSocket::connectTo(server.port());
    peer.send(
        request("Connection: keep-alive\r\nConnection: foo ,  UPGRADE\r\nUpgrade: WebSocket\r\n"
                "Sec-WebSocket-Version: 8, 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Origin: https://evil.example\r\nSec-WebSocket-Protocol: binary, base64\r\n"
                "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n"));
    // Exactly these bytes, nothing more (no subprotocol, no extension).
    const std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
    EXPECT_EQ(peer.readExactly(expected.size()), expected);
    // An empty string marks a successful upgrade; the refusal tests take their error text from the
    // same mailbox.
    EXPECT_EQ(server.upgrades.take(), "");
    // The frame is sent only after the 101 has been read. Sent together with the request it would
    // be refused, as the next test shows.
    peer.send(makeFrame(0x81, "first frame", true));
    EXPECT_EQ(messages.take(), "first frame");
}

// The headers are the complete good set, so the early frame is the only thing that can make this
// upgrade fail.
TEST(Upgrade, DataBeforeTheHandshakeCompletesClosesWithoutAnAnswer) {
    IoThread io;
    UpgradeServer server(io, nullptr);
    auto peer = RawSocket::connectTo(server.port());
    // Request and frame go out in a single send, so that the frame can reach the server along with
    // the head.
    peer.send(request(kGoodHeaders) + makeFrame(0x81, "too early", true));
    EXPECT_EQ(server.upgrades.take(), "websocket: client sent data before handshake is complete");
    // Nothing has been read from the peer before this, so reaching the end here means that not
    // even an error status was sent.
    EXPECT_TRUE(peer.atEnd());
}

// Checks 3 and 6 cannot be reached through the router (it routes GET only, and
// nothing is written before the handler), so they run on a context built here.
// GCC 12 wrongly reports Asio's coroutine frame allocator here (GCC PR 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Connects to the test's listener and runs upgrade on the server side of a hand-made request, so
// no HTTP parser or router is involved. The listener's accepted socket plays the browser. The
// shared_ptr is taken by value to keep the request alive while the coroutine is suspended. Returns
// the error text, or an empty string on success.
asio::awaitable<std::string> upgradeDirect(unsigned short port, std::shared_ptr<http::BeastRequest> request,
                                           bool answerFirst) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    net::Stream stream(std::move(socket));
    boost::beast::flat_buffer buffer;
    http::Context ctx(stream, buffer, *request, "/", {}, {});
    // Writing a full response first puts the context in the state where the connection can no
    // longer be taken over.
    if (answerFirst) co_await ctx.text(200, "already answered");
    auto result = co_await upgrade(ctx);
    stream.close();
    co_return result ? std::string() : result.error();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The handshake headers are all valid, so the POST method alone decides the outcome.
TEST(Upgrade, OtherMethodsGet405) {
    IoThread io;
    RawListener listener;
    // Beast writes HTTP versions as major * 10 + minor, so 11 is HTTP/1.1.
    auto req = std::make_shared<http::BeastRequest>(boost::beast::http::verb::post, "/", 11);
    req->set("Host", "localhost");
    req->set("Upgrade", "websocket");
    req->set("Connection", "Upgrade");
    req->set("Sec-WebSocket-Version", "13");
    req->set("Sec-WebSocket-Key", std::string(kSampleKey));
    std::string error;
    // The coroutine runs on its own thread because this one has to accept its connection. The
    // error string is written there and may be read only after the join.
    std::thread service([&] { error = io.run(upgradeDirect(listener.port(), req, false)); });
    auto peer = listener.accept();
    const std::string head = peer.readUntil("\r\n\r\n");
    service.join();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
    EXPECT_NE(head.find("\r\nSec-Websocket-Version: 13\r\n"), std::string::npos) << head;
    // 19 is the 18 characters of "Method Not Allowed" plus the newline.
    EXPECT_EQ(peer.readExactly(19), "Method Not Allowed\n");
    EXPECT_EQ(error, "websocket: the client is not using the websocket protocol: request method is not GET");
}

TEST(Upgrade, FailsWhenTheConnectionCannotBeTakenOver) {
    IoThread io;
    RawListener listener;
    auto req = std::make_shared<http::BeastRequest>(boost::beast::http::verb::get, "/", 11);
    req->set("Upgrade", "websocket");
    req->set("Connection", "Upgrade");
    req->set("Sec-WebSocket-Version", "13");
    req->set("Sec-WebSocket-Key", std::string(kSampleKey));
    std::string error;
    // The last argument makes the coroutine answer 200 before it tries the upgrade.
    std::thread service([&] { error = io.run(upgradeDirect(listener.port(), req, true)); });
    auto peer = listener.accept();
    service.join();
    // Only the presence of an error is required here; its wording is left open.
    EXPECT_FALSE(error.empty());
    // Only the earlier answer went out.
    EXPECT_EQ(peer.readUntil("\r\n").substr(0, 15), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace cg::ws
