#pragma once

#include "http/context.hpp"
#include "session/active_sockets.hpp"

namespace cg::session {

// GET /: turns a browser's WebSocket request carrying a payload token into a
// relayed console session with the Proxmox node the token's record names. The
// handler returns when the session is over, so the request log line carries
// the session's whole duration.
http::Handler consoleHandler(ActiveSockets& registry);

}  // namespace cg::session
