#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/header_list.hpp"
#include "common/result.hpp"

namespace cg::pve {

// The one HTTP exchange the Proxmox calls make: a POST on a fresh libcurl
// handle (fresh connection, fresh cookie store), dropped afterwards. It runs on
// the calling coroutine's io_context (see curl_driver.hpp): no thread waits for
// it, and one that hangs holds nothing but its own socket and memory until its
// time limit.
//
// Transport rules, all read from the environment at the moment of the call:
// - TLS is verified against the trusted roots and the host name unless
//   PVE_IGNORE_SSL is exactly "true". SSL_CERT_FILE / SSL_CERT_DIR, when set,
//   name the roots, so this client and the OpenSSL-based console dial trust the
//   same certificates.
// - The proxy comes from HTTPS_PROXY (else https_proxy), the exclusions from
//   NO_PROXY (else no_proxy); libcurl's own environment lookup (which would also
//   take ALL_PROXY) is switched off.
// - Names are looked up with Asio (name_lookup.hpp), never on a thread per call.
// - Connecting (name lookup, TCP, TLS) gives up after 30 s, the TLS handshake
//   alone after 10 s; TCP keep-alive every 30 s. The whole call, redirects
//   included, gives up at the API time limit (PVE_API_TIMEOUT_SECONDS, set
//   once at start), and as soon as the awaiting coroutine is cancelled (the
//   browser that wanted it left); its connection is closed then.
// - Nine redirects are followed, only to https: a redirect to any other scheme
//   fails the call before anything is sent there, so the password never travels
//   in clear. A 301, 302 or 303 turns the POST into a GET without a body (as
//   browsers do); 307 and 308 send the form again. Cookies an answer sets go
//   with the rest of the chain; the caller's headers (the ticket cookie and
//   CSRF token) only to the scheme, host and port they were meant for.
//   A tenth redirect fails the call.
// - TLS sessions are resumed between the calls of one io_context; nothing else
//   is carried from one call to the next.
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

inline constexpr std::chrono::seconds kDefaultApiTimeLimit{30};

// Initialises libcurl for the process. main calls it before any thread starts
// (curl_global_init must not race with other threads); each call of postToPve
// calls it again, harmlessly, so tests need not.
void initHttpClient();

// Makes `io`'s API client now rather than with its first call: its libcurl
// multi handle holds two descriptors for good, and the process should hold the
// same descriptors whatever its traffic, so that a leak shows as a difference.
void prepareApiCalls(boost::asio::io_context& io);

// The longest one API call may take, from its start to its whole answer,
// redirects included. main sets it once at start (PVE_API_TIMEOUT_SECONDS).
void setApiTimeLimit(std::chrono::seconds limit);
std::chrono::seconds apiTimeLimit();

// Whether API calls to a node resume the TLS session of an earlier call on the
// same I/O thread (a shorter handshake; the node's API sees nothing of it: no
// cookie or connection is shared). Off unless main turns it on at start
// (PVE_TLS_RESUMPTION): then each call starts afresh, as it always did.
void setTlsResumption(bool on);
bool tlsResumption();

// Sends the POST and waits, without blocking a thread, for the whole answer.
// Run it on an io_context's executor (each io_context drives its own calls).
// The failure text names the method and address, e.g.
//   Post "https://pve:8006/api2/json/access/ticket": Couldn't connect to server: ...
//   Post "https://pve:8006/api2/json/access/ticket": timed out after 30s (PVE_API_TIMEOUT_SECONDS)
boost::asio::awaitable<Result<PveHttpAnswer>> postToPve(PveHttpRequest request);

// Whether a Content-Type value names JSON: ignoring letter case, "application/"
// or "text/" followed by a subtype (up to ";" or the end) that contains "json".
bool isJsonContentType(std::string_view contentType);

// Inflates a gzip body (one or more members); the failure text says why.
Result<std::string> inflateGzip(std::string_view compressed, std::size_t maxBytes);

}  // namespace cg::pve
