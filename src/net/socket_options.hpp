#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace cg::net {

// TCP keep-alive as long-running servers set it: a peer that vanished without
// FIN or RST (a browser's laptop closed, a node's network gone) is noticed
// after `interval` of silence plus `probes` unanswered probes, and data that
// stays unacknowledged for as long ends the connection too. Without it such a
// connection is held for hours, or for ever when it carries no data.
struct KeepAlive {
    std::chrono::seconds interval{15};
    int probes = 9;
    // Idle or unacknowledged time after which the peer counts as gone.
    std::chrono::seconds deadAfter() const { return interval * (probes + 1); }
};

// The keep-alive used for every connection of the process; set at start-up.
void setProcessKeepAlive(KeepAlive keepAlive);
KeepAlive processKeepAlive();

// Turns on keep-alive (and the matching TCP_USER_TIMEOUT) and TCP_NODELAY;
// failures are ignored, the connection works without them.
void applyConnectionOptions(int socketFd, const KeepAlive& keepAlive);

}  // namespace cg::net
