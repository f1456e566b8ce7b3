#pragma once

// The PROXY protocol header (version 1, text, and version 2, binary) that a
// load balancer passing TCP through puts first on every connection it opens,
// to name the client it opens it for. Parsed without I/O:
//
//   auto parsed = parseProxyHeader(bytes);  // bytes: everything received so far
//   Incomplete: read more; every byte so far belongs to the header
//   Complete:   parsed.size bytes are the header, the rest is the client's
//   Invalid:    not a header; the connection must be dropped

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <optional>
#include <string_view>

namespace cg::http {

// More than a balancer ever sends: the addresses plus the optional fields
// (ALPN, authority, unique id, TLS details). A longer header is refused.
inline constexpr std::size_t kMaxProxyHeader = 4096;

struct ProxyHeader {
    enum class State { Incomplete, Complete, Invalid };
    State state = State::Incomplete;
    // Bytes the header takes at the start of the connection (when Complete).
    std::size_t size = 0;
    // The client the connection was opened for; nullopt when the sender names
    // none (v1 UNKNOWN, v2 LOCAL, a family other than TCP over IPv4 or IPv6):
    // then the connection's own peer counts.
    std::optional<boost::asio::ip::tcp::endpoint> source;
};

// `received` is every byte of the connection received so far (it only grows
// between calls). While Incomplete, every byte of it belongs to the header,
// so a reader may take them off the socket without touching what follows.
ProxyHeader parseProxyHeader(std::string_view received);

// Takes the header off a newly accepted connection, reading no byte past it
// (a TLS handshake may follow, which reads the socket itself). Complete, or
// Invalid when the connection has no valid header or ends first; the caller
// bounds the wait (a deadline that shuts the socket down ends it).
boost::asio::awaitable<ProxyHeader> readProxyHeader(boost::asio::ip::tcp::socket& socket);

}  // namespace cg::http
