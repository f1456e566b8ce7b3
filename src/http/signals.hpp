#pragma once

// How the service answers the signals that operators, supervisors and
// terminals send, the same whether it runs under systemd, in a shell or as
// the first process of a container:
//   SIGTERM  ends the process at once (killed by the signal), or drains first
//            when a DrainPlan is given; a second SIGTERM during a drain ends it.
//   SIGINT   ends the process at once (killed by the signal).
//   SIGHUP   loads the TLS certificate and key again from the same files; new
//            handshakes get the new pair, open connections and consoles keep
//            theirs. A pair that fails to load is logged and the old one stays.
//   SIGUSR1, SIGUSR2  ignored.
// As the first process of a PID namespace (a container without an init) the
// kernel drops every signal whose disposition is the default, so SIGTERM and
// SIGINT are handled here rather than left to the default.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "http/drain.hpp"
#include "http/server.hpp"

namespace cg::http {

struct SignalPlan {
    // Set: SIGTERM drains (DRAIN_SECONDS) instead of ending the process at once.
    std::optional<DrainPlan> drain;
    // Loads the TLS pair again from its files; empty when serving plain HTTP.
    std::function<Result<std::shared_ptr<asio::ssl::context>>()> loadTls;
};

// Call first thing in main(): until handleSignals() runs, a hang-up or a
// stray SIGUSR1/SIGUSR2 must not end a starting process.
void ignoreStraySignals();

// Installs the answers above on `io`; call before the io_context runs.
void handleSignals(boost::asio::io_context& io, Server& server, SignalPlan plan);

// Ends the process as the default action of `signo` would; where that action
// does not apply (the first process of a PID namespace), exits with status
// 128 + signo, what a shell reports for a process killed by that signal.
[[noreturn]] void endBySignal(int signo);

}  // namespace cg::http
