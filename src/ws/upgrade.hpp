#pragma once

// Server side of the opening handshake: turns a browser's GET request into a
// WebSocket connection in the server role.
//
//   auto conn = co_await cg::ws::upgrade(ctx);
//   if (!conn) log(conn.error());   // the browser has been answered (or dropped) already
//
// A request that is not a valid WebSocket handshake is answered through the
// context (status 400/405/500, "Sec-Websocket-Version: 13", a plain-text reason
// phrase), so the request log sees the answer. On success the connection is
// taken over from the HTTP layer and the 101 answer is written on it directly;
// no subprotocol or extension is ever accepted, and Origin is not checked.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/result.hpp"
#include "http/context.hpp"
#include "ws/connection.hpp"

namespace cg::ws {

// `maxMessage`: the largest message the browser may send on the connection.
asio::awaitable<Result<std::shared_ptr<Connection>>> upgrade(http::Context& ctx,
                                                             std::uint64_t maxMessage = kDefaultMaxMessage);

}  // namespace cg::ws
