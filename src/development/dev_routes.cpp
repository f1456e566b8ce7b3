#include "development/dev_routes.hpp"

#include <cstdlib>

#include "encryption/decode_payload.hpp"
#include "encryption/decrypt_message.hpp"
#include "log/logger.hpp"
#include "session/payload_request.hpp"
#include "settings/settings.hpp"
#include "types/payload_claim.hpp"
#include "types/vnc_config.hpp"

namespace cg::development {
namespace {

namespace asio = boost::asio;

// GET /vnc: plays the issuing application. Builds a console record from the query,
// gets a VNC ticket from the node, seals the record into a payload token and
// answers a page that opens the noVNC client on this service with that token.
asio::awaitable<void> vncPage(http::Context& ctx, bool tls) {
    const std::string host = ctx.query("host");
    const std::string vm = ctx.query("vm");
    log::info("Generating VNC URL for " + vm + " on " + host);

    types::VncConfig config;
    config.NodeUrl = host;
    config.NodeName = ctx.query("node");
    config.NodeUser = ctx.query("user");
    config.NodePassword = ctx.query("password");
    config.VmID = cg::json::DynamicValue::text(vm);
    config.NodePort = cg::json::DynamicValue::text(ctx.queryValue("port").value_or("8006"));
    config.Virtualization = ctx.queryValue("type").value_or("qemu");
    co_await config.GenerateVncTicket();

    types::PayloadClaim claims;
    claims.EncryptedPayload = encryption::EncryptMessage(types::encodeVncConfig(config));
    auto token = encryption::EncodePayload(claims);

    const std::string novncHost = settings::devNovncHost();
    PageValues page;
    page.novncHost = novncHost.empty() ? std::string(kDefaultNovncHost) : novncHost;
    page.pageHost = pageHostFrom(ctx.header("Host"));
    page.vncPassword = settings::devVncPassword();
    page.token = token ? token.value() : "";
    page.tls = tls;
    co_await ctx.respond(200, "text/html; charset=utf-8", composeDevPage(page));
}

// GET /dump: verifies a payload token and logs the record it carries, password masked.
asio::awaitable<void> dumpPayload(http::Context& ctx) {
    const auto claims = co_await session::verifiedPayload(ctx);
    if (!claims) co_return;
    const std::string record = encryption::DecryptMessage(claims->EncryptedPayload);
    if (record.empty()) {
        // An envelope that yields nothing was not dumped; saying so would be a lie.
        co_await ctx.text(400, "Failed decoding VNC config");
        log::error("Failed decoding VNC config", log::Value::error(types::decodeVncConfig(record).error()));
        co_return;
    }
    log::info(maskNodePassword(record));
    co_await ctx.text(200, "The decoded payload has been dumped to the console");
}

}  // namespace

void RegisterDevSetup(http::Router& router, DevSettings dev) {
    if (!dev.on) return;
    log::warning("Running in dev mode, for production use unset ", settings::names::kDevMode);
    router.get("/vnc", [tls = dev.tls](http::Context& ctx) { return vncPage(ctx, tls); });
    router.get("/dump", dumpPayload);
}

}  // namespace cg::development
