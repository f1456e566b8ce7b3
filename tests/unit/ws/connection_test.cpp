// Our connection against peers that are not our codec: Beast's WebSocket
// stream for ordinary traffic, raw sockets with hand-made frames for frame
// layout and protocol violations.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <random>
#include <thread>

#include "support.hpp"
#include "ws/dial.hpp"

namespace cg::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace test;

// Built from pointer and length, so zero bytes inside a binary payload are kept and the copy no
// longer depends on the message's buffer.
std::string text(const Message& m) { return std::string(m.payload.data(), m.payload.size()); }

// Echoes every message through the zero-copy relay path until reading fails,
// reports the failure, then closes the connection as the session handler does.
Session echoSession(Mailbox<std::string>& readErrors) {
    // The captured reference lives in the lambda object, not in the coroutine's frame, so both
    // that object and the mailbox must outlive the sessions started from it.
    return [&readErrors](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        for (;;) {
            auto m = co_await c->readMessage();
            if (!m) {
                readErrors.put(m.error());
                break;
            }
            auto written = co_await c->writeMessage(m.value());
            // A failed write ends the loop without a word to the mailbox, so a test that takes
            // from readErrors relies on the read being what fails.
            if (!written) break;
        }
        c->close();
    };
}

// The echo session on the far side of a real upgrade, and a raw peer that has
// done the opening handshake with it.
struct RawEchoPeer {
    Mailbox<std::string> readErrors;  // outlives the I/O thread that fills it
    IoThread io;
    // Members are built from top to bottom and destroyed from bottom to top: the server needs the
    // I/O thread, the peer needs the server's port, and on the way out the peer goes first and the
    // mailbox last. Keep this order when adding members.
    UpgradeServer server{io, echoSession(readErrors)};
    RawSocket peer{RawSocket::connectTo(server.port())};
    // With the handshake done here, the first bytes a test sends are already frames.
    RawEchoPeer() { peer.handshake(); }
};

// A Beast client that has done the opening handshake with the echo session of
// a real upgrade.
struct BeastEchoClient {
    Mailbox<std::string> readErrors;  // outlives the I/O thread that fills it
    IoThread io;
    UpgradeServer server{io, echoSession(readErrors)};
    // Nothing runs this context. The client makes blocking calls, and these need no event loop.
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
    BeastEchoClient() {
        ws.next_layer().connect({asio::ip::address_v4::loopback(), server.port()});
        ws.handshake("localhost", "/");
    }
};

struct EchoCase {
    const char* name;
    bool text;
    std::string payload;
    // Handed to Beast's auto_fragment. When true, Beast cuts a long message at its write buffer
    // size, so the server has to join several frames before it can echo; when false the message
    // arrives as one frame.
    bool fragmentedByPeer;
};

class ServerRoleEcho : public testing::TestWithParam<EchoCase> {};

TEST_P(ServerRoleEcho, BeastClientGetsItsMessageBack) {
    const auto& c = GetParam();
    BeastEchoClient client;
    auto& ws = client.ws;
    EXPECT_EQ(client.server.upgrades.take(), "");
    ws.auto_fragment(c.fragmentedByPeer);
    ws.text(c.text);
    // The type chosen by the call before this one holds for the whole message, fragments included.
    ws.write(asio::buffer(c.payload));
    beast::flat_buffer got;
    ws.read(got);
    // The type must survive the relay as well as the bytes: got_text describes the message that
    // was just read.
    EXPECT_EQ(ws.got_text(), c.text);
    EXPECT_EQ(beast::buffers_to_string(got.data()), c.payload);

    // Closing ends the read that the session has pending after its echo. The code and the reason
    // both show up in the error text, so 1000 and "bye" become "websocket: close 1000: bye".
    ws.close(websocket::close_reason(websocket::close_code::normal, "bye"));
    EXPECT_EQ(client.readErrors.take(), "websocket: close 1000: bye");
}

// The sizes sit on the edges of the three length forms of a frame header: 125 is the largest that
// fits the 7-bit field, 126 the first that needs the 16-bit form and 65536 the first that needs
// the 64-bit one. The binary case contains a zero byte, so its length of 4 is given explicitly.
INSTANTIATE_TEST_SUITE_P(Messages, ServerRoleEcho,
                         testing::Values(EchoCase{"text", true, "hello console", false},
                                         EchoCase{"binary", false, std::string("\0\x01\xff\x7f", 4), false},
                                         EchoCase{"empty_binary", false, "", false},
                                         EchoCase{"empty_text", true, "", false},
                                         EchoCase{"len_125", false, std::string(125, 'a'), false},
                                         EchoCase{"len_126", false, std::string(126, 'a'), false},
                                         EchoCase{"len_65536", false, randomBytes(65536, 2), false},
                                         EchoCase{"large_one_frame", false, randomBytes(100000, 1), false},
                                         EchoCase{"large_fragmented", false, randomBytes(100000, 3), true}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ServerRole, AnswersPingsWithTheSamePayloadAndIgnoresPongs) {
    BeastEchoClient client;
    auto& ws = client.ws;
    std::vector<std::string> pongs;
    // Beast handles control frames while it is inside a read, so this runs on the test's own
    // thread during ws.read below, and the vector needs no lock.
    ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    ws.ping("are you there");
    // A pong that answers nothing is legal. It must neither be answered nor be taken for a
    // message, or the read below would get something other than the echo.
    ws.pong("unsolicited");
    // The temporary string lives until the end of the statement, which is long enough because this
    // write returns after the data has been sent.
    ws.write(asio::buffer(std::string("after ping")));
    beast::flat_buffer got;
    ws.read(got);
    EXPECT_EQ(beast::buffers_to_string(got.data()), "after ping");
    // The server met the ping before the message, so its pong came ahead of the echo and the one
    // read above has already passed it to the callback.
    EXPECT_EQ(pongs, std::vector<std::string>{"are you there"});
}

TEST(ServerRole, WritesOneUnmaskedFrameWhateverTheSize) {
    RawEchoPeer echo;
    for (std::size_t size : {0u, 100u, 100000u}) {
        const std::string payload = randomBytes(size, 5);
        // Sent in three fragments, with a ping between them.
        const std::size_t third = size / 3;
        // 0x02 opens a binary message without FIN, 0x00 continues it and 0x80 continues it with
        // FIN set; the ping, 0x89, may stand between fragments. The last piece takes what the
        // division leaves: 100 bytes travel as 33, 33 and 34, and 100000 as 33333, 33333 and
        // 33334. For size 0 the three fragments are empty and must still add up to one empty
        // message.
        echo.peer.send(makeFrame(0x02, payload.substr(0, third), true) + makeFrame(0x89, "mid", true) +
                       makeFrame(0x00, payload.substr(third, third), true) +
                       makeFrame(0x80, payload.substr(2 * third), true));
        // The pong comes first because the ping is answered while the message is still being
        // gathered; the echo cannot start before the last fragment is in.
        const RawFrame pong = echo.peer.readFrame();
        EXPECT_EQ(pong.opcode, 0xA);
        EXPECT_EQ(pong.payload, "mid");
        const RawFrame f = echo.peer.readFrame();
        // FIN together with opcode 2 on the first frame shows that the reply was not split, even
        // for 100000 bytes and although the message came in fragments.
        EXPECT_TRUE(f.fin);
        EXPECT_FALSE(f.masked);
        EXPECT_EQ(f.rsv, 0);
        EXPECT_EQ(f.opcode, 2);
        EXPECT_EQ(f.payload, payload) << size;
    }
}

TEST(ServerRole, RelaysTextThatIsNotUtf8Unchanged) {
    RawEchoPeer echo;
    // Not UTF-8 in more than one way: 0xe9 opens a three-byte sequence but a space follows it, and
    // 0xff, 0xfe and 0xc0 occur in no valid text. Beast checks the text it reads, so a raw peer is
    // needed to see these bytes come back.
    const std::string notUtf8 = "caf\xe9 \xff\xfe\xc0\xaf";
    echo.peer.send(makeFrame(0x81, notUtf8, true));
    const RawFrame f = echo.peer.readFrame();
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, notUtf8);
}

// What the peer sends to end the conversation or to break the protocol, the
// close frame the server answers with (1005: an empty one) and how the read fails.
struct EndingCase {
    const char* name;
    std::string bytes;
    int answerCode;
    std::string answerReason;
    std::string readError;
};

// A valid close is answered with the peer's own code but without its reason: after 1000 and "bye"
// the answer holds just 1000, and "bye" appears in the read error alone.
EndingCase peerClose(const char* name, const std::string& closeBody, int answerCode, const std::string& readError) {
    return {name, makeFrame(0x88, closeBody, true), answerCode, "", readError};
}

// The reason is used twice, as the text of the 1002 close frame and, behind "websocket: ", as the
// read error. A passing case therefore shows that the peer and the session are told the same
// thing.
EndingCase violation(const char* name, std::string bytes, const std::string& reason) {
    return {name, std::move(bytes), 1002, reason, "websocket: " + reason};
}

class ServerRoleEnding : public testing::TestWithParam<EndingCase> {};

TEST_P(ServerRoleEnding, AnswersWithACloseAndFailsTheRead) {
    const auto& c = GetParam();
    RawEchoPeer echo;
    echo.peer.send(c.bytes);
    RawFrame answer = echo.peer.readFrame();
    // Of the cases below, continuation_after_fin is the one that begins with a complete message.
    // Its echo is a text frame, hence the test for opcode 1; without this step that echo would be
    // taken for the answer.
    if (answer.opcode == 1) answer = echo.peer.readFrame();  // the echo of a good message that came first
    EXPECT_EQ(answer.opcode, 8);
    EXPECT_FALSE(answer.masked);
    // 1005 stands for "no code was given" and may not be put in a frame, so there is no code to
    // compare and the body itself has to be empty.
    if (c.answerCode == 1005) {
        EXPECT_EQ(answer.payload, "");
    } else {
        EXPECT_EQ(answer.closeCode(), c.answerCode);
        EXPECT_EQ(answer.closeReason(), c.answerReason);
    }
    EXPECT_EQ(echo.readErrors.take(), c.readError);
    // The close frame must be the last thing sent: the session's failed read leads to close(), and
    // the peer then sees the end of the stream.
    EXPECT_TRUE(echo.peer.atEnd());
}

// 1000 and 1001 are codes of the protocol itself, and 4321 lies in the range from 4000 to 4999
// left for private use. 1004 and 1005 must not appear in a frame and 5000 is past the end of the
// range, so these three are protocol violations: the answer is 1002, not the code received.
INSTANTIATE_TEST_SUITE_P(
    CloseCodes, ServerRoleEnding,
    testing::Values(peerClose("normal_with_reason", closePayload(1000, "bye"), 1000, "websocket: close 1000: bye"),
                    peerClose("going_away", closePayload(1001), 1001, "websocket: close 1001"),
                    peerClose("private_code", closePayload(4321), 4321, "websocket: close 4321"),
                    peerClose("empty_body", "", 1005, "websocket: close 1005"),
                    violation("reserved_1004", makeFrame(0x88, closePayload(1004), true), "bad close code 1004"),
                    violation("no_status_on_wire", makeFrame(0x88, closePayload(1005), true), "bad close code 1005"),
                    violation("above_range", makeFrame(0x88, closePayload(5000), true), "bad close code 5000")),
    [](const auto& p) { return std::string(p.param.name); });

// 0xc2, 0xa2 and 0x92 are a plain binary frame's 0x82 with one of the three RSV bits added. 0xf3
// sets all three together with opcode 3, and as that frame is unmasked too, its five reasons are
// joined in a fixed order. In length_top_bit the second byte announces an 8-byte length, whose
// leading 0x80 sets bit 63; the explicit size of 14 covers 2 header bytes, 8 of length and 4 of
// mask key, zeros included.
INSTANTIATE_TEST_SUITE_P(
    Violations, ServerRoleEnding,
    testing::Values(
        violation("unmasked", makeFrame(0x82, "x", false), "bad MASK"),
        violation("rsv1", makeFrame(0xc2, "x", true), "RSV1 set"),
        violation("rsv2", makeFrame(0xa2, "x", true), "RSV2 set"),
        violation("rsv3", makeFrame(0x92, "x", true), "RSV3 set"),
        violation("opcode_3", makeFrame(0x83, "x", true), "bad opcode 3"),
        violation("control_too_long", makeFrame(0x89, std::string(126, 'p'), true), "len > 125 for control"),
        violation("control_without_fin", makeFrame(0x09, "p", true), "FIN not set on control"),
        violation("continuation_after_fin", makeFrame(0x81, "a", true) + makeFrame(0x80, "b", true),
                  "continuation after FIN"),
        violation("data_before_fin", makeFrame(0x01, "a", true) + makeFrame(0x82, "b", true), "data before FIN"),
        violation("close_body_of_one_byte", makeFrame(0x88, "x", true), "len = 1 for close"),
        violation("close_reason_not_utf8", makeFrame(0x88, closePayload(1000, "\xc3"), true),
                  "invalid utf8 payload in close frame"),
        violation("several_joined", makeFrame(0xf3, "x", false),
                  "RSV1 set, RSV2 set, RSV3 set, bad opcode 3, bad MASK"),
        violation("length_top_bit", std::string("\x82\xff\x80\0\0\0\0\0\0\0\1\2\3\4", 14), "len >= 2^63")),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ServerRole, AMessagePastTheLimitIsRefusedWith1009) {
    // Announced in one frame, or gathered from continuations; either way the
    // header that would cross the limit is enough.
    const std::string big = std::string(kDefaultMaxMessage / 2, 'x');
    // The frames are cut right behind their headers. 14 bytes are 2 of header, 8 of length and 4
    // of mask key; 6 bytes are 2 of header and 4 of key, so the single payload byte is left out.
    // In the second case the two halves fill the limit exactly, which is still allowed, and the
    // announced extra byte is what crosses it.
    const std::pair<const char*, std::string> cases[] = {
        {"one frame", makeFrame(0x82, std::string(kDefaultMaxMessage + 1, 'x'), true).substr(0, 14)},
        {"continuations",
         makeFrame(0x02, big, true) + makeFrame(0x00, big, true) + makeFrame(0x80, "x", true).substr(0, 6)},
    };
    for (const auto& [name, bytes] : cases) {
        // A refusal ends the connection, so each case gets one of its own.
        RawEchoPeer echo;
        echo.peer.send(bytes);
        const RawFrame answer = echo.peer.readFrame();
        EXPECT_EQ(answer.opcode, 8) << name;
        EXPECT_EQ(answer.closeCode(), 1009) << name;
        EXPECT_EQ(answer.closeReason(), "message too big") << name;
        EXPECT_EQ(echo.readErrors.take(), "websocket: close 1009 (message too big)") << name;
        EXPECT_TRUE(echo.peer.atEnd()) << name;
    }
}

TEST(ServerRole, EndOfStreamIsAnAbnormalClosureWithNothingSent) {
    // The end may come between messages or inside one, and both must read the same. The second
    // case sends 8 of 15 bytes: 2 of header, 4 of mask key and 2 of the 9 in "cut short".
    for (const std::string& partial : {std::string(), makeFrame(0x82, "cut short", true).substr(0, 8)}) {
        RawEchoPeer echo;
        echo.peer.send(partial);
        // Just the sending direction ends here. The peer can still receive, which is what lets the
        // last check notice a close frame if one were sent.
        echo.peer.shutdownWrite();
        EXPECT_EQ(echo.readErrors.take(), "websocket: close 1006 (abnormal closure): unexpected EOF");
        EXPECT_TRUE(echo.peer.atEnd());  // no close frame came back
    }
}

// The kernel says, with a read, whether input is left, and a read that left
// none makes the next one wait for new input without looking. A reset that
// came in together with the last bytes is not input: the reader must still
// see it, in the middle of a message (nothing else ends that wait) and
// between messages (where a quiet connection's wait looks again).
TEST(ServerRole, AResetThatCameWithTheLastBytesEndsTheRead) {
    // The first input stops inside a payload, so the first read is the one that must fail. The
    // second is a whole message, so one read succeeds and the next must fail.
    for (const std::string& sent : {makeFrame(0x82, "cut short", true).substr(0, 8), makeFrame(0x82, "whole", true)}) {
        Mailbox<std::string> results;  // outlives the I/O thread that fills it
        IoThread io;
        UpgradeServer server(io, [&results](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            // The bytes and the reset are both in before the first read.
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(200));
            // With as_tuple an error of the timer comes back as a value instead of being thrown
            // out of the session.
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            for (;;) {
                auto m = co_await c->readMessage();
                results.put(m ? std::string("message") : m.error());
                if (!m) break;
            }
            c->close();
        });
        auto peer = RawSocket::connectTo(server.port());
        peer.handshake();
        peer.send(sent);
        peer.reset();
        std::string outcome = results.take();
        // The whole message is reported before the reset, so its outcome is the second one; for
        // the message cut short the first outcome is already the error.
        if (outcome == "message") outcome = results.take();
        EXPECT_EQ(outcome, "read: Connection reset by peer") << sent.size() << " bytes sent";
    }
}

TEST(ServerRole, WritesFailAfterACloseFrameWasSent) {
    Mailbox<std::string> results;  // outlives the I/O thread that fills it
    IoThread io;
    UpgradeServer server(io, [&results](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        auto m = co_await c->readMessage();
        results.put(m ? std::string("message") : m.error());
        auto again = co_await c->readMessage();
        results.put(again ? std::string("message") : again.error());
        // The answer to the peer's close went out during the first read, and close() has not been
        // called yet. The write must therefore fail with "close sent", which differs from the
        // "connection closed" that calls get after close().
        auto w = co_await c->writeMessage(MessageType::Text, std::span<const char>("late", 4));
        results.put(outcomeText(w, "written"));
        c->close();
    });
    auto peer = RawSocket::connectTo(server.port());
    peer.handshake();
    peer.send(makeFrame(0x88, closePayload(1001), true));
    EXPECT_EQ(peer.readFrame().closeCode(), 1001);
    EXPECT_EQ(results.take(), "websocket: close 1001");
    EXPECT_EQ(results.take(), "websocket: close 1001");  // reading stays failed
    EXPECT_EQ(results.take(), "websocket: close sent");
    EXPECT_TRUE(peer.atEnd());
}

TEST(ServerRole, APongThatCannotGetTheWriteLockIsDroppedAndReadingGoesOn) {
    // A data write to a peer that reads nothing holds the write lock; the pong
    // for the peer's ping gives up after a second, and the next message is read.
    Mailbox<std::string> results;  // outlives the I/O thread that fills it
    IoThread io;
    UpgradeServer server(io, [&results](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        // The writer runs on the session's own executor, next to the reader below. co_spawn keeps
        // the lambda until its coroutine ends, so the captures stay valid, and the copied pointer
        // keeps the connection alive for as long as the write lasts.
        asio::co_spawn(
            executor,
            [c, &results]() -> asio::awaitable<void> {
                // 64 MiB, far beyond what the sockets buffer. As the peer reads nothing in this
                // test, the write cannot finish and keeps the lock until close() ends it.
                const std::string huge(64 << 20, 'h');
                auto w = co_await c->writeMessage(MessageType::Binary, huge);
                results.put("writer: " + outcomeText(w, "done"));
            },
            asio::detached);
        auto m = co_await c->readMessage();
        results.put(m ? "read: " + text(m.value()) : "read failed: " + m.error());
        c->close();
    });
    auto peer = RawSocket::connectTo(server.port());
    peer.handshake();
    // Sent together with the ping in front, so the reader has to get past the pong it cannot send
    // before it reaches the message.
    peer.send(makeFrame(0x89, "ping", true) + makeFrame(0x81, "still reading", true));
    EXPECT_EQ(results.take(), "read: still reading");
    // This result comes second because the writer is freed by close(), which the session calls
    // after reporting its read.
    EXPECT_EQ(results.take(), "writer: websocket: connection closed");
}

TEST(ServerRole, CloseFromAThirdTaskEndsBlockedReadsAndWritesAndIsIdempotent) {
    Mailbox<std::string> results;  // outlives the I/O thread that fills it
    IoThread io;
    auto [conn, peer] = connectionWithRawPeer(io, Role::Server);
    auto connection = conn;
    // The lambda is a temporary that is gone before the coroutine has finished, so it captures
    // nothing. What the coroutine needs comes in as parameters, which its frame holds on to.
    io.spawn([](std::shared_ptr<Connection> c, Mailbox<std::string>& out) -> asio::awaitable<void> {
        auto m = co_await c->readMessage();
        out.put("read: " + (m ? std::string("message") : m.error()));
    }(connection, results));
    io.spawn([](std::shared_ptr<Connection> c, Mailbox<std::string>& out) -> asio::awaitable<void> {
        const std::string huge(64 << 20, 'h');  // far more than the socket buffers take
        auto w = co_await c->writeMessage(MessageType::Binary, huge);
        out.put("write: " + outcomeText(w, "done"));
    }(connection, results));
    io.spawn([](std::shared_ptr<Connection> c, Mailbox<std::string>& out) -> asio::awaitable<void> {
        // Queued behind the blocked write on the write lock.
        auto w = co_await c->writeMessage(MessageType::Text, std::span<const char>("queued", 6));
        out.put("queued: " + outcomeText(w, "done"));
    }(connection, results));
    // Wait until the peer sees the big write arriving, then close from the test's strand.
    peer.readExactly(1000);
    io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
        // The second call must change nothing: the blocked tasks and later calls still report the
        // plain "connection closed".
        c->close();
        c->close();
        co_return;
    }(connection));
    std::vector<std::string> got = {results.take(), results.take(), results.take()};
    // The order in which the three tasks wake is not part of the contract, so their outcomes are
    // sorted before they are compared.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got,
              (std::vector<std::string>{"queued: websocket: connection closed", "read: websocket: connection closed",
                                        "write: websocket: connection closed"}));
    // Calls that start after the close must fail with the same text as those it interrupted,
    // instead of waiting.
    auto after = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
        auto m = co_await c->readMessage();
        auto w = co_await c->writeMessage(MessageType::Text, std::span<const char>("x", 1));
        co_return (m ? std::string("message") : m.error()) + " / " + outcomeText(w, "written");
    }(connection));
    EXPECT_EQ(after, "websocket: connection closed / websocket: connection closed");
}

TEST(BothRoles, AConnectionThatGoesQuietWaitsWithoutItsReadBuffer) {
    for (Role role : {Role::Server, Role::Client}) {
        IoThread io;
        auto [conn, peer] = connectionWithRawPeer(io, role);
        const std::string big = randomBytes(300000, 4);
        // The raw peer plays the opposite side: frames toward a server must be masked, frames
        // toward a client must not be.
        peer.send(makeFrame(0x82, big, role == Role::Server));
        auto first = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<std::string> {
            auto m = co_await c->readMessage();
            co_return m ? text(m.value()) : m.error();
        }(conn));
        EXPECT_EQ(first, big);
        // The message of 300000 bytes was gathered in the reader's buffer, so there is something
        // to give up later.
        EXPECT_GE(conn->reader().capacity(), big.size());
        Mailbox<std::string> next;
        // This read stays pending through the quiet time. The buffer has to go while it waits, and
        // it must still deliver the message sent afterwards.
        io.spawn([](std::shared_ptr<Connection> c, Mailbox<std::string>& out) -> asio::awaitable<void> {
            auto m = co_await c->readMessage();
            out.put(m ? text(m.value()) : m.error());
        }(conn, next));
        // While it keeps talking a connection keeps its (small) buffer; once it
        // has been quiet for the quiet time, it holds none.
        std::size_t waiting = 1;
        // Polls every 50 ms for up to five quiet times and stops as soon as the capacity is 0. The
        // generous limit allows for a slow machine without making the usual run longer.
        const auto deadline = std::chrono::steady_clock::now() + QuietConnections::kQuietAfter * 5;
        while (waiting != 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            // The capacity is asked for through the I/O thread, because the pending read may be
            // changing the buffer there.
            waiting = io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<std::size_t> {
                co_return c->reader().capacity();
            }(conn));
        }
        EXPECT_EQ(waiting, 0u);
        peer.send(makeFrame(0x81, "small", role == Role::Server));
        EXPECT_EQ(next.take(), "small");
        io.run([](std::shared_ptr<Connection> c) -> asio::awaitable<void> {
            c->close();
            co_return;
        }(conn));
    }
}

// ---------------------------------------------------------------------------
// Client role (toward Proxmox).

TEST(ClientRole, BeastServerEchoesEveryKindOfMessage) {
    asio::io_context serverIo;
    // Port 0 lets the system pick a free port. The acceptor is listening once it is constructed,
    // so the dial may come before the thread reaches accept.
    tcp::acceptor acceptor(serverIo, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    std::thread server([&] {
        try {
            websocket::stream<tcp::socket> ws(acceptor.accept());
            ws.accept();
            // The loop has no exit of its own: the client's close makes the read or write throw,
            // the catch swallows that, and the thread can be joined.
            for (;;) {
                beast::flat_buffer b;
                ws.read(b);
                // Sets the type of the next write. Without it binary messages would come back as
                // text, which is Beast's default.
                ws.text(ws.got_text());
                ws.write(b.data());
            }
        } catch (const std::exception&) {
        }
    });

    // 4096 bytes fill exactly one client frame, and 4097 need a second frame for a single byte.
    // The empty messages must still travel and come back with their type.
    const std::vector<std::pair<MessageType, std::string>> messages = {
        {MessageType::Text, "hello node"},
        {MessageType::Binary, ""},
        {MessageType::Binary, randomBytes(4096, 8)},
        {MessageType::Binary, randomBytes(4097, 9)},
        {MessageType::Binary, randomBytes(100000, 10)},
        {MessageType::Text, ""},
    };
    IoThread io;
    auto echoed = io.run([](unsigned short p, std::vector<std::pair<MessageType, std::string>> msgs)
                             -> asio::awaitable<std::vector<std::pair<MessageType, std::string>>> {
        auto dialed = co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/console", {}, true);
        std::vector<std::pair<MessageType, std::string>> out;
        if (!dialed.ok()) co_return out;
        auto c = dialed.value();
        for (const auto& [type, payload] : msgs) {
            auto written = co_await c->writeMessage(type, payload);
            // On a failure the pairs gathered so far are returned, so the comparison at the end
            // sees what is missing.
            if (!written) break;
            auto m = co_await c->readMessage();
            if (!m) break;
            out.emplace_back(m->type, text(m.value()));
        }
        c->close();
        co_return out;
    }(port, messages));
    server.join();
    EXPECT_EQ(echoed, messages);
}

TEST(ClientRole, CutsMessagesIntoMaskedFramesOf4096) {
    RawListener listener;
    IoThread io;
    const std::string payload = randomBytes(100000, 11);
    // run() blocks until the coroutine is done, so the dialling side gets a thread while the test
    // itself plays the server.
    std::thread writer([&] {
        io.run([](unsigned short p, std::string data) -> asio::awaitable<void> {
            auto dialed = co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/", {}, false);
            if (!dialed.ok()) co_return;
            // A failed write leaves its message missing, which the peer's side checks.
            auto written = co_await dialed.value()->writeMessage(MessageType::Binary, data);
            // A message without bytes still has to produce a frame. It goes out after the long
            // one, so the peer finds it as frame 26.
            if (written) written = co_await dialed.value()->writeMessage(MessageType::Text, std::span<const char>());
            dialed.value()->close();
        }(listener.port(), payload));
    });
    auto [peer, head] = listener.acceptWebSocket();
    std::string reassembled;
    // Collects the mask keys to count the different ones. Among 25 random keys of 32 bits a chance
    // repeat is too rare to matter.
    std::set<std::string> keys;
    // 100000 bytes are 24 full frames of 4096, which makes 98304, and a last one of 1696.
    for (int i = 0; i < 25; ++i) {
        const RawFrame f = peer.readFrame();
        EXPECT_TRUE(f.masked);
        // The first frame alone names the type. The others are continuations with opcode 0, and
        // FIN marks the last, at index 24.
        EXPECT_EQ(f.opcode, i == 0 ? 2 : 0) << i;
        EXPECT_EQ(f.fin, i == 24) << i;
        EXPECT_EQ(f.payload.size(), i < 24 ? 4096u : 1696u) << i;
        keys.insert(f.key);
        reassembled += f.payload;
    }
    EXPECT_EQ(reassembled, payload);
    EXPECT_EQ(keys.size(), 25u);  // a fresh key for every frame
    const RawFrame empty = peer.readFrame();
    EXPECT_TRUE(empty.fin);
    EXPECT_TRUE(empty.masked);
    EXPECT_EQ(empty.opcode, 1);
    EXPECT_EQ(empty.payload, "");
    writer.join();
}

TEST(ClientRole, AnswersPingsMaskedAndClosesOnViolations) {
    struct Case {
        const char* name;
        std::string bytes;
        int code;
        std::string reason;
        std::string readError;
    };
    // The mask rule is turned round for a client: here a masked frame is the violation. Unmasked
    // frames carry no key, so the 10 bytes kept of the oversized one are its complete header, 2
    // bytes and an 8-byte length.
    const Case cases[] = {
        {"masked_from_server", makeFrame(0x82, "x", true), 1002, "bad MASK", "websocket: bad MASK"},
        {"rsv1", makeFrame(0xc1, "x", false), 1002, "RSV1 set", "websocket: RSV1 set"},
        {"close_1000", makeFrame(0x88, closePayload(1000, "node going down"), false), 1000, "",
         "websocket: close 1000: node going down"},
        // Refused from the header alone: the 16 MiB of payload never need to come.
        {"past_the_limit", makeFrame(0x82, std::string(kDefaultMaxMessage + 1, 'x'), false).substr(0, 10), 1009,
         "message too big", "websocket: close 1009 (message too big)"},
        {"length_top_bit", std::string("\x82\x7f\xff\xff\xff\xff\xff\xff\xff\xff", 10), 1002, "len >= 2^63",
         "websocket: len >= 2^63"},
    };
    for (const auto& c : cases) {
        RawListener listener;
        Mailbox<std::string> results;  // outlives the I/O thread that fills it
        IoThread io;
        io.spawn([](unsigned short p, Mailbox<std::string>& out) -> asio::awaitable<void> {
            auto dialed = co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/", {}, false);
            if (!dialed.ok()) co_return out.put("dial: " + dialed.failure().error.text);
            auto m = co_await dialed.value()->readMessage();
            out.put(m ? std::string("message") : m.error());
            dialed.value()->close();
        }(listener.port(), results));
        auto [peer, head] = listener.acceptWebSocket();
        // Answering this ping shows that the connection works before the case's bytes go out, and
        // it leaves the close as the next frame to read.
        peer.send(makeFrame(0x89, "node ping", false));
        const RawFrame pong = peer.readFrame();
        EXPECT_EQ(pong.opcode, 0xA) << c.name;
        EXPECT_TRUE(pong.masked) << c.name;
        EXPECT_EQ(pong.payload, "node ping") << c.name;
        peer.send(c.bytes);
        const RawFrame close = peer.readFrame();
        EXPECT_EQ(close.opcode, 8) << c.name;
        EXPECT_TRUE(close.masked) << c.name;
        EXPECT_EQ(close.closeCode(), c.code) << c.name;
        EXPECT_EQ(close.closeReason(), c.reason) << c.name;
        EXPECT_EQ(results.take(), c.readError) << c.name;
        EXPECT_TRUE(peer.atEnd()) << c.name;
    }
}

TEST(ClientRole, ReadsTextThatIsNotUtf8AndHugeMessagesWhole) {
    RawListener listener;
    Mailbox<std::string> results;  // outlives the I/O thread that fills it
    IoThread io;
    io.spawn([](unsigned short p, Mailbox<std::string>& out) -> asio::awaitable<void> {
        auto dialed = co_await dial("ws://127.0.0.1:" + std::to_string(p) + "/", {}, false);
        if (!dialed.ok()) co_return out.put("dial: " + dialed.failure().error.text);
        for (int i = 0; i < 2; ++i) {
            auto m = co_await dialed.value()->readMessage();
            // The prefix records the type, so a text message with invalid UTF-8 must arrive as
            // text and not merely with the right bytes.
            out.put(m ? std::string(m->type == MessageType::Text ? std::string("text:") : "binary:") + text(m.value())
                      : m.error());
        }
        dialed.value()->close();
    }(listener.port(), results));
    auto [peer, head] = listener.acceptWebSocket();
    // 3 MiB is large but below the limit of 16 MiB, so the message has to come through whole.
    const std::string big = randomBytes(3 << 20, 12);
    peer.send(makeFrame(0x81, "\xff\xfe", false) + makeFrame(0x82, big, false));
    EXPECT_EQ(results.take(), "text:\xff\xfe");
    EXPECT_EQ(results.take(), "binary:" + big);
}

}  // namespace
}  // namespace cg::ws
