#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace cg {

// Standard padded base64 (RFC 4648 section 4) of `bytes`: the form of HTTP
// Basic credentials and of the WebSocket handshake keys.
std::string base64Encode(std::string_view bytes);

// Unpadded base64url (RFC 4648 section 5) of `bytes`: the form of token parts.
std::string base64UrlEncode(std::string_view bytes);

// Decodes unpadded base64url. Carriage returns and line feeds are skipped; the
// unused low bits of the last character are not checked. Failure text:
// "illegal base64 data at input byte N", where N is the offset of the first
// character outside the alphabet ("=" included), or, when the characters end
// with a lone one that cannot make a byte, the offset of the text's last byte.
Result<std::string> base64UrlDecode(std::string_view text);

}  // namespace cg
