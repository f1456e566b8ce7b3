// consolegate: opens Proxmox VE guest consoles for browsers from signed tokens.
// This file only wires the modules together in their start-up order.
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <system_error>

#include "common/build_info.hpp"
#include "common/memory.hpp"
#include "development/dev_routes.hpp"
#include "http/drain.hpp"
#include "http/recovery.hpp"
#include "http/request_log.hpp"
#include "http/server.hpp"
#include "http/signals.hpp"
#include "log/logger.hpp"
#include "metrics/console_metrics.hpp"
#include "metrics/prometheus.hpp"
#include "metrics/service_metrics.hpp"
#include "net/io_threads.hpp"
#include "net/usable_processors.hpp"
#include "pve/http_client.hpp"
#include "recording/recorder.hpp"
#include "recording/replay_routes.hpp"
#include "session/active_sockets.hpp"
#include "session/console_handler.hpp"
#include "session/status_endpoint.hpp"
#include "settings/env_file.hpp"
#include "settings/settings.hpp"
#include "ws/dial.hpp"

namespace {

// Many consoles need many descriptors (two each): take what the hard limit allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What is wrong but does not stop the start: one line each on standard error,
// while the log on standard output stays as it is.
void warnAboutSettings(const cg::Status& dotEnv) {
    if (!dotEnv) std::cerr << "warning: " << dotEnv.error() << std::endl;
    if (auto key = cg::settings::signingKeyLengthProblem()) std::cerr << "warning: " << *key << std::endl;
}

int serve(cg::http::Router& router, const cg::settings::Settings& settings, const cg::recording::Recorder* recorder) {
    const std::optional<std::chrono::seconds> drain = settings.drain;
    cg::net::IoThreads io(cg::net::usableProcessors());
    for (auto* context : io.contexts()) cg::pve::prepareApiCalls(*context);
    std::shared_ptr<boost::asio::ssl::context> tls;
    cg::http::SignalPlan signals;
    if (settings.tls.https()) {
        // Read once here; SIGHUP reads the same files again.
        signals.loadTls = [files = settings.tls] { return cg::http::loadServerTls(files.certificate, files.key); };
        auto loaded = signals.loadTls();
        if (!loaded) {
            std::cerr << loaded.error() << std::endl;
            return 1;
        }
        tls = loaded.value();
    }
    const cg::http::FrontLimits front{settings.limits.handshakeTimeout, settings.limits.headMemory,
                                      cg::net::processKeepAlive(), settings.proxyProtocol};
    cg::http::Server server(io.contexts(), router, tls, front);
    if (drain) {
        // Consoles still logging in or dialling are waited for like open ones,
        // and a console's recording closes just after its console.
        signals.drain = cg::http::DrainPlan{*drain, [recorder] {
                                                const std::size_t consoles = cg::session::consolesUnderWay();
                                                const std::size_t recordings =
                                                    recorder ? static_cast<std::size_t>(recorder->openRecordings()) : 0;
                                                return std::max(consoles, recordings);
                                            }};
    }
    // Answered from before the port opens: a client that sees the port may
    // signal at once, and as the first process of a PID namespace a signal
    // that arrives while its disposition is the default would be lost.
    cg::http::handleSignals(io.first(), server, std::move(signals));
    // Only a draining instance shares its port with its successor; otherwise a
    // busy port must still fail the start.
    if (auto listening = server.listen(8080, drain.has_value()); !listening) {
        std::cerr << listening.error() << std::endl;
        return 1;
    }
    server.start(drain.has_value());
    cg::returnFreedMemoryEvery(io.first(), std::chrono::seconds(30));

    try {
        io.run();
    } catch (const std::system_error& e) {
        // Only at start: an I/O thread that cannot be started (a task limit).
        std::cerr << "Failed to start the I/O threads: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace

int main() {
    cg::fixAllocatorThresholds();
    // A hang-up while starting must not end the process; the answers to the
    // signals are installed once the server exists.
    cg::http::ignoreStraySignals();
    // A peer that goes away must not end the process; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    // Settings may come from .env; this runs before anything reads one.
    const cg::Status dotEnv = cg::settings::loadDotEnv();
    warnAboutSettings(dotEnv);

    raiseDescriptorLimit();
    // Before any thread: libcurl's global set-up is not safe beside others.
    cg::pve::initHttpClient();

    // The console metrics exist from the start, whether or not they are served.
    cg::metrics::consoleMetrics();
    cg::metrics::registerServiceMetrics(cg::buildVersion(), cg::buildCommit());

    cg::session::ActiveSockets activeSockets;
    const auto startTime = std::chrono::steady_clock::now();
    cg::log::Init();
    // Every setting read at start-up, read here once; a malformed one stops the start.
    const auto read = cg::settings::read();
    if (!read) {
        std::cerr << read.error() << std::endl;
        return 1;
    }
    const cg::settings::Settings& settings = read.value();
    if (settings.logFormat == cg::settings::LogFormat::Json) cg::log::setFormat(cg::log::Format::Json);
    const cg::settings::Limits& limits = settings.limits;
    cg::net::setProcessKeepAlive({limits.keepAlive});
    cg::pve::setApiTimeLimit(limits.apiTimeout);
    cg::pve::setTlsResumption(limits.nodeTlsResumption);
    cg::ws::setTlsResumption(limits.nodeTlsResumption);

    // Lives past the I/O threads: the last consoles' files are written on the way out.
    std::shared_ptr<cg::recording::Recorder> recorder;
    if (settings.recording) try {
            recorder =
                cg::recording::startRecorder(*settings.recording, limits.maxMessage, cg::http::requestLogHostName());
        } catch (const std::system_error& e) {
            // No writer thread (a task limit): consoles must not run unrecorded.
            std::cerr << "Failed to start the recordings' writer: " << e.what() << std::endl;
            return 1;
        }

    cg::http::Router router;
    router.use(cg::http::requestLog(cg::http::requestLogHostName()));
    router.use(cg::http::recovery());
    router.get("/ready", [](cg::http::Context& ctx) { return ctx.text(200, "OK"); });
    router.get("/status", cg::session::statusEndpoint(startTime, activeSockets));
    router.get("/", cg::session::consoleHandler(activeSockets, {limits.maxMessage, limits.handshakeTimeout}, recorder));
    cg::metrics::InitPrometheus(router, settings.metrics);
    cg::recording::InitRecordingRoutes(router, settings.recording, settings.recordingViewer);
    cg::development::RegisterDevSetup(router, {settings.development, settings.tls.https()});

    cg::log::info("Start listening on port 8080");
    return serve(router, settings, recorder.get());
}
