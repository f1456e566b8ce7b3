#pragma once

// Name lookups for the Proxmox calls, done with Asio and handed to libcurl as
// CURLOPT_RESOLVE entries. libcurl's own resolver starts a thread for every
// lookup of a name; Asio's runs the lookups of one io_context on one thread of
// its own, shared by every call and console dial of that context (getaddrinfo,
// so /etc/hosts, nsswitch and resolv.conf apply as they do for libcurl). An
// address in the URL needs no lookup at all. The certificate is still checked
// against the name: only the DNS step moves.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cg::pve {

// Whether `host` (as libcurl names it: an IPv6 address with or without its
// brackets) is an IP address rather than a name.
bool isIpAddress(std::string_view host);

// Whether a NO_PROXY list (names and domains separated by commas or blanks;
// "*" for every host; a leading "." ignored) sends `host` around the proxy:
// it is listed, or lies in a listed domain. libcurl decides for itself; this
// only tells which host libcurl is about to look up.
bool proxyExcludes(std::string_view exclusions, std::string_view host);

// Looks `host` up and gives the entry libcurl takes in place of its own lookup:
// "host:port:address[,address...]" (IPv6 addresses in brackets). Fails with a
// text naming the host when the lookup fails or `deadline` passes first.
boost::asio::awaitable<Result<std::string>> lookUpForCurl(std::string host, std::string port,
                                                          std::chrono::steady_clock::time_point deadline);

}  // namespace cg::pve
