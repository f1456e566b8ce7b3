#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace cg::types {

// The claims of the payload token: the envelope of the console record beside
// the registered claims of RFC 7519. Dates are whole seconds since the epoch.
struct PayloadClaim {
    std::string EncryptedPayload;           // "encryptedPayload", always written
    std::string Issuer;                     // "iss", left out when empty
    std::string Subject;                    // "sub", left out when empty
    std::vector<std::string> Audience;      // "aud", left out when empty, written as a list
    std::optional<std::int64_t> ExpiresAt;  // "exp"
    std::optional<std::int64_t> NotBefore;  // "nbf"
    std::optional<std::int64_t> IssuedAt;   // "iat"
    std::string ID;                         // "jti", left out when empty

    friend bool operator==(const PayloadClaim&, const PayloadClaim&) = default;
};

// Reads the claims JSON. Keys match exactly, else without regard to case; other
// members are ignored; null counts as an empty object. A date is a number or a
// text holding a number literal, in seconds (a fraction is dropped toward the
// earlier second, a value beyond the 64-bit range saturates); null means absent.
// "aud" is a text or a list of texts. Failure texts: "could not parse
// NumericData: ...", "could not convert json number value to float: ...",
// "invalid type for claim", or the JSON reader's text.
Result<PayloadClaim> decodePayloadClaim(std::string_view text);

// The claims JSON in member order, absent members left out, dates as integers.
std::string encodePayloadClaim(const PayloadClaim& claims);

}  // namespace cg::types
