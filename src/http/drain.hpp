#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>

#include "http/server.hpp"

namespace cg::http {

// A rolling restart without cutting consoles: on SIGTERM the server stops
// taking connections (a load balancer's health check fails and new consoles
// go elsewhere) and closes idle ones, open consoles run on until they end or
// `grace` has passed, and the process then exits with status 0. One log line
// when the drain starts, one when it ends. (A second SIGTERM ending it at
// once is the signal handling's part: http/signals.hpp.)
struct DrainPlan {
    std::chrono::seconds grace;
    std::function<std::size_t()> openConsoles;
};

// Starts draining `server` now, on `io`.
void startDrain(boost::asio::io_context& io, Server& server, DrainPlan plan);

}  // namespace cg::http
