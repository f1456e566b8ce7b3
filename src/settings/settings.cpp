#include "settings/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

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

std::optional<std::string> signingKeyLengthProblem() {
    const std::size_t length = signingKey().size();
    if (length == 0) return std::nullopt;
    for (const std::size_t usable : kSigningKeyLengths) {
        if (length == usable) return std::nullopt;
    }
    return "JWT_SIGN_KEY is " + std::to_string(length) +
           " bytes long; the record's envelope needs 16, 24 or 32 bytes (AES-128, -192, -256), so every console "
           "will fail";
}

namespace {

// A whole-number setting read at start-up, with its bounds; the tables below
// let the check see every setting the start reads.
struct WholeNumberSetting {
    const char* name;
    std::uint64_t fallback;
    std::uint64_t min;
    std::uint64_t max;
};

Result<std::uint64_t> wholeNumber(const WholeNumberSetting& setting) {
    return settings::wholeNumber(setting.name, setting.fallback, setting.min, setting.max);
}

constexpr std::uint64_t kDay = 24 * 3600;
constexpr Limits kDefaultLimits{};
constexpr WholeNumberSetting kDrainSeconds{"DRAIN_SECONDS", 0, 0, 7 * kDay};
constexpr WholeNumberSetting kHandshakeTimeout{"HANDSHAKE_TIMEOUT_SECONDS",
                                           static_cast<std::uint64_t>(kDefaultLimits.handshakeTimeout.count()), 1, kDay};
constexpr WholeNumberSetting kHeadMemory{"REQUEST_HEAD_MEMORY_BYTES", kDefaultLimits.headMemory, 1u << 20,
                                     std::uint64_t{1} << 40};
constexpr WholeNumberSetting kKeepAlive{"TCP_KEEPALIVE_SECONDS",
                                    static_cast<std::uint64_t>(kDefaultLimits.keepAlive.count()), 1, 7200};
constexpr WholeNumberSetting kMaxMessage{"WS_MAX_MESSAGE_BYTES", kDefaultLimits.maxMessage, 1024, std::uint64_t{1} << 40};

constexpr WholeNumberSetting kWholeNumberSettings[] = {kDrainSeconds, kHandshakeTimeout, kHeadMemory, kKeepAlive,
                                                   kMaxMessage};
constexpr const char* kSwitchSettings[] = {"PVE_IGNORE_SSL", "DEV_MODE", "PROMETHEUS_METRICS", "PVE_TLS_RESUMPTION"};

}  // namespace

std::vector<std::string> settingProblems() {
    std::vector<std::string> problems;
    if (signingKey().empty()) {
        problems.push_back("JWT_SIGN_KEY is not set, so no console can be opened and /status refuses everyone");
    } else if (auto length = signingKeyLengthProblem()) {
        problems.push_back(std::move(*length));
    }
    if (!text("TLS_KEY").empty() && text("TLS_CERT").empty())
        problems.push_back("TLS_KEY is set but TLS_CERT is not, so the service serves plain HTTP");
    for (const char* name : kSwitchSettings) {
        const std::string v = text(name);
        if (!v.empty() && v != "true" && v != "false")
            problems.push_back(std::string(name) + " is \"" + v +
                               "\", which is off: a switch is on only when it is exactly \"true\"");
    }
    for (const WholeNumberSetting& setting : kWholeNumberSettings) {
        if (auto n = wholeNumber(setting); !n) problems.push_back(n.error());
    }
    return problems;
}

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
    auto grace = wholeNumber(kDrainSeconds);
    if (!grace) return grace.failure();
    return Drain{std::chrono::seconds(grace.value())};
}

Result<LogFormat> readLogFormat() {
    const std::string v = text("LOG_FORMAT");
    if (v.empty() || v == "text") return LogFormat::Text;
    if (v == "json") return LogFormat::Json;
    return Result<LogFormat>::fail(ErrorKind::Invalid, "LOG_FORMAT must be text or json, not \"" + v + "\"");
}

Result<Limits> readLimits() {
    Limits limits;
    auto handshakeTimeout = wholeNumber(kHandshakeTimeout);
    if (!handshakeTimeout) return handshakeTimeout.failure();
    auto headMemory = wholeNumber(kHeadMemory);
    if (!headMemory) return headMemory.failure();
    auto keepAlive = wholeNumber(kKeepAlive);
    if (!keepAlive) return keepAlive.failure();
    auto maxMessage = wholeNumber(kMaxMessage);
    if (!maxMessage) return maxMessage.failure();
    auto apiTimeout = wholeNumber("PVE_API_TIMEOUT_SECONDS", 30, 1, kDay);
    if (!apiTimeout) return apiTimeout.failure();
    limits.handshakeTimeout = std::chrono::seconds(handshakeTimeout.value());
    limits.headMemory = headMemory.value();
    limits.keepAlive = std::chrono::seconds(keepAlive.value());
    limits.maxMessage = maxMessage.value();
    limits.apiTimeout = std::chrono::seconds(apiTimeout.value());
    limits.nodeTlsResumption = isOn("PVE_TLS_RESUMPTION");
    return limits;
}

}  // namespace cg::settings
