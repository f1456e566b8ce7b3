#include "session/console_handler.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>
#include <string>

#include "encryption/decrypt_message.hpp"
#include "log/logger.hpp"
#include "metrics/console_attempt.hpp"
#include "metrics/console_metrics.hpp"
#include "metrics/relayed_bytes.hpp"
#include "pve/vnc_config_steps.hpp"
#include "session/console_ledger.hpp"
#include "session/console_recording.hpp"
#include "session/payload_request.hpp"
#include "settings/settings.hpp"
#include "types/vnc_config.hpp"
#include "ws/dial.hpp"
#include "ws/relay.hpp"
#include "ws/upgrade.hpp"

namespace cg::session {
namespace {

namespace asio = boost::asio;

std::atomic<std::size_t> underWay{0};

// Counts a console request for as long as its handler runs.
struct UnderWay {
    UnderWay() { ++underWay; }
    ~UnderWay() { --underWay; }
    UnderWay(const UnderWay&) = delete;
    UnderWay& operator=(const UnderWay&) = delete;
};

// GCC 12 wrongly reports Asio's coroutine frame allocator where the race below
// is inlined (GCC PR 109224).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Logs in to the node while watching the browser's connection: a browser that
// leaves (a browser sends nothing before its 101) ends the login at once, and
// with it the API call. True when the browser left first.
asio::awaitable<bool> logInUnlessBrowserLeaves(http::Context& ctx, types::VncConfig& config) {
    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (config.GenerateApiTicket() || ctx.untilClientLeaves());
    co_return first.index() == 1;
}

// Closes a connection on every way out of the scope that owns it.
struct CloseOnExit {
    std::shared_ptr<ws::Connection>& connection;
    ~CloseOnExit() {
        if (connection) connection->close();
    }
};

// The console record the request's token carries, or nothing (answered and
// logged here). In a coroutine of its own, so the token's claims and the
// decrypted text are gone once the record is out, not kept for the console's life.
asio::awaitable<std::optional<types::VncConfig>> consoleRecord(http::Context& ctx, metrics::ConsoleAttempt& attempt) {
    const auto claims = co_await verifiedPayload(ctx);
    if (!claims) co_return std::nullopt;
    attempt.reached(metrics::ConsoleStep::Record);
    // A ciphertext that is not a whole number of blocks throws here; the
    // recovery layer answers 500.
    const std::string record = encryption::DecryptMessage(claims->EncryptedPayload);
    auto decoded = types::decodeVncConfig(record);
    if (!decoded) {
        co_await ctx.text(400, "Failed decoding VNC config");
        log::error("Failed decoding VNC config", log::Value::error(decoded.error()));
        co_return std::nullopt;
    }
    co_return std::move(decoded).value();
}

// A secret's bytes are overwritten and its memory given back.
void forget(std::string& secret) {
    OPENSSL_cleanse(secret.data(), secret.size());
    std::string().swap(secret);
}

// Logs in to the node and dials its console, or answers and logs why not (a
// null connection). In a coroutine of its own, so what setting up needed (the
// dial's answer, the request headers, the awaiters) is gone while the console
// runs: a console may stay open for hours.
asio::awaitable<std::shared_ptr<ws::Connection>> openNodeConsole(http::Context& ctx, types::VncConfig& config,
                                                                 metrics::ConsoleAttempt& attempt,
                                                                 const ConsoleLimits& limits) {
    const bool verifyCertificate = !settings::nodeCertificatesIgnored();
    attempt.reached(metrics::ConsoleStep::Login);

    const bool browserLeft = co_await logInUnlessBrowserLeaves(ctx, config);
    if (browserLeft) {
        ctx.addError("the client left before its console opened");
        co_return nullptr;
    }
    // A refused login leaves no ticket and shows only when the dial is refused.
    if (!config.ApiTicket.empty()) attempt.reached(metrics::ConsoleStep::Dial);

    HeaderList headers = pve::authHeaders(config);
    auto dial = co_await ws::dial(config.GetVncUrl(), std::move(headers), verifyCertificate, limits.maxMessage,
                                  limits.nodeHandshakeTimeout);
    if (!dial) {
        const ws::DialFailure& failed = dial.failure();
        if (failed.response)
            log::error("Error connecting to PVE WebSocket:", log::Value::error(failed.error.text),
                       " Status Message: ", failed.response->status);
        else
            log::error("Error connecting to PVE WebSocket:", log::Value::error(failed.error.text));
        // A console that could not be opened is a failure for the request log and
        // for alerting, not an empty success; the browser sees a failed handshake.
        co_await ctx.respond(502, "", "");
        co_return nullptr;
    }
    co_return dial.value();
}

asio::awaitable<void> runConsole(http::Context& ctx, ConsoleLedger& ledger, ConsoleLimits limits,
                                 recording::Recorder* recorder) {
    const UnderWay counted;
    metrics::ConsoleAttempt attempt(metrics::consoleOutcomes());  // a failure on every way out before the relays
    auto record = co_await consoleRecord(ctx, attempt);
    if (!record) co_return;
    types::VncConfig& config = *record;  // not moved out: the frame would hold the record twice
    log::info("Starting VNC Proxy for ", json::toLogValue(config.VmID), " on ", config.NodeName);

    std::shared_ptr<ws::Connection> node = co_await openNodeConsole(ctx, config, attempt, limits);
    if (!node) co_return;
    CloseOnExit closeNode{node};
    // The console may stay open for hours; the node's credentials are not
    // needed once its console is dialled.
    forget(config.NodePassword);
    forget(config.ApiTicket);
    forget(config.CSRFPreventionToken);
    forget(config.VncProxyTicket);

    // A recording that cannot start fails the console like a failed dial.
    ConsoleRecording recording = co_await ConsoleRecording::start(recorder, config, ctx);
    if (recording.refused()) {  // answered like a failed dial
        co_await ctx.respond(502, "", "");
        co_return;
    }

    attempt.reached(metrics::ConsoleStep::Upgrade);
    auto upgraded = co_await ws::upgrade(ctx, limits.maxMessage);
    if (!upgraded) {
        recording.discard();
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
    asio::co_spawn(
        executor,
        ws::bridgeConnections(node, browser, fromNode, &relayed.toBrowser, recording.observer(recording::From::Node)),
        asio::detached);
    asio::co_spawn(executor,
                   ws::bridgeConnections(browser, node, fromBrowser, &relayed.toNode,
                                         recording.observer(recording::From::Browser)),
                   asio::detached);
    entry.list();
    attempt.opened();

    const int first = co_await recording.waitFirst(*fromNode, *fromBrowser);
    if (first == 2)
        log::write(log::Level::Warning,
                   log::join({"Closing the console of ", json::toLogValue(config.VmID), ": its recording stopped and ",
                              settings::names::kRecordingRequired, " is true"}),
                   recording.logFields());
    else if (log::enabled(log::Level::Info))
        log::write(
            log::Level::Info,
            log::join({first == 0 ? "Bridge from PVE to Client closed for " : "Bridge from Client to PVE closed for ",
                       json::toLogValue(config.VmID)}),
            recording.logFields());
    recording.finish(first);

    // The entry leaves the books, then the guards close the browser
    // connection and the node's, without close frames.
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

std::size_t consolesUnderWay() { return underWay.load(); }

http::Handler consoleHandler(ActiveSockets& registry, ConsoleLimits limits,
                             const std::shared_ptr<recording::Recorder>& recorder) {
    auto ledger = std::make_shared<ConsoleLedger>(registry, metrics::consoleMetrics());
    return [ledger, limits, recorder](http::Context& ctx) { return runConsole(ctx, *ledger, limits, recorder.get()); };
}

}  // namespace cg::session
