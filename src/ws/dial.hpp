#pragma once

// Client side of the opening handshake: opens a WebSocket connection in the
// client role to a ws:// or wss:// address.
//
//   DialResult r = co_await cg::ws::dial(url, {{"Cookie", "..."}}, /*verifyCertificate=*/true);
//   if (!r) log(r.failure().error.text, r.failure().response ? " Status Message: " + ... : "");
//   std::shared_ptr<Connection> node = r.value();
//
// The connection is a direct TCP connection (no proxy) created on the calling
// coroutine's executor, with TLS for wss (SNI and certificate check against the
// system roots and the URL's host, unless verification is off). The request is
// exactly: GET, Host, Upgrade, Connection, Sec-WebSocket-Key, Sec-WebSocket-Version
// and the extra headers. A server that answers but not with a proper 101 gives
// "websocket: bad handshake" with its response. Error texts never contain the
// URL's query (it carries a console ticket). On failure the TCP connection is
// closed; bytes sent right after the 101 are the first the connection reads.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/header_list.hpp"
#include "ws/connection.hpp"

namespace cg::ws {

// What a server answered to the opening request.
struct HandshakeResponse {
    int statusCode = 0;
    std::string reason;  // "permission denied"
    std::string status;  // "401 permission denied"
    HeaderList headers;
    std::string body;  // the first 1024 bytes at most
};

// Why a dial failed, and what the server answered where it answered but did
// not accept the WebSocket.
struct DialFailure {
    Error error;
    std::optional<HandshakeResponse> response;
};

using DialResult = Result<std::shared_ptr<Connection>, DialFailure>;

inline constexpr std::chrono::seconds kDefaultHandshakeTimeout{30};

// `maxMessage`: the largest message the server may send on the connection;
// `handshakeTimeout`: how long the server has, from the TCP connection on, to
// finish TLS and answer the opening request.
asio::awaitable<DialResult> dial(std::string url, HeaderList extraHeaders, bool verifyCertificate,
                                 std::uint64_t maxMessage = kDefaultMaxMessage,
                                 std::chrono::seconds handshakeTimeout = kDefaultHandshakeTimeout);

// The parts of a ws/wss URL that the dial uses.
struct DialTarget {
    bool tls = false;
    std::string host;           // without brackets: "pve.example", "::1"
    std::string port;           // "8006", or the scheme's default
    std::string hostHeader;     // as written in the URL: "[::1]:8006"
    std::string requestTarget;  // "/path?query"
};

// Whether a dial resumes the TLS session a node gave an earlier dial to it on
// the same I/O thread (no key exchange, no chain to verify again; the node's
// API sees nothing of it). Off unless main turns it on at start
// (PVE_TLS_RESUMPTION): then every dial runs a full handshake.
void setTlsResumption(bool on);

// Parses a dial address; the failure's text never contains the query.
Result<DialTarget> parseDialUrl(std::string_view url);

}  // namespace cg::ws
