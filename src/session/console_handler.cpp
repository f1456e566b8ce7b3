#include "session/console_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking_pool.hpp"
#include "encryption/decrypt_message.hpp"
#include "log/logger.hpp"
#include "metrics/console_attempt.hpp"
#include "metrics/console_metrics.hpp"
#include "metrics/relayed_bytes.hpp"
#include "pve/vnc_config_steps.hpp"
#include "session/console_ledger.hpp"
#include "session/payload_request.hpp"
#include "settings/settings.hpp"
#include "types/vnc_config.hpp"
#include "ws/dial.hpp"
#include "ws/relay.hpp"
#include "ws/upgrade.hpp"

namespace cg::session {
namespace {

namespace asio = boost::asio;

// Closes a connection on every way out of the scope that owns it.
struct CloseOnExit {
    std::shared_ptr<ws::Connection>& connection;
    ~CloseOnExit() {
        if (connection) connection->close();
    }
};

asio::awaitable<void> runConsole(http::Context& ctx, ConsoleLedger& ledger, ConsoleLimits limits) {
    metrics::ConsoleAttempt attempt(metrics::consoleOutcomes());  // a failure on every way out before the relays
    const auto claims = co_await verifiedPayload(ctx);
    if (!claims) co_return;
    attempt.reached(metrics::ConsoleStep::Record);
    // A ciphertext that is not a whole number of blocks throws here; the
    // recovery layer answers 500.
    const std::string record = encryption::DecryptMessage(claims->EncryptedPayload);
    auto decoded = types::decodeVncConfig(record);
    if (!decoded) {
        co_await ctx.text(400, "Failed decoding VNC config");
        log::error("Failed decoding VNC config", log::Value::error(decoded.error()));
        co_return;
    }
    types::VncConfig config = std::move(decoded.value());
    log::info("Starting VNC Proxy for ", json::toLogValue(config.VmID), " on ", config.NodeName);

    const bool verifyCertificate = !settings::isOn("PVE_IGNORE_SSL");
    attempt.reached(metrics::ConsoleStep::Login);

    // The login blocks (libcurl): it runs off the I/O threads. (The closure is
    // named outside the co_await: GCC 12 destroys closure temporaries of a
    // co_await expression twice.)
    auto login = [config = std::move(config)]() mutable {
        config.GenerateApiTicket();
        return config;
    };
    config = co_await cg::runBlocking(std::move(login));
    // A refused login leaves no ticket and shows only when the dial is refused.
    if (!config.ApiTicket.empty()) attempt.reached(metrics::ConsoleStep::Dial);

    HeaderList headers = pve::authHeaders(config);
    auto dial = co_await ws::dial(config.GetVncUrl(), std::move(headers), verifyCertificate, limits.maxMessage,
                                  limits.nodeHandshakeTimeout);
    if (!dial.ok()) {
        if (dial.response)
            log::error("Error connecting to PVE WebSocket:", log::Value::error(dial.error.text), " Status Message: ",
                       dial.response->status);
        else
            log::error("Error connecting to PVE WebSocket:", log::Value::error(dial.error.text));
        // A console that could not be opened is a failure for the request log and
        // for alerting, not an empty success; the browser sees a failed handshake.
        co_await ctx.respond(502, "", "");
        co_return;
    }
    std::shared_ptr<ws::Connection> node = dial.connection;
    CloseOnExit closeNode{node};

    attempt.reached(metrics::ConsoleStep::Upgrade);
    auto upgraded = co_await ws::upgrade(ctx, limits.maxMessage);
    if (!upgraded) {
        log::info("Failed upgrading WebSocket:", log::Value::error(upgraded.error()));
        co_return;
    }
    std::shared_ptr<ws::Connection> browser = upgraded.value();
    CloseOnExit closeBrowser{browser};  // declared after the node's guard: closed first

    // Counted from here, listed once the relays run, given back on every way
    // out (before the guards above close the connections).
    auto entry = ledger.open(config.NodeName, json::ConvertToString(config.VmID));

    auto executor = co_await asio::this_coro::executor;
    auto fromNode = std::make_shared<ws::CompletionSignal>(executor);
    auto fromBrowser = std::make_shared<ws::CompletionSignal>(executor);
    auto& relayed = metrics::relayedBytes();
    asio::co_spawn(executor, ws::bridgeConnections(node, browser, fromNode, &relayed.toBrowser), asio::detached);
    asio::co_spawn(executor, ws::bridgeConnections(browser, node, fromBrowser, &relayed.toNode), asio::detached);
    entry.list();
    attempt.opened();

    const int first = co_await ws::waitFirst(*fromNode, *fromBrowser);
    log::info(first == 0 ? "Bridge from PVE to Client closed for " : "Bridge from Client to PVE closed for ",
              json::toLogValue(config.VmID));

    // The entry leaves the books, then the guards close the browser
    // connection and the node's, without close frames.
}

}  // namespace

http::Handler consoleHandler(ActiveSockets& registry, ConsoleLimits limits) {
    auto ledger = std::make_shared<ConsoleLedger>(registry, metrics::consoleMetrics());
    return [ledger, limits](http::Context& ctx) { return runConsole(ctx, *ledger, limits); };
}

}  // namespace cg::session
