#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "types/payload_claim.hpp"

namespace cg::encryption {

// Verifies a payload token (JWS compact form, HS256/HS384/HS512 keyed with the
// value of JWT_SIGN_KEY at the time of the call, no leeway on exp and nbf) and
// returns its claims, or the reason it was refused, as in
// "token is malformed: token contains an invalid number of segments" or
// "token has invalid claims: token is expired". Logs nothing.
Result<types::PayloadClaim> DecodePayload(std::string_view token);

// Signs `claims` with HS256 under JWT_SIGN_KEY after setting IssuedAt to now
// and, when absent, ExpiresAt to now + 24 hours. On failure logs it and returns
// the error text ("signing key not available" when JWT_SIGN_KEY is empty); the
// caller then goes on with an empty token.
Result<std::string> EncodePayload(types::PayloadClaim& claims);

}  // namespace cg::encryption
