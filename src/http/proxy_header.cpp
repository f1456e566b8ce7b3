#include "http/proxy_header.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <tuple>

namespace cg::http {

namespace {

namespace ip = boost::asio::ip;
using State = ProxyHeader::State;

constexpr std::string_view kV1Prefix = "PROXY ";
// The longest version 1 line, CRLF included ("PROXY UNKNOWN" and two full IPv6
// addresses and ports).
constexpr std::size_t kMaxV1Line = 107;
constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::size_t kV2Fixed = 16;

ProxyHeader invalid() { return {State::Invalid, 0, std::nullopt}; }
ProxyHeader incomplete() { return {State::Incomplete, 0, std::nullopt}; }

// True while `received` is still a beginning of `prefix` (or starts with all of it).
bool matchesSoFar(std::string_view received, std::string_view prefix) {
    const std::size_t n = std::min(received.size(), prefix.size());
    return received.substr(0, n) == prefix.substr(0, n);
}

// A port: 1 to 5 decimal digits, no leading zero, at most 65535.
std::optional<std::uint16_t> parsePort(std::string_view text) {
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// An address of the family the line announced, in its canonical text form
// (inet_pton refuses leading zeros in IPv4, which could be read as octal).
std::optional<ip::address> parseAddress(std::string_view text, bool v6) {
    if (text.empty() || text.size() > 39) return std::nullopt;
    const std::string z(text);
    if (v6) {
        std::array<unsigned char, 16> bytes{};
        if (::inet_pton(AF_INET6, z.c_str(), bytes.data()) != 1) return std::nullopt;
        return ip::address(ip::make_address_v6(bytes));
    }
    std::array<unsigned char, 4> bytes{};
    if (::inet_pton(AF_INET, z.c_str(), bytes.data()) != 1) return std::nullopt;
    return ip::address(ip::make_address_v4(bytes));
}

// Splits off the text up to the next single blank.
std::string_view nextWord(std::string_view& rest) {
    const auto blank = rest.find(' ');
    const std::string_view word = rest.substr(0, blank);
    rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(blank + 1);
    return word;
}

// "PROXY TCP4 192.0.2.1 192.0.2.2 56324 443\r\n", "PROXY UNKNOWN ...\r\n".
ProxyHeader parseV1(std::string_view received) {
    if (!matchesSoFar(received, kV1Prefix)) return invalid();
    const std::string_view window = received.substr(0, kMaxV1Line);
    const auto lf = window.find('\n');
    if (lf == std::string_view::npos) return received.size() >= kMaxV1Line ? invalid() : incomplete();
    if (lf == 0 || window[lf - 1] != '\r') return invalid();
    std::string_view rest = window.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size());
    const std::size_t size = lf + 1;

    const std::string_view protocol = nextWord(rest);
    // The sender may say nothing more about a connection it cannot describe;
    // whatever follows is ignored.
    if (protocol == "UNKNOWN") return {State::Complete, size, std::nullopt};
    if (protocol != "TCP4" && protocol != "TCP6") return invalid();
    const bool v6 = protocol == "TCP6";
    const auto source = parseAddress(nextWord(rest), v6);
    const auto destination = parseAddress(nextWord(rest), v6);
    const auto sourcePort = parsePort(nextWord(rest));
    const auto destinationPort = parsePort(rest);  // the last word: no blank may follow
    if (!source || !destination || !sourcePort || !destinationPort || rest.find(' ') != std::string_view::npos)
        return invalid();
    return {State::Complete, size, ip::tcp::endpoint(*source, *sourcePort)};
}

std::uint16_t bigEndian16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]));
}

ProxyHeader parseV2(std::string_view received) {
    if (!matchesSoFar(received, kV2Signature)) return invalid();
    if (received.size() > kV2Signature.size()) {
        const auto versionCommand = static_cast<unsigned char>(received[12]);
        // Version 2; command LOCAL (0) or PROXY (1), nothing else.
        if ((versionCommand >> 4) != 2 || (versionCommand & 0x0f) > 1) return invalid();
    }
    if (received.size() < kV2Fixed) return incomplete();
    const bool local = (static_cast<unsigned char>(received[12]) & 0x0f) == 0;
    const auto familyProtocol = static_cast<unsigned char>(received[13]);
    const std::size_t size = kV2Fixed + bigEndian16(received.data() + 14);
    if (size > kMaxProxyHeader) return invalid();
    // The address block each family and protocol takes: unspecified, TCP and
    // UDP over IPv4 and IPv6, UNIX stream and datagram. LOCAL ignores the byte.
    std::size_t needed = 0;
    switch (familyProtocol) {
        case 0x00:
            needed = 0;
            break;
        case 0x11:
        case 0x12:
            needed = 12;
            break;
        case 0x21:
        case 0x22:
            needed = 36;
            break;
        case 0x31:
        case 0x32:
            needed = 216;
            break;
        default:
            if (!local) return invalid();
    }
    if (received.size() < size) return incomplete();
    // LOCAL: the balancer's own connection (a health check); its addresses, if
    // any, are not a client's.
    if (local) return {State::Complete, size, std::nullopt};
    if (size - kV2Fixed < needed) return invalid();
    const char* addresses = received.data() + kV2Fixed;
    if (familyProtocol == 0x11) {  // TCP over IPv4: source, destination, their ports
        ip::address_v4::bytes_type source{};
        std::memcpy(source.data(), addresses, 4);
        return {State::Complete, size, ip::tcp::endpoint(ip::make_address_v4(source), bigEndian16(addresses + 8))};
    }
    if (familyProtocol == 0x21) {  // TCP over IPv6
        ip::address_v6::bytes_type source{};
        std::memcpy(source.data(), addresses, 16);
        return {State::Complete, size, ip::tcp::endpoint(ip::make_address_v6(source), bigEndian16(addresses + 32))};
    }
    // Unspecified, or a combination this TCP service has no use for: as the
    // protocol asks, the connection's own endpoints count.
    return {State::Complete, size, std::nullopt};
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view received) {
    if (received.empty()) return incomplete();
    if (received[0] == kV1Prefix[0]) return parseV1(received);
    if (received[0] == kV2Signature[0]) return parseV2(received);
    return invalid();
}

boost::asio::awaitable<ProxyHeader> readProxyHeader(boost::asio::ip::tcp::socket& socket) {
    using boost::asio::as_tuple;
    using boost::asio::use_awaitable;
    // What was taken off the socket so far: always a beginning of the header.
    std::string received;
    std::string peeked(kMaxProxyHeader, '\0');
    for (;;) {
        auto [waitError] = co_await socket.async_wait(ip::tcp::socket::wait_read, as_tuple(use_awaitable));
        if (waitError) co_return invalid();
        // Look before taking: only the header's own bytes leave the socket.
        const std::size_t room = kMaxProxyHeader - received.size();
        const ssize_t n = ::recv(socket.native_handle(), peeked.data(), room, MSG_PEEK | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (n <= 0) co_return invalid();
        const std::size_t before = received.size();
        received.append(peeked.data(), static_cast<std::size_t>(n));
        const ProxyHeader parsed = parseProxyHeader(received);
        if (parsed.state == State::Invalid) co_return parsed;
        const std::size_t take = parsed.state == State::Complete ? parsed.size - before : static_cast<std::size_t>(n);
        // Peeked bytes are there to be read at once.
        if (::recv(socket.native_handle(), peeked.data(), take, MSG_DONTWAIT) != static_cast<ssize_t>(take))
            co_return invalid();
        if (parsed.state == State::Complete) co_return parsed;
    }
}

}  // namespace cg::http
