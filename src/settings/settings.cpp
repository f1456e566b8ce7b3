#include "settings/settings.hpp"

#include <charconv>
#include <cstdlib>

namespace cg::settings {

std::optional<std::string> value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string text(const char* name) { return value(name).value_or(""); }

bool isOn(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "true";
}

std::string signingKey() { return text("JWT_SIGN_KEY"); }

Result<std::uint64_t> wholeNumber(const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max) {
    const std::string v = text(name);
    if (v.empty()) return fallback;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < min || n > max)
        return Result<std::uint64_t>::fail(ErrorKind::Invalid, std::string(name) + " must be a whole number from " +
                                              std::to_string(min) + " to " + std::to_string(max) + ", not \"" + v +
                                              "\"");
    return n;
}

Result<std::optional<std::chrono::seconds>> readDrain() {
    using Drain = std::optional<std::chrono::seconds>;
    if (text("DRAIN_SECONDS").empty()) return Drain{};
    auto grace = wholeNumber("DRAIN_SECONDS", 0, 0, 7 * 24 * 3600);
    if (!grace) return grace.failure();
    return Drain{std::chrono::seconds(grace.value())};
}

Result<Limits> readLimits() {
    Limits limits;
    constexpr std::uint64_t kDay = 24 * 3600;
    auto handshakeTimeout = wholeNumber("HANDSHAKE_TIMEOUT_SECONDS", 30, 1, kDay);
    if (!handshakeTimeout) return handshakeTimeout.failure();
    auto headMemory = wholeNumber("REQUEST_HEAD_MEMORY_BYTES", limits.headMemory, 1u << 20, std::uint64_t{1} << 40);
    if (!headMemory) return headMemory.failure();
    auto keepAlive = wholeNumber("TCP_KEEPALIVE_SECONDS", 15, 1, 7200);
    if (!keepAlive) return keepAlive.failure();
    auto maxMessage = wholeNumber("WS_MAX_MESSAGE_BYTES", limits.maxMessage, 1024, std::uint64_t{1} << 40);
    if (!maxMessage) return maxMessage.failure();
    auto apiTimeout = wholeNumber("PVE_API_TIMEOUT_SECONDS", 30, 1, kDay);
    if (!apiTimeout) return apiTimeout.failure();
    limits.handshakeTimeout = std::chrono::seconds(handshakeTimeout.value());
    limits.headMemory = headMemory.value();
    limits.keepAlive = std::chrono::seconds(keepAlive.value());
    limits.maxMessage = maxMessage.value();
    limits.apiTimeout = std::chrono::seconds(apiTimeout.value());
    return limits;
}

}  // namespace cg::settings
