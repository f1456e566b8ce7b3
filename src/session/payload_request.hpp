#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "http/context.hpp"
#include "types/payload_claim.hpp"

namespace cg::session {

// The verified claims of the request's "payload" token. A missing or refused
// token is answered here (400 "Missing payload parameter" / "Invalid Payload
// provided", with its log line, and the refusal's text as a bare line on
// standard output) and gives nothing.
boost::asio::awaitable<std::optional<types::PayloadClaim>> verifiedPayload(http::Context& ctx);

}  // namespace cg::session
