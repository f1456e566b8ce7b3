#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cg::http {

// The canonical text of an IP address, or nullopt when `text` is not one
// (IPv4 dotted decimal or IPv6; zones are refused). IPv4-mapped IPv6 addresses
// are written as IPv4.
std::optional<std::string> canonicalIp(std::string_view text);

// The client address of a request: every peer is a trusted proxy, so the first
// item of X-Forwarded-For, else of X-Real-IP, counts when every item of that
// header is an IP address; else the peer's own address; empty when the peer's
// address is not an IP address.
std::string clientIp(std::string_view peerHost, std::string_view forwardedFor, std::string_view realIp);

// The same for a peer address already in canonical form (from the socket).
std::string clientIpForPeer(std::string canonicalPeer, std::string_view forwardedFor, std::string_view realIp);

}  // namespace cg::http
