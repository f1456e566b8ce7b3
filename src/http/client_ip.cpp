/*
 * Picks the address a request is attributed to from two proxy headers and the socket's peer. Both
 * entry points end in clientIpForPeer, which tries X-Forwarded-For, then X-Real-IP, then the peer;
 * clientIp first validates and canonicalizes the peer text. canonicalIp is the validity test for
 * peer and header items alike.
 */
#include "http/client_ip.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <vector>

namespace cg::http {
namespace {

std::string_view trimBlanks(std::string_view s) {
    // Go's TrimSpace: ASCII white space and the Unicode spaces are rare here; ASCII is what proxies write.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                          s.front() == '\v' || s.front() == '\f'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\v' || s.back() == '\f'))
        s.remove_suffix(1);
    return s;
}

// Walks the items from the last to the first; every item must be an IP
// address, and the first one is the client.
std::optional<std::string> fromHeader(std::string_view header) {
    if (header.empty()) return std::nullopt;
    std::vector<std::string_view> items;
    for (std::size_t pos = 0;;) {
        const auto comma = header.find(',', pos);
        items.push_back(header.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    for (std::size_t i = items.size(); i-- > 0;) {
        const std::string_view item = trimBlanks(items[i]);
        if (!canonicalIp(item)) return std::nullopt;
        if (i == 0) return std::string(item);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> canonicalIp(std::string_view text) {
    // The limit keeps the copy and its terminating NUL, which inet_pton needs, inside the 72-byte
    // buffer.
    if (text.empty() || text.size() > 64) return std::nullopt;
    char buf[72];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    unsigned char addr[16];
    char out[INET6_ADDRSTRLEN];
    if (::inet_pton(AF_INET, buf, addr) == 1) return std::string(::inet_ntop(AF_INET, addr, out, sizeof out));
    if (::inet_pton(AF_INET6, buf, addr) == 1) {
        static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(addr, kMapped, 12) == 0) return std::string(::inet_ntop(AF_INET, addr + 12, out, sizeof out));
        return std::string(::inet_ntop(AF_INET6, addr, out, sizeof out));
    }
    return std::nullopt;
}

std::string clientIp(std::string_view peerHost, std::string_view forwardedFor, std::string_view realIp) {
    auto peer = canonicalIp(trimBlanks(peerHost));
    if (!peer) return "";
    return clientIpForPeer(std::move(*peer), forwardedFor, realIp);
}

std::string clientIpForPeer(std::string canonicalPeer, std::string_view forwardedFor, std::string_view realIp) {
    if (auto ip = fromHeader(forwardedFor)) return *ip;
    if (auto ip = fromHeader(realIp)) return *ip;
    return canonicalPeer;
}

}  // namespace cg::http
