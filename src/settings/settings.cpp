#include "settings/settings.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

namespace cg::settings {

std::optional<std::string> value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    // Copied because a later change to the environment may invalidate the pointer from getenv.
    return std::string(v);
}

std::string text(const char* name) { return value(name).value_or(""); }

bool isOn(const char* name) {
    const char* v = std::getenv(name);
    return v && std::string_view(v) == "true";
}

std::string signingKey() { return text(names::kJwtSignKey); }

std::optional<std::string> signingKeyLengthProblem() {
    const std::size_t length = signingKey().size();
    if (length == 0) return std::nullopt;
    for (const std::size_t usable : kSigningKeyLengths) {
        if (length == usable) return std::nullopt;
    }
    return std::string(names::kJwtSignKey) + " is " + std::to_string(length) +
           " bytes long; the record's envelope needs 16, 24 or 32 bytes (AES-128, -192, -256), so every console "
           "will fail";
}

bool nodeCertificatesIgnored() { return isOn(names::kPveIgnoreSsl); }
std::string trustedRootsFile() { return text(names::kSslCertFile); }
std::string trustedRootsDirectory() { return text(names::kSslCertDir); }

namespace {

// The first of two spellings that is set and non-empty.
std::string firstNonEmpty(const char* upper, const char* lower) {
    for (const char* name : {upper, lower}) {
        if (auto v = value(name); v && !v->empty()) return *v;
    }
    return {};
}

}  // namespace

std::string httpsProxy() { return firstNonEmpty(names::kHttpsProxy, names::kHttpsProxyLower); }
std::string noProxy() { return firstNonEmpty(names::kNoProxy, names::kNoProxyLower); }
std::string devNovncHost() { return text(names::kDevNovncHost); }
std::string devVncPassword() { return text(names::kDevVncPassword); }

const char kViewerWithoutRecordings[] =
    "RECORDINGS_USERNAME and RECORDINGS_PASSWORD are set but RECORDING_DIR is not: no /recordings/";

namespace {

// A whole-number setting with its bounds; `fallback` when unset or empty.
struct WholeNumberSetting {
    const char* name;
    std::uint64_t fallback;
    std::uint64_t min;
    std::uint64_t max;
};

Result<std::uint64_t> wholeNumber(const WholeNumberSetting& setting) {
    const std::string v = text(setting.name);
    if (v.empty()) return setting.fallback;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || n < setting.min || n > setting.max)
        return Result<std::uint64_t>::fail(ErrorKind::Invalid, std::string(setting.name) +
                                                                   " must be a whole number from " +
                                                                   std::to_string(setting.min) + " to " +
                                                                   std::to_string(setting.max) + ", not \"" + v + "\"");
    return n;
}

constexpr std::uint64_t kDay = std::uint64_t{24} * 3600;
constexpr Limits kDefaultLimits{};
// Not constexpr: its strings are not literal types for every compiler that reads this.
const RecordingSettings kDefaultRecording{};
constexpr WholeNumberSetting kHandshakeTimeout{
    names::kHandshakeTimeoutSeconds, static_cast<std::uint64_t>(kDefaultLimits.handshakeTimeout.count()), 1, kDay};
constexpr WholeNumberSetting kHeadMemory{names::kRequestHeadMemoryBytes, kDefaultLimits.headMemory, 1u << 20,
                                         std::uint64_t{1} << 40};
constexpr WholeNumberSetting kKeepAlive{names::kTcpKeepaliveSeconds,
                                        static_cast<std::uint64_t>(kDefaultLimits.keepAlive.count()), 1, 7200};
constexpr WholeNumberSetting kMaxMessage{names::kWsMaxMessageBytes, kDefaultLimits.maxMessage, 1024,
                                         std::uint64_t{1} << 40};
constexpr WholeNumberSetting kApiTimeout{names::kPveApiTimeoutSeconds,
                                         static_cast<std::uint64_t>(kDefaultLimits.apiTimeout.count()), 1, kDay};
constexpr WholeNumberSetting kDrainSeconds{names::kDrainSeconds, 0, 0, 7 * kDay};
const WholeNumberSetting kRecordingMaxBytes{names::kRecordingMaxBytes, kDefaultRecording.maxBytes,
                                            std::uint64_t{64} * 1024, std::uint64_t{1} << 50};

// Every switch read at start-up or at use; the check judges them all.
constexpr const char* kSwitches[] = {names::kPveIgnoreSsl,     names::kDevMode,       names::kPrometheusMetrics,
                                     names::kPveTlsResumption, names::kProxyProtocol, names::kRecordingRequired};

// Reads one setting into `into`, or notes why it cannot (and leaves `into` as it was).
template <typename T, typename Convert>
void readNumber(const WholeNumberSetting& setting, T& into, Convert convert, std::vector<std::string>& failures) {
    auto n = wholeNumber(setting);
    if (n)
        into = convert(n.value());
    else
        failures.push_back(n.error());
}

constexpr auto kSeconds = [](std::uint64_t n) { return std::chrono::seconds(n); };
constexpr auto kBytes = [](std::uint64_t n) { return static_cast<std::size_t>(n); };

}  // namespace

Reading readAll() {
    Reading r;
    Settings& s = r.settings;
    // The order the start has always met them in: its first failure is the one it names.
    const std::string format = text(names::kLogFormat);
    if (format == "json")
        s.logFormat = LogFormat::Json;
    else if (!format.empty() && format != "text")
        r.failures.push_back(std::string(names::kLogFormat) + " must be text or json, not \"" + format + "\"");

    readNumber(kHandshakeTimeout, s.limits.handshakeTimeout, kSeconds, r.failures);
    readNumber(kHeadMemory, s.limits.headMemory, kBytes, r.failures);
    readNumber(kKeepAlive, s.limits.keepAlive, kSeconds, r.failures);
    readNumber(kMaxMessage, s.limits.maxMessage, kBytes, r.failures);
    readNumber(kApiTimeout, s.limits.apiTimeout, kSeconds, r.failures);
    s.limits.nodeTlsResumption = isOn(names::kPveTlsResumption);

    if (!text(names::kDrainSeconds).empty()) {
        readNumber(
            kDrainSeconds, s.drain, [](std::uint64_t n) { return std::optional(kSeconds(n)); }, r.failures);
    }

    if (const std::string directory = text(names::kRecordingDir); !directory.empty()) {
        RecordingSettings recording;
        recording.directory = directory;
        readNumber(
            kRecordingMaxBytes, recording.maxBytes, [](std::uint64_t n) { return n; }, r.failures);
        recording.required = isOn(names::kRecordingRequired);
        s.recording = std::move(recording);
    }

    RecordingViewer viewer{text(names::kRecordingsUsername), text(names::kRecordingsPassword),
                           text(names::kRecordingsNovncDir)};
    if (!viewer.username.empty() && !viewer.password.empty()) {
        if (viewer.novncDirectory.empty()) viewer.novncDirectory = "/usr/share/novnc";
        s.recordingViewer = std::move(viewer);
    }

    s.tls = {text(names::kTlsCert), text(names::kTlsKey)};
    s.proxyProtocol = isOn(names::kProxyProtocol);
    s.metrics = {isOn(names::kPrometheusMetrics), text(names::kPrometheusAuthUsername),
                 text(names::kPrometheusAuthPassword)};
    s.development = isOn(names::kDevMode);
    return r;
}

Result<Settings> read() {
    Reading r = readAll();
    if (!r.failures.empty()) return Result<Settings>::fail(ErrorKind::Invalid, std::move(r.failures.front()));
    return std::move(r.settings);
}

std::vector<std::string> settingProblems(const Reading& reading) {
    std::vector<std::string> problems;
    if (signingKey().empty()) {
        problems.push_back(std::string(names::kJwtSignKey) +
                           " is not set, so no console can be opened and /status refuses everyone");
    } else if (auto length = signingKeyLengthProblem()) {
        problems.push_back(std::move(*length));
    }
    if (!text(names::kTlsKey).empty() && text(names::kTlsCert).empty())
        problems.push_back(std::string(names::kTlsKey) + " is set but " + names::kTlsCert +
                           " is not, so the service serves plain HTTP");
    for (const char* name : kSwitches) {
        const std::string v = text(name);
        if (!v.empty() && v != "true" && v != "false")
            problems.push_back(std::string(name) + " is \"" + v +
                               "\", which is off: a switch is on only when it is exactly \"true\"");
    }
    problems.insert(problems.end(), reading.failures.begin(), reading.failures.end());

    // Settings that do nothing without another one, which the start takes in silence.
    const Settings& s = reading.settings;
    if (!s.recording) {
        for (const char* name : {names::kRecordingMaxBytes, names::kRecordingRequired}) {
            if (!text(name).empty())
                problems.push_back(std::string(name) + " is set but " + names::kRecordingDir +
                                   " is not, so nothing is recorded");
        }
        if (s.recordingViewer) problems.emplace_back(kViewerWithoutRecordings);
    }
    const bool username = !text(names::kRecordingsUsername).empty();
    const bool password = !text(names::kRecordingsPassword).empty();
    if (username != password)
        problems.push_back(std::string(username ? names::kRecordingsUsername : names::kRecordingsPassword) +
                           " is set but " + (username ? names::kRecordingsPassword : names::kRecordingsUsername) +
                           " is not, so no one can watch recordings");
    return problems;
}

}  // namespace cg::settings
