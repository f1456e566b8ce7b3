// Reads and waits of a plain TCP Stream, which queue without looking at the
// socket once a read has left it empty: input, ends and cancellation that
// come at every point around such a read must still be seen.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "net/stream.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using boost::system::error_code;
using namespace std::chrono_literals;

// Our Stream on one end of a loopback connection, a raw socket on the other.
struct Connected {
    asio::io_context io{1};
    std::optional<cg::net::Stream> ours;
    int peer = -1;

    Connected() {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        peer = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(acceptor.local_endpoint().port());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
        ours.emplace(acceptor.accept());
    }
    ~Connected() {
        if (peer >= 0) ::close(peer);
    }
    void send(const std::string& bytes) const {
        ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
    }

    // Reads once into a buffer of `size`: the bytes, or the error's text.
    asio::awaitable<std::string> read(std::size_t size = 64) {
        std::string buffer(size, '\0');
        auto [ec, n] = co_await ours->async_read_some(asio::buffer(buffer), as_tuple(use_awaitable));
        if (ec) co_return "error: " + ec.message();
        buffer.resize(n);
        co_return buffer;
    }
    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        asio::steady_timer timer(io, d);
        co_await timer.async_wait(as_tuple(use_awaitable));
    }
    // Runs `steps` to its end, or fails after a bound.
    void run(asio::awaitable<void> steps) {
        bool finished = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await std::move(steps);
                finished = true;
            },
            asio::detached);
        io.run_for(5s);
        ASSERT_TRUE(finished) << "a read or wait did not end";
    }
};

TEST(StreamReads, InputAfterAReadThatEmptiedTheSocketIsRead) {
    Connected c;
    c.send("first");
    c.run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await c.read(), "first");
        asio::steady_timer later(c.io, 20ms);
        later.async_wait([&](error_code) { c.send("second"); });
        EXPECT_EQ(co_await c.read(), "second");
    }());
}

TEST(StreamReads, AReadThatFillsItsBufferLeavesTheRestForTheNext) {
    Connected c;
    c.send(std::string(100, 'x'));
    c.run([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await c.read(10), std::string(10, 'x'));
        EXPECT_EQ(co_await c.read(), std::string(64, 'x'));
        EXPECT_EQ(co_await c.read(), std::string(26, 'x'));
    }());
}

TEST(StreamReads, AnEndRightBehindTheBytesIsSeen) {
    Connected c;
    c.send("last");
    ::shutdown(c.peer, SHUT_WR);
    c.run([&]() -> asio::awaitable<void> {
        co_await c.pause(30ms);  // the reactor has reported the bytes and the end before the read
        EXPECT_EQ(co_await c.read(), "last");
        EXPECT_EQ(co_await c.read(), "error: End of file");
    }());
}

// Input that came in after the read, before the wait began: seen by the wait
// whether the reactor reported it before the wait began or only after.
TEST(StreamReads, AWaitSeesInputThatCameBeforeIt) {
    for (const auto pause : {0ms, 30ms}) {
        Connected c;
        c.send("request");
        c.run([&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await c.read(), "request");
            c.send("next");
            if (pause > 0ms) co_await c.pause(pause);
            auto [ec] = co_await c.ours->async_wait_input(as_tuple(use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_EQ(co_await c.read(), "next");
        }());
    }
}

TEST(StreamReads, AWaitEndsWithLaterInputOrTheEnd) {
    for (const bool close : {false, true}) {
        Connected c;
        c.send("request");
        c.run([&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await c.read(), "request");
            bool sent = false;
            asio::steady_timer later(c.io, 20ms);
            later.async_wait([&](error_code) {
                if (close)
                    ::shutdown(c.peer, SHUT_WR);
                else
                    c.send("next");
                sent = true;
            });
            auto [ec] = co_await c.ours->async_wait_input(as_tuple(use_awaitable));
            EXPECT_FALSE(ec) << ec.message();
            EXPECT_TRUE(sent) << "the wait ended before there was anything to wait for";
            EXPECT_EQ(co_await c.read(), close ? "error: End of file" : "next");
        }());
    }
}

TEST(StreamReads, AWaitingReadEndsWhenCancelledOrClosed) {
    for (const bool cancel : {true, false}) {
        Connected c;
        c.send("first");
        c.run([&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await c.read(), "first");
            asio::cancellation_signal signal;
            asio::steady_timer later(c.io, 20ms);
            later.async_wait([&](error_code) {
                if (cancel)
                    signal.emit(asio::cancellation_type::terminal);
                else
                    c.ours->close();
            });
            char byte = 0;
            auto [ec, n] = co_await c.ours->async_read_some(
                asio::buffer(&byte, 1), asio::bind_cancellation_slot(signal.slot(), as_tuple(use_awaitable)));
            EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
            EXPECT_EQ(n, 0u);
        }());
    }
}

}  // namespace
