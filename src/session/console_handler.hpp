#pragma once

#include "http/context.hpp"
#include "session/active_sockets.hpp"
#include "ws/frame_reader.hpp"

namespace cg::session {

// GET /: turns a browser's WebSocket request carrying a payload token into a
// relayed console session with the Proxmox node the token's record names. The
// handler returns when the session is over, so the request log line carries
// the session's whole duration.
// `maxMessage` bounds every message relayed, in either direction.
http::Handler consoleHandler(ActiveSockets& registry, std::uint64_t maxMessage = ws::kDefaultMaxMessage);

}  // namespace cg::session
