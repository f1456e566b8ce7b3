// consolegate: opens Proxmox VE guest consoles for browsers from signed tokens.
// This file only wires the modules together in their start-up order.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include <sys/resource.h>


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
#include "pve/http_client.hpp"
#include "recording/recorder.hpp"
#include "recording/replay_routes.hpp"
#include "session/active_sockets.hpp"
#include "session/console_handler.hpp"
#include "session/status_endpoint.hpp"
#include "ws/dial.hpp"
#include "settings/env_file.hpp"
#include "settings/recording_settings.hpp"
#include "settings/settings.hpp"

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

int serve(cg::http::Router& router, const cg::settings::Limits& limits, std::optional<std::chrono::seconds> drain,
          const cg::recording::Recorder* recorder) {
    cg::net::IoThreads io(std::thread::hardware_concurrency());
    for (auto* context : io.contexts()) cg::pve::prepareApiCalls(*context);
    std::shared_ptr<boost::asio::ssl::context> tls;
    cg::http::SignalPlan signals;
    const std::string certFile = cg::settings::text("TLS_CERT");
    if (!certFile.empty()) {
        // Read once here; SIGHUP reads the same files again.
        signals.loadTls = [certFile, keyFile = cg::settings::text("TLS_KEY")] {
            return cg::http::loadServerTls(certFile, keyFile);
        };
        auto loaded = signals.loadTls();
        if (!loaded) {
            std::cerr << loaded.error() << std::endl;
            return 1;
        }
        tls = loaded.value();
    }
    const cg::http::FrontLimits front{limits.handshakeTimeout, limits.headMemory, cg::net::processKeepAlive(),
                                      cg::settings::isOn("PROXY_PROTOCOL")};
    cg::http::Server server(io.contexts(), router, tls, front);
    if (drain) {
        // Consoles still logging in or dialling are waited for like open ones,
        // and a console's recording closes just after its console.
        signals.drain = cg::http::DrainPlan{*drain, [recorder] {
            const std::size_t consoles = cg::session::consolesUnderWay();
            const std::size_t recordings = recorder ? static_cast<std::size_t>(recorder->openRecordings()) : 0;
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

    io.run();
    return 0;
}

}  // namespace

int main() {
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
    const auto logFormat = cg::settings::readLogFormat();
    if (!logFormat) {
        std::cerr << logFormat.error() << std::endl;
        return 1;
    }
    if (logFormat.value() == cg::settings::LogFormat::Json) cg::log::setFormat(cg::log::Format::Json);
    const auto limits = cg::settings::readLimits();
    if (!limits) {
        std::cerr << limits.error() << std::endl;
        return 1;
    }
    cg::net::setProcessKeepAlive({limits->keepAlive});
    cg::pve::setApiTimeLimit(limits->apiTimeout);
    cg::pve::setTlsResumption(limits->nodeTlsResumption);
    cg::ws::setTlsResumption(limits->nodeTlsResumption);
    const auto drain = cg::settings::readDrain();
    if (!drain) {
        std::cerr << drain.error() << std::endl;
        return 1;
    }

    const auto recording = cg::settings::readRecording();
    if (!recording) {
        std::cerr << recording.error() << std::endl;
        return 1;
    }
    // Lives past the I/O threads: the last consoles' files are written on the way out.
    std::shared_ptr<cg::recording::Recorder> recorder;
    if (recording.value())
        recorder = cg::recording::startRecorder(*recording.value(), limits->maxMessage, cg::http::requestLogHostName());

    cg::http::Router router;
    router.use(cg::http::requestLog(cg::http::requestLogHostName()));
    router.use(cg::http::recovery());
    router.get("/ready", [](cg::http::Context& ctx) { return ctx.text(200, "OK"); });
    router.get("/status", cg::session::statusEndpoint(startTime, activeSockets));
    router.get("/", cg::session::consoleHandler(activeSockets, {limits->maxMessage, limits->handshakeTimeout}, recorder));
    cg::metrics::InitPrometheus(router);
    cg::recording::InitRecordingRoutes(router, recording.value());
    cg::development::RegisterDevSetup(router);

    cg::log::info("Start listening on port 8080");
    return serve(router, limits.value(), drain.value(), recorder.get());
}
