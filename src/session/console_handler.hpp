#pragma once

#include "http/context.hpp"
#include "recording/recorder.hpp"
#include "session/active_sockets.hpp"
#include "ws/dial.hpp"

namespace cg::session {

// GET /: turns a browser's WebSocket request carrying a payload token into a
// relayed console session with the Proxmox node the token's record names. The
// handler returns when the session is over, so the request log line carries
// the session's whole duration.
struct ConsoleLimits {
    // The largest message relayed, in either direction.
    std::uint64_t maxMessage = ws::kDefaultMaxMessage;
    // How long the node has to finish TLS and answer the console's opening request.
    std::chrono::seconds nodeHandshakeTimeout = ws::kDefaultHandshakeTimeout;
};

// With a recorder, every console is recorded (console_recording.hpp).
http::Handler consoleHandler(ActiveSockets& registry, ConsoleLimits limits = {},
                             const std::shared_ptr<recording::Recorder>& recorder = nullptr);

// Console requests under way in this process, from the handler's first step to
// its last (validating, logging in, dialling, open, tearing down): what a
// drain waits for. The metrics count open consoles only.
std::size_t consolesUnderWay();

}  // namespace cg::session
