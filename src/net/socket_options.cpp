/*
 * Holds the process-wide keep-alive setting in atomics and applies a given setting to a socket;
 * applyConnectionOptions uses only its argument, so callers pass processKeepAlive() themselves to
 * get the shared one.
 */
#include "net/socket_options.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

namespace cg::net {

namespace {

// Each value is atomic by itself but the pair is not, so set both before connections start reading
// them.
std::atomic<long> processInterval{15};
std::atomic<int> processProbes{9};

}  // namespace

void setProcessKeepAlive(KeepAlive keepAlive) {
    processInterval.store(static_cast<long>(keepAlive.interval.count()));
    processProbes.store(keepAlive.probes);
}

KeepAlive processKeepAlive() { return {std::chrono::seconds(processInterval.load()), processProbes.load()}; }

void applyConnectionOptions(int fd, const KeepAlive& keepAlive) {
    const int on = 1;
    // Serves as both idle time and probe spacing. With 15 s and 9 probes, deadAfter() is 15 * 10 =
    // 150 s, giving a user timeout of 150000 ms.
    const int seconds = static_cast<int>(keepAlive.interval.count());
    // Also bounds how long sent data may stay unacknowledged: keep-alive alone
    // never fires while data waits for an acknowledgement.
    const unsigned userTimeoutMs = static_cast<unsigned>(keepAlive.deadAfter().count()) * 1000u;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAlive.probes, sizeof keepAlive.probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof userTimeoutMs);
}

}  // namespace cg::net
