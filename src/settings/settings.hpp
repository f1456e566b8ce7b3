#pragma once

// Every setting of the service is an environment variable; this is the one
// place that reads them. A few are read afresh at each use (an operator may
// change nothing at run time, but tests and the development tools rely on it):
// they have a function each below. All the others are read once at start-up
// into one immutable value, Settings, that main hands out part by part;
// `consolegatectl check` builds the same value and judges it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "settings/names.hpp"
#include "settings/recording_settings.hpp"

namespace cg::settings {

// The variable's value; nullopt when it is not set (set but empty is "").
std::optional<std::string> value(const char* name);
// The value, with unset as the empty text.
std::string text(const char* name);
// A switch is on only when its value is exactly "true".
bool isOn(const char* name);

// --- read afresh at every use ----------------------------------------------

// The signing key (JWT_SIGN_KEY): HMAC key of the payload token, AES key of
// the record's envelope and key of /status. Unset and empty are the same: no key.
std::string signingKey();

// The key lengths the record's envelope can use: AES-128, AES-192, AES-256.
inline constexpr std::size_t kSigningKeyLengths[] = {16, 24, 32};
// What is wrong with a signing key that is set: nullopt when it is unset or
// empty (the service then opens no console, by design) or of a usable length.
std::optional<std::string> signingKeyLengthProblem();

// PVE_IGNORE_SSL: certificates of the Proxmox nodes go unverified.
bool nodeCertificatesIgnored();
// SSL_CERT_FILE and SSL_CERT_DIR, OpenSSL's own override of the trusted roots;
// empty when unset.
std::string trustedRootsFile();
std::string trustedRootsDirectory();
// The proxy of the Proxmox API calls and the hosts that bypass it: the upper
// case name when set and not empty, else the lower case one, as proxy lookups do.
std::string httpsProxy();
std::string noProxy();
// What the development page hands to the browser (DEV_NOVNC_HOST, DEV_VNC_PASSWORD).
std::string devNovncHost();
std::string devVncPassword();

// --- read once at start-up ---------------------------------------------------

// The bounds that keep one process safe next to untrusted networks.
struct Limits {
    // How long a peer has for its side of an opening: a client's TLS
    // handshake (from accept) and each request head (from its first byte); a
    // node's TLS handshake and WebSocket answer (from connect).
    std::chrono::seconds handshakeTimeout{30};
    // Bytes all unfinished request heads together may hold.
    std::size_t headMemory = 64u << 20;
    // Idle time before the first TCP keep-alive probe, and between probes.
    std::chrono::seconds keepAlive{15};
    // Largest WebSocket message relayed, either way.
    std::size_t maxMessage = 16u << 20;
    // How long one call to a node's API may take, whole answer and redirects
    // included, before it is given up.
    std::chrono::seconds apiTimeout{30};
    // Whether TLS sessions toward a node are resumed across its API calls and
    // console dials (PVE_TLS_RESUMPTION): off, every call starts afresh.
    bool nodeTlsResumption = false;
};

// How the log is written (LOG_FORMAT): "text" (also when unset or empty) or "json".
enum class LogFormat { Text, Json };

// The server's certificate chain and key (TLS_CERT, TLS_KEY), loaded at start
// and again on SIGHUP. No certificate: plain HTTP.
struct TlsFiles {
    std::string certificate;
    std::string key;
    bool https() const { return !certificate.empty(); }
};

// The metrics endpoint (PROMETHEUS_METRICS, PROMETHEUS_AUTH_USERNAME,
// PROMETHEUS_AUTH_PASSWORD); no user name: no authentication.
struct MetricsEndpoint {
    bool served = false;
    std::string username;
    std::string password;
};

struct Settings {
    LogFormat logFormat = LogFormat::Text;
    Limits limits;
    // The grace a draining instance gives its open consoles (DRAIN_SECONDS);
    // nothing: no drain, SIGTERM ends the process at once.
    std::optional<std::chrono::seconds> drain;
    TlsFiles tls;
    // Every connection starts with a PROXY protocol header (PROXY_PROTOCOL).
    bool proxyProtocol = false;
    MetricsEndpoint metrics;
    // The development routes /vnc and /dump (DEV_MODE).
    bool development = false;
    // Nothing when RECORDING_DIR is unset or empty.
    std::optional<RecordingSettings> recording;
    // Nothing unless both RECORDINGS_USERNAME and RECORDINGS_PASSWORD are set
    // and not empty.
    std::optional<RecordingViewer> recordingViewer;
};

// The value as the environment holds it now, with one line for each malformed
// setting, naming it, in the order the start meets them ("LOG_FORMAT must be
// text or json, not \"xml\""). A malformed setting keeps its default.
struct Reading {
    Settings settings;
    std::vector<std::string> failures;
};
Reading readAll();

// What the start runs with: the value, or the first of the failures.
Result<Settings> read();

// One line for each thing wrong with the settings as the environment holds
// them now (`reading` is readAll() of it), each naming its setting: an unset or
// unusable signing key, every failure of the reading, a switch that is neither
// "true" nor "false", a setting that does nothing without another one. Files
// named by settings are not opened here.
std::vector<std::string> settingProblems(const Reading& reading);

// The start's warning when recordings could be watched but none are made; the
// check reports the same line.
extern const char kViewerWithoutRecordings[];

}  // namespace cg::settings
