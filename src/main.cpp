// consolegate: opens Proxmox VE guest consoles for browsers from signed tokens.
// This file only wires the modules together in their start-up order.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <thread>

#include <sys/resource.h>


#include "common/memory.hpp"
#include "development/dev_routes.hpp"
#include "http/drain.hpp"
#include "http/recovery.hpp"
#include "http/request_log.hpp"
#include "http/server.hpp"
#include "log/logger.hpp"
#include "metrics/console_metrics.hpp"
#include "metrics/prometheus.hpp"
#include "net/io_threads.hpp"
#include "pve/http_client.hpp"
#include "recording/recorder.hpp"
#include "recording/replay_routes.hpp"
#include "session/active_sockets.hpp"
#include "session/console_handler.hpp"
#include "session/status_endpoint.hpp"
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

int serve(cg::http::Router& router, const cg::settings::Limits& limits, std::optional<std::chrono::seconds> drain,
          const cg::recording::Recorder* recorder) {
    cg::net::IoThreads io(std::thread::hardware_concurrency());
    std::shared_ptr<boost::asio::ssl::context> tls;
    const std::string certFile = cg::settings::text("TLS_CERT");
    if (!certFile.empty()) {
        auto loaded = cg::http::loadServerTls(certFile, cg::settings::text("TLS_KEY"));
        if (!loaded) {
            std::cerr << loaded.error() << std::endl;
            return 1;
        }
        tls = loaded.value();
    }
    const cg::http::FrontLimits front{limits.handshakeTimeout, limits.headMemory, cg::net::processKeepAlive()};
    cg::http::Server server(io.contexts(), router, tls, front);
    // Only a draining instance shares its port with its successor; otherwise a
    // busy port must still fail the start.
    if (auto listening = server.listen(8080, drain.has_value()); !listening) {
        std::cerr << listening.error() << std::endl;
        return 1;
    }
    server.start(drain.has_value());
    cg::returnFreedMemoryEvery(io.first(), std::chrono::seconds(30));
    if (drain) {
        // A console's recording closes just after its console: the drain waits for both.
        cg::http::drainOnSigterm(io.first(), server, {*drain, [recorder] {
            const double consoles = cg::metrics::consoleMetrics().currentSessions.value();
            const double recordings = recorder ? recorder->openRecordings() : 0;
            return static_cast<std::size_t>(std::max(consoles, recordings));
        }});
    }

    io.run();
    return 0;
}

}  // namespace

int main() {
    // Settings may come from .env; this runs before anything reads one.
    cg::settings::loadDotEnv();

    // A peer that goes away must not end the process; writes report EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    // The blocking pool may grow to many threads; their allocations share a few arenas.
    cg::limitAllocatorArenas(4);
    // Before any thread: libcurl's global set-up is not safe beside others.
    cg::pve::initHttpClient();

    // The console metrics exist from the start, whether or not they are served.
    cg::metrics::consoleMetrics();

    cg::session::ActiveSockets activeSockets;
    const auto startTime = std::chrono::steady_clock::now();
    cg::log::Init();
    const auto limits = cg::settings::readLimits();
    if (!limits) {
        std::cerr << limits.error() << std::endl;
        return 1;
    }
    cg::net::setProcessKeepAlive({limits->keepAlive});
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
