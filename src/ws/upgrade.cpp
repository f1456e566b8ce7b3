/*
 * Checks a request against the handshake rules one by one and either refuses it or turns its
 * connection into a WebSocket. Up to the hijack, a failed check is answered over HTTP through
 * refuse, which also returns the error text to the caller. After it the code holds the raw stream,
 * so it writes the 101 answer itself, and a failure closes the stream without an HTTP answer.
 */
#include "ws/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ws/handshake.hpp"

namespace cg::ws {

namespace {

using UpgradeResult = Result<std::shared_ptr<Connection>>;

// Answers a failed handshake and hands its text back to the caller.
asio::awaitable<UpgradeResult> refuse(http::Context& ctx, int status, std::string text) {
    ctx.setHeader("Sec-Websocket-Version", "13");
    ctx.setHeader("Content-Type", "text/plain; charset=utf-8");
    ctx.setHeader("X-Content-Type-Options", "nosniff");
    // The client gets only the status and its reason phrase; the detailed text goes to the caller
    // alone.
    co_await ctx.respond(status, "text/plain; charset=utf-8", std::string(http::reasonPhrase(status)) + "\n");
    co_return UpgradeResult::fail(ErrorKind::Invalid, std::move(text));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> upgrade(http::Context& ctx, std::uint64_t maxMessage) {
    const auto& request = ctx.request();
    constexpr std::string_view kNotWebSocket = "websocket: the client is not using the websocket protocol: ";

    // The first failing check decides the status and text: a POST without the upgrade token gets
    // 400, not 405.
    if (!headerHasToken(request, "Connection", "upgrade"))
        co_return co_await refuse(ctx, 400,
                                  std::string(kNotWebSocket) + "'upgrade' token not found in 'Connection' header");
    if (!headerHasToken(request, "Upgrade", "websocket"))
        co_return co_await refuse(ctx, 400,
                                  std::string(kNotWebSocket) + "'websocket' token not found in 'Upgrade' header");
    if (ctx.method() != "GET")
        co_return co_await refuse(ctx, 405, std::string(kNotWebSocket) + "request method is not GET");
    if (!headerHasToken(request, "Sec-WebSocket-Version", "13"))
        co_return co_await refuse(ctx, 400,
                                  "websocket: unsupported version: 13 not found in 'Sec-Websocket-Version' header");
    // An own copy, because the accept key is computed from it after the hijack.
    const std::string key(ctx.header("Sec-WebSocket-Key"));
    if (!isValidChallengeKey(key))
        co_return co_await refuse(ctx, 400,
                                  "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 "
                                  "encoded value of 16-byte in length");
    // Must come before hijack(), since refuse answers through the context.
    if (!ctx.canHijack())
        co_return co_await refuse(ctx, 500, "http: connection cannot be taken over after an answer was written");

    http::HijackedConnection taken = ctx.hijack();
    if (!taken.buffered.empty()) {
        // Frames before our 101 would mean the browser did not wait for the
        // handshake; there is no sane way to answer that.
        taken.stream.close();
        co_return UpgradeResult::fail(ErrorKind::Invalid, "websocket: client sent data before handshake is complete");
    }

    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\n"
        "Upgrade: websocket\r\n"
        "Connection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        acceptKey(key) + "\r\n\r\n";
    // as_tuple delivers a failed write as ec instead of an exception, so the stream can be closed
    // here; answer lives in the coroutine frame until the write ends.
    auto [ec, n] = co_await asio::async_write(taken.stream, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
    if (ec) {
        taken.stream.close();
        co_return UpgradeResult::fail(ErrorKind::Closed, "write: " + ec.message());
    }
    co_return Connection::create(std::move(taken.stream), Role::Server, {}, maxMessage);
}

}  // namespace cg::ws
