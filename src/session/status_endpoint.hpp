#pragma once

#include <chrono>

#include "http/context.hpp"
#include "session/active_sockets.hpp"

namespace cg::session {

// GET /status: uptime and the open consoles per node, for callers that present
// the signing key in the query parameter "key"; 403 "Forbidden" for everyone else.
http::Handler statusEndpoint(std::chrono::steady_clock::time_point startTime, const ActiveSockets& registry);

// {"activeSockets":{...},"uptime":N} with keys in byte order and no blanks.
std::string statusJson(const ActiveSockets::Map& sockets, double uptimeSeconds);

}  // namespace cg::session
