#include "http/drain.hpp"

#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>

#include "log/logger.hpp"

namespace cg::http {

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds(Clock::duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fs", std::chrono::duration<double>(d).count());
    return text;
}

asio::awaitable<void> drain(Server& server, DrainPlan plan) {
    const auto started = Clock::now();
    log::info("Drain started: waiting up to " + std::to_string(plan.grace.count()) + "s for " +
              std::to_string(plan.openConsoles()) + " open consoles");
    server.drain();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (plan.openConsoles() > 0 && Clock::now() - started < plan.grace) {
        tick.expires_after(
            std::min<Clock::duration>(std::chrono::milliseconds(100), plan.grace - (Clock::now() - started)));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    log::info("Drain ended: " + std::to_string(plan.openConsoles()) + " open consoles left after " +
              seconds(Clock::now() - started));
    // Consoles still open are cut here, as without a drain; nothing else needs
    // an orderly teardown, and the log lines are already written.
    ::_exit(0);
}

}  // namespace

void startDrain(asio::io_context& io, Server& server, DrainPlan plan) {
    asio::co_spawn(io, drain(server, std::move(plan)), asio::detached);
}

}  // namespace cg::http
