#pragma once

// The pieces of the RFC 6455 opening handshake that both ends share.

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace cg::ws {

// Sec-WebSocket-Accept for a Sec-WebSocket-Key: base64(SHA-1(key + GUID)).
std::string acceptKey(std::string_view key);

// A fresh Sec-WebSocket-Key: 16 bytes from the CSPRNG in standard base64
// (empty if the random source failed).
std::string newChallengeKey();

// True when `key` is the padded standard base64 form of exactly 16 bytes.
bool isValidChallengeKey(std::string_view key);

// True when some line of header `name` holds `token` in its comma-separated
// list (elements trimmed of blanks, compared without regard to ASCII case).
bool headerHasToken(const boost::beast::http::fields& fields, std::string_view name, std::string_view token);

}  // namespace cg::ws
