// The relay between a browser connection and a node connection, run the way the
// console session runs it: two relays on one strand, the first to end wins, then
// both connections are closed without close frames.
#include "ws/relay.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <random>
#include <thread>

#include "log/logger.hpp"
#include "support.hpp"
#include "ws/dial.hpp"

namespace cg::ws {
namespace {

using namespace test;

std::size_t count(const std::string& haystack, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
    return n;
}

// What the console session does once both ends are open.
Session consoleSession(unsigned short nodePort, Mailbox<std::string>& events) {
    return [nodePort, &events](std::shared_ptr<Connection> browser) -> asio::awaitable<void> {
        const auto strand = co_await asio::this_coro::executor;
        auto dialed = co_await dial("ws://127.0.0.1:" + std::to_string(nodePort) + "/console", {}, false);
        if (!dialed.ok()) {
            events.put("dial failed: " + dialed.failure().error.text);
            browser->close();
            co_return;
        }
        auto node = dialed.value();
        auto fromNode = std::make_shared<CompletionSignal>(strand);
        auto fromBrowser = std::make_shared<CompletionSignal>(strand);
        asio::co_spawn(strand, bridgeConnections(node, browser, fromNode), asio::detached);
        asio::co_spawn(strand, bridgeConnections(browser, node, fromBrowser), asio::detached);
        const int first = co_await waitFirst(*fromNode, *fromBrowser);
        events.put(first == 0 ? std::string("node to browser ended") : "browser to node ended");
        browser->close();
        node->close();
        co_await (first == 0 ? fromBrowser : fromNode)->wait();
        events.put("other relay ended");
    };
}

class RelayedConsole : public testing::Test {
protected:
    void SetUp() override {
        log::Init();
        testing::internal::CaptureStdout();
        browser.emplace(RawSocket::connectTo(server.port()));
        browser->handshake();
        EXPECT_EQ(server.upgrades.take(), "");
        auto accepted = nodeListener.acceptWebSocket();
        node.emplace(std::move(accepted.first));
        EXPECT_NE(accepted.second.find("GET /console HTTP/1.1\r\n"), std::string::npos);
    }
    void TearDown() override {
        if (capturing) testing::internal::GetCapturedStdout();
    }
    std::string logged() {
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    bool capturing = true;

    Mailbox<std::string> events;  // outlives the I/O thread that fills it
    IoThread io;
    RawListener nodeListener;
    UpgradeServer server{io, consoleSession(nodeListener.port(), events)};
    std::optional<RawSocket> browser;
    std::optional<RawSocket> node;
};

TEST_F(RelayedConsole, CarriesMessagesBothWaysAndEndsWhenTheBrowserCloses) {
    // Browser to node: type and bytes kept, re-framed as masked frames of 4096 at most.
    const std::string big = randomBytes(100000, 1);
    browser->send(makeFrame(0x81, "hello", true));
    browser->send(makeFrame(0x02, big.substr(0, 50000), true) + makeFrame(0x80, big.substr(50000), true));
    browser->send(makeFrame(0x82, "", true));
    browser->send(makeFrame(0x81, "\xff\xfe", true));
    RawFrame f = node->readFrame();
    EXPECT_EQ(f.opcode, 1);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, "hello");
    std::string reassembled;
    for (int i = 0; i < 25; ++i) {
        f = node->readFrame();
        EXPECT_TRUE(f.masked);
        EXPECT_EQ(f.opcode, i == 0 ? 2 : 0);
        EXPECT_EQ(f.fin, i == 24);
        EXPECT_EQ(f.payload.size(), i < 24 ? 4096u : 1696u);
        reassembled += f.payload;
    }
    EXPECT_EQ(reassembled, big);
    f = node->readFrame();
    EXPECT_EQ(f.opcode, 2);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.payload, "");
    f = node->readFrame();
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, "\xff\xfe");

    // Node to browser: one unmasked frame per message.
    node->send(makeFrame(0x02, big.substr(0, 4000), false) + makeFrame(0x00, big.substr(4000, 4000), false) +
               makeFrame(0x80, big.substr(8000), false));
    f = browser->readFrame();
    EXPECT_EQ(f.opcode, 2);
    EXPECT_TRUE(f.fin);
    EXPECT_FALSE(f.masked);
    EXPECT_EQ(f.payload, big);

    // Pings are answered by the service and not passed on.
    browser->send(makeFrame(0x89, "browser ping", true) + makeFrame(0x81, "after ping", true));
    f = browser->readFrame();
    EXPECT_EQ(f.opcode, 0xA);
    EXPECT_EQ(f.payload, "browser ping");
    f = node->readFrame();
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, "after ping");
    node->send(makeFrame(0x89, "node ping", false) + makeFrame(0x82, "frame", false));
    f = node->readFrame();
    EXPECT_EQ(f.opcode, 0xA);
    EXPECT_TRUE(f.masked);
    EXPECT_EQ(f.payload, "node ping");
    f = browser->readFrame();
    EXPECT_EQ(f.opcode, 2);
    EXPECT_EQ(f.payload, "frame");

    // The browser closes: its close is answered, then both connections drop.
    browser->send(makeFrame(0x88, closePayload(1000), true));
    f = browser->readFrame();
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(f.closeCode(), 1000);
    EXPECT_EQ(events.take(), "browser to node ended");
    EXPECT_EQ(events.take(), "other relay ended");
    EXPECT_TRUE(browser->atEnd());
    EXPECT_TRUE(node->atEnd());  // no close frame toward the node
    const std::string log = logged();
    EXPECT_EQ(count(log, "Error reading from WebSocket"), 2u) << log;
    EXPECT_EQ(count(log, "Error writing to WebSocket"), 0u) << log;
    EXPECT_NE(log.find("level=error"), std::string::npos) << log;
}

TEST_F(RelayedConsole, EndsWhenTheNodeGoesAway) {
    node->send(makeFrame(0x82, "last words", false));
    EXPECT_EQ(browser->readFrame().payload, "last words");
    node.reset();  // the VNC server exits: TCP closes, no close frame
    EXPECT_EQ(events.take(), "node to browser ended");
    EXPECT_EQ(events.take(), "other relay ended");
    EXPECT_TRUE(browser->atEnd());  // dropped without a close frame
    const std::string log = logged();
    EXPECT_EQ(count(log, "Error reading from WebSocket"), 2u) << log;
}

// ---------------------------------------------------------------------------
// One relay on its own, between two connections with raw peers.

class SingleRelay : public testing::Test {
protected:
    void SetUp() override {
        log::Init();
        auto [s, sp] = connectionWithRawPeer(io, Role::Server);
        source = s;
        sourcePeer.emplace(std::move(sp));
        auto [d, dp] = connectionWithRawPeer(io, Role::Client);
        destination = d;
        destinationPeer.emplace(std::move(dp));
        done = std::make_shared<CompletionSignal>(io.strand);
    }
    void TearDown() override {
        if (capturing) testing::internal::GetCapturedStdout();
    }
    void start() {
        capturing = true;
        testing::internal::CaptureStdout();
        io.spawn(bridgeConnections(source, destination, done));
    }
    void closeOnStrand(std::shared_ptr<Connection> c) {
        io.run([](std::shared_ptr<Connection> conn) -> asio::awaitable<void> {
            conn->close();
            co_return;
        }(std::move(c)));
    }
    // Waits for the relay's signal, then returns what it logged.
    std::string finish() {
        io.run([](std::shared_ptr<CompletionSignal> s) -> asio::awaitable<void> { co_await s->wait(); }(done));
        capturing = false;
        return testing::internal::GetCapturedStdout();
    }

    bool capturing = false;

    IoThread io;
    std::shared_ptr<Connection> source, destination;
    std::optional<RawSocket> sourcePeer, destinationPeer;
    std::shared_ptr<CompletionSignal> done;
};

TEST_F(SingleRelay, AThirdPartyCloseEndsABlockedRead) {
    start();
    closeOnStrand(source);
    const std::string log = finish();
    EXPECT_TRUE(done->fired());
    EXPECT_EQ(count(log, "Error reading from WebSocket"), 1u) << log;
    EXPECT_EQ(count(log, "Error writing to WebSocket"), 0u) << log;
    EXPECT_FALSE(destination->isClosed());  // the relay closes nothing itself
}

TEST_F(SingleRelay, AThirdPartyCloseEndsABlockedWrite) {
    start();
    // The largest message allowed toward a peer that reads almost nothing: the write blocks.
    sourcePeer->send(makeFrame(0x82, std::string(kDefaultMaxMessage, 'v'), true));
    destinationPeer->readExactly(1000);
    closeOnStrand(destination);
    const std::string log = finish();
    EXPECT_EQ(count(log, "Error writing to WebSocket"), 1u) << log;
    EXPECT_EQ(count(log, "Error reading from WebSocket"), 0u) << log;
    EXPECT_FALSE(source->isClosed());
}

TEST_F(SingleRelay, AWriteToAClosedConnectionEndsTheRelay) {
    closeOnStrand(destination);
    start();
    sourcePeer->send(makeFrame(0x81, "nowhere to go", true));
    const std::string log = finish();
    EXPECT_EQ(count(log, "Error writing to WebSocket"), 1u) << log;
    // The failure's own text is not part of the line.
    EXPECT_EQ(log.find("connection closed"), std::string::npos) << log;
}

TEST_F(SingleRelay, APeerThatBreaksTheProtocolEndsTheRead) {
    start();
    sourcePeer->send(makeFrame(0x82, "unmasked", false));
    const RawFrame close = sourcePeer->readFrame();
    EXPECT_EQ(close.closeCode(), 1002);
    EXPECT_EQ(close.closeReason(), "bad MASK");
    const std::string log = finish();
    EXPECT_EQ(count(log, "Error reading from WebSocket"), 1u) << log;
}

// ---------------------------------------------------------------------------
// The completion signals.

TEST(CompletionSignal, WaitFirstTellsWhichFired) {
    IoThread io;
    auto a = std::make_shared<CompletionSignal>(io.strand);
    auto b = std::make_shared<CompletionSignal>(io.strand);
    // Fired from another thread while the wait is under way: that thread starts
    // from a handler on the strand, which runs only once the wait has suspended.
    std::thread firer;
    EXPECT_EQ(io.run([](IoThread& on, std::shared_ptr<CompletionSignal> never, std::shared_ptr<CompletionSignal> fires,
                        std::thread& thread) -> asio::awaitable<int> {
        asio::post(on.strand, [fires, &thread] {
            thread = std::thread([fires] {
                fires->fire();
                fires->fire();  // a second fire changes nothing and does not block
            });
        });
        co_return co_await waitFirst(*never, *fires);
    }(io, a, b, firer)),
              1);
    firer.join();
    EXPECT_FALSE(a->fired());
    // Already fired before the wait starts.
    a->fire();
    EXPECT_EQ(io.run(waitFirst(*a, *b)), 0);
    auto c = std::make_shared<CompletionSignal>(io.strand);
    EXPECT_EQ(io.run(waitFirst(*c, *b)), 1);
}

TEST(CompletionSignal, WaitFirstOfThreeTellsWhichFiredAndLetsTheOthersGo) {
    IoThread io;
    auto a = std::make_shared<CompletionSignal>(io.strand);
    auto b = std::make_shared<CompletionSignal>(io.strand);
    auto c = std::make_shared<CompletionSignal>(io.strand);
    EXPECT_EQ(io.run([](IoThread& on, std::shared_ptr<CompletionSignal> x, std::shared_ptr<CompletionSignal> y,
                        std::shared_ptr<CompletionSignal> z) -> asio::awaitable<int> {
        asio::post(on.strand, [z] { z->fire(); });
        co_return co_await waitFirst(*x, *y, *z);
    }(io, a, b, c)),
              2);
    // The finished wait no longer watches the others: firing them later wakes nobody.
    a->fire();
    b->fire();
    EXPECT_EQ(io.run(waitFirst(*a, *b, *c)), 0);
}

TEST(CompletionSignal, FiringWithNobodyWaitingNeverBlocks) {
    IoThread io;
    auto s = std::make_shared<CompletionSignal>(io.strand);
    s->fire();
    s->fire();
    EXPECT_TRUE(s->fired());
    io.run(s->wait());  // returns at once
}

}  // namespace
}  // namespace cg::ws
