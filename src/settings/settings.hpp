#pragma once

// Every setting of the service is an environment variable; this is the one
// place that reads them. Most are read afresh at each use (an operator may
// change nothing at run time, but tests and the development tools rely on it);
// the limits below are read once at start-up.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace cg::settings {

// The variable's value; nullopt when it is not set (set but empty is "").
std::optional<std::string> value(const char* name);
// The value, with unset as the empty text.
std::string text(const char* name);
// A switch is on only when its value is exactly "true".
bool isOn(const char* name);

// The signing key (JWT_SIGN_KEY), read afresh at every use: HMAC key of the
// payload token, AES key of the record's envelope and key of /status. Unset
// and empty are the same: no key.
std::string signingKey();

// The key lengths the record's envelope can use: AES-128, AES-192, AES-256.
inline constexpr std::size_t kSigningKeyLengths[] = {16, 24, 32};
// What is wrong with a signing key that is set: nullopt when it is unset or
// empty (the service then opens no console, by design) or of a usable length.
std::optional<std::string> signingKeyLengthProblem();

// A whole number in [min, max]; `fallback` when unset or empty; a failure
// naming the variable when the value is anything else.
Result<std::uint64_t> wholeNumber(const char* name, std::uint64_t fallback, std::uint64_t min, std::uint64_t max);

// One line for each thing wrong with the settings as the environment holds
// them now, each naming its setting: an unset or unusable signing key, a
// malformed number, a switch that is neither "true" nor "false", a key file
// without a certificate. Files named by settings are not opened here.
std::vector<std::string> settingProblems();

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

// The grace a draining instance gives its open consoles (DRAIN_SECONDS); unset
// or empty: no drain, SIGTERM ends the process at once.
Result<std::optional<std::chrono::seconds>> readDrain();

// How the log is written (LOG_FORMAT, read once at start-up): "text" (also when
// unset or empty) or "json"; anything else fails, naming the variable.
enum class LogFormat { Text, Json };
Result<LogFormat> readLogFormat();

// Reads HANDSHAKE_TIMEOUT_SECONDS, REQUEST_HEAD_MEMORY_BYTES,
// TCP_KEEPALIVE_SECONDS, WS_MAX_MESSAGE_BYTES and PVE_API_TIMEOUT_SECONDS (the
// first malformed one fails), and the switch PVE_TLS_RESUMPTION.
Result<Limits> readLimits();

}  // namespace cg::settings
