/*
 * Process signals are answered by one coroutine on the I/O context, as ordinary code that may log,
 * allocate and call the server. It either reloads the certificate, starts a drain or ends the
 * process. The server is held by reference and must outlive that coroutine.
 */
#include "http/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "log/logger.hpp"

namespace cg::http {

namespace {

void setDisposition(int signo, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
}

void reloadTls(Server& server, const SignalPlan& plan) {
    if (!plan.loadTls) {
        log::info("Nothing to reload: serving plain HTTP");
        return;
    }
    auto loaded = plan.loadTls();
    if (!loaded) {
        log::error("TLS certificate not reloaded, keeping the previous one: " + loaded.error());
        return;
    }
    // Reached only with a loaded context, so a failed load changes nothing. The swap is posted to
    // the accept loop and may happen after the log line below.
    server.replaceTls(std::move(loaded).value());
    log::info("TLS certificate reloaded");
}

asio::awaitable<void> answerSignals(std::shared_ptr<asio::signal_set> signals, asio::io_context& io, Server& server,
                                    SignalPlan plan) {
    bool draining = false;
    for (;;) {
        const auto [error, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) co_return;
        switch (signo) {
            case SIGHUP:
                reloadTls(server, plan);
                break;
            case SIGTERM:
                // Whoever sends a second SIGTERM during a drain wants the process gone now.
                if (!plan.drain || draining) endBySignal(SIGTERM);
                // Only a first SIGTERM with a drain plan gets here, since endBySignal does not
                // return.
                draining = true;
                startDrain(io, server, *plan.drain);
                break;
            default:
                endBySignal(signo);
        }
    }
}

}  // namespace

void ignoreStraySignals() {
    // Call this before handleSignals: afterwards it would replace the signal set's SIGHUP handler
    // and reloads would stop.
    for (const int signo : {SIGHUP, SIGUSR1, SIGUSR2}) setDisposition(signo, SIG_IGN);
}

void handleSignals(asio::io_context& io, Server& server, SignalPlan plan) {
    // Shared with the coroutine, whose copy keeps the set alive after this function returns.
    auto signals = std::make_shared<asio::signal_set>(io, SIGTERM, SIGINT, SIGHUP);
    asio::co_spawn(io, answerSignals(signals, io, server, std::move(plan)), asio::detached);
}

void endBySignal(int signo) {
    // The default action must be back before the raise, or the signal set's handler would catch
    // the signal and the process would live on.
    setDisposition(signo, SIG_DFL);
    // A blocked signal would stay pending and raise would return, so it is unblocked first. If the
    // process still survives, SIGTERM (15) exits with 143.
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signo);
    // Still running: the kernel ignored the default action, as it does for
    // the first process of a PID namespace.
    ::_exit(128 + signo);
}

}  // namespace cg::http
