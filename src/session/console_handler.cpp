#include "session/console_handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <mutex>

#include "encryption/decrypt_message.hpp"
#include "log/logger.hpp"
#include "metrics/console_metrics.hpp"
#include "common/blocking_pool.hpp"
#include "pve/vnc_config_steps.hpp"
#include "session/payload_request.hpp"
#include "types/vnc_config.hpp"
#include "ws/dial.hpp"
#include "ws/relay.hpp"
#include "ws/upgrade.hpp"
#include "settings/settings.hpp"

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

// The (node, VM id) flag of vnc_proxy_sessions says whether a console of that
// guest is open; it only drops to 0 when the registry holds no console of the
// guest any more. Registry change and flag change happen together under this
// lock, so a console opening while another closes cannot be left flagged 0.
std::mutex consoleFlagMutex;

void markOpen(ActiveSockets& registry, const std::string& node, const std::string& vmId) {
    std::lock_guard lock(consoleFlagMutex);
    registry.addActiveSocket(node, vmId);
    metrics::consoleMetrics().setSession(node, vmId, 1);
}

void markClosed(ActiveSockets& registry, const std::string& node, const std::string& vmId) {
    std::lock_guard lock(consoleFlagMutex);
    registry.removeActiveSocket(node, vmId);
    if (registry.countActiveSockets(node, vmId) == 0) metrics::consoleMetrics().setSession(node, vmId, 0);
}


asio::awaitable<void> runConsole(http::Context& ctx, ActiveSockets& registry, ConsoleLimits limits) {
    const auto claims = co_await verifiedPayload(ctx);
    if (!claims) co_return;
    // A ciphertext that is not a whole number of blocks throws here; the
    // recovery layer answers 500.
    const std::string record = encryption::DecryptMessage(claims->EncryptedPayload);
    auto decoded = types::DecodeVncConfig(record);
    if (!decoded) {
        co_await ctx.text(400, "Failed decoding VNC config");
        log::Error("Failed decoding VNC config", log::Value::error(decoded.error()));
        co_return;
    }
    types::VncConfig config = std::move(decoded.value());
    log::Info("Starting VNC Proxy for ", json::toLogValue(config.VmID), " on ", config.NodeName);

    const bool verifyCertificate = !settings::isOn("PVE_IGNORE_SSL");

    // The login blocks (libcurl): it runs off the I/O threads. (The closure is
    // named outside the co_await: GCC 12 destroys closure temporaries of a
    // co_await expression twice.)
    auto login = [config = std::move(config)]() mutable {
        config.GenerateApiTicket();
        return config;
    };
    config = co_await cg::runBlocking(std::move(login));

    HeaderList headers = pve::authHeaders(config);
    auto dial = co_await ws::Dial(config.GetVncUrl(), std::move(headers), verifyCertificate, limits.maxMessage,
                                  limits.nodeHandshakeTimeout);
    if (!dial.ok()) {
        if (dial.response)
            log::Error("Error connecting to PVE WebSocket:", log::Value::error(dial.error.text), " Status Message: ",
                       dial.response->status);
        else
            log::Error("Error connecting to PVE WebSocket:", log::Value::error(dial.error.text));
        // A console that could not be opened is a failure for the request log and
        // for alerting, not an empty success; the browser sees a failed handshake.
        co_await ctx.respond(502, "", "");
        co_return;
    }
    std::shared_ptr<ws::Connection> node = dial.connection;
    CloseOnExit closeNode{node};

    auto upgraded = co_await ws::Upgrade(ctx, limits.maxMessage);
    if (!upgraded) {
        log::Info("Failed upgrading WebSocket:", log::Value::error(upgraded.error()));
        co_return;
    }
    std::shared_ptr<ws::Connection> browser = upgraded.value();
    CloseOnExit closeBrowser{browser};  // declared after the node's guard: closed first

    const std::string vmId = json::ConvertToString(config.VmID);
    auto& m = metrics::consoleMetrics();
    m.totalProcessed.inc();
    m.currentSessions.inc();

    auto executor = co_await asio::this_coro::executor;
    auto fromNode = std::make_shared<ws::CompletionSignal>(executor);
    auto fromBrowser = std::make_shared<ws::CompletionSignal>(executor);
    asio::co_spawn(executor, ws::bridgeConnections(node, browser, fromNode), asio::detached);
    asio::co_spawn(executor, ws::bridgeConnections(browser, node, fromBrowser), asio::detached);
    markOpen(registry, config.NodeName, vmId);

    const int first = co_await ws::waitFirst(*fromNode, *fromBrowser);
    log::Info(first == 0 ? "Bridge from PVE to Client closed for " : "Bridge from Client to PVE closed for ",
              json::toLogValue(config.VmID));

    markClosed(registry, config.NodeName, vmId);
    m.currentSessions.dec();
    // The guards close the browser connection, then the node's, without close frames.
}

}  // namespace

http::Handler consoleHandler(ActiveSockets& registry, ConsoleLimits limits) {
    return [&registry, limits](http::Context& ctx) { return runConsole(ctx, registry, limits); };
}

}  // namespace cg::session
