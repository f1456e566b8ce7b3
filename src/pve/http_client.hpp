#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/header_list.hpp"
#include "common/result.hpp"

namespace cg::pve {

// The one HTTP exchange the Proxmox calls make: a POST on a fresh libcurl
// handle (fresh connection, fresh cookie store), dropped afterwards.
//
// Transport rules, all read from the environment at the moment of the call:
// - TLS is verified against the trusted roots and the host name unless
//   PVE_IGNORE_SSL is exactly "true". SSL_CERT_FILE / SSL_CERT_DIR, when set,
//   name the roots, so this client and the OpenSSL-based console dial trust the
//   same certificates.
// - The proxy comes from HTTPS_PROXY (else https_proxy), the exclusions from
//   NO_PROXY (else no_proxy); libcurl's own environment lookup (which would also
//   take ALL_PROXY) is switched off.
// - Connecting (name lookup, TCP, TLS) gives up after 30 s, the TLS handshake
//   alone after 10 s (checked about once a second); TCP keep-alive every 30 s;
//   no limit on waiting for the answer.
// - Nine redirects are followed; a tenth fails the call.
// - No Accept header; "Accept-Encoding: gzip" is sent and a gzip answer is
//   inflated here (a truncated or corrupt stream fails the call).
// - An answer body beyond kMaxPveAnswerBytes (before or after inflating) fails
//   the call, so a hostile node cannot exhaust memory.
struct PveHttpRequest {
    std::string url;
    HeaderList headers;               // sent as given (names already canonical)
    std::optional<std::string> form;  // urlencoded body; none: an empty POST without Content-Type
};

struct PveHttpAnswer {
    long status = 0;
    std::string contentType;  // the first Content-Type of the final answer, "" when absent
    std::string body;         // inflated when the answer was gzip-encoded
};

inline constexpr std::size_t kMaxPveAnswerBytes = std::size_t{4} << 20;
inline constexpr const char* kPveUserAgent = "consolegate";

// Initialises libcurl for the process. main calls it before any thread starts
// (curl_global_init must not race with other threads); each call of postToPve
// calls it again, harmlessly, so tests need not.
void initHttpClient();

// Sends the POST and waits for the whole answer. Blocks the calling thread: run
// it off the I/O threads (cg::runBlocking). Thread-safe.
// The failure text names the method and address, e.g.
//   Post "https://pve:8006/api2/json/access/ticket": Couldn't connect to server: ...
Result<PveHttpAnswer> postToPve(const PveHttpRequest& request);

// Whether a Content-Type value names JSON: ignoring letter case, "application/"
// or "text/" followed by a subtype (up to ";" or the end) that contains "json".
bool isJsonContentType(std::string_view contentType);

// Inflates a gzip body (one or more members); the failure text says why.
Result<std::string> inflateGzip(std::string_view compressed, std::size_t maxBytes);

}  // namespace cg::pve
