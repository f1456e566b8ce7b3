/*
 * Takes the payload token from the query and has it decoded; a caller that gets nothing must not
 * answer again, because the 400 has already been sent.
 */
#include "session/payload_request.hpp"

#include "encryption/decode_payload.hpp"
#include "log/logger.hpp"

namespace cg::session {

boost::asio::awaitable<std::optional<types::PayloadClaim>> verifiedPayload(http::Context& ctx) {
    const std::string payload = ctx.query("payload");
    if (payload.empty()) {
        log::info("Received Request with missing Payload parameter");
        co_await ctx.text(400, "Missing payload parameter");
        co_return std::nullopt;
    }
    auto claims = encryption::DecodePayload(payload);
    if (!claims) {
        log::info("Received Request with invalid Payload parameter");
        co_await ctx.text(400, "Invalid Payload provided");
        // The client sees only the fixed sentence above; the reason goes to standard output.
        log::printLine(claims.error());
        co_return std::nullopt;
    }
    co_return std::move(claims).value();
}

}  // namespace cg::session
