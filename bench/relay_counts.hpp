#pragma once

// Allocations and system calls per relayed message, counted on the one I/O
// thread that runs a console's two relays (bridgeConnections over
// Connection::create), with both peers in threads of their own. Shared by
// ws_relay_counts_bench (which prints them) and relay_counts_test (which holds
// them under ceilings).
//
// A program that links relay_counts.cpp replaces the global operator new,
// interposes the socket and epoll calls of the C library and hands OpenSSL
// counting allocation functions (before anything else runs): counts are per
// thread, so only the relay's I/O thread is counted.
//
// small:      the browser sends 64 bytes, the node answers 64 bytes; two relayed
//             messages per round trip.
// large down: the node sends 64 KiB messages back to back.
// large up:   the browser sends 64 KiB messages back to back (toward the node
//             they become 4096-byte masked frames).
// Each runs with the node connection over plain TCP or over TLS.

#include <cstdint>
#include <memory>
#include <string>

namespace cg::counts {

enum Call { Read, Write, Readv, Writev, Recv, Send, Recvmsg, Sendmsg, Recvfrom, Sendto, EpollWait, EpollCtl, kCalls };
extern const char* const kCallNames[kCalls];

enum class Case { Small, LargeDown, LargeUp };
const char* caseName(Case c);

// Averages per relayed message.
struct PerMessage {
    double news = 0, newBytes = 0, sslAllocs = 0;
    double calls[kCalls]{};
    double syscalls() const;
    // The calls that move bytes (all but the epoll ones): how a message's
    // bytes are cut, whatever the reader has to wait for.
    double transfers() const;
    // "recv 2.00, send 1.00, ..." for the kinds that occurred.
    std::string byKind() const;
};

// Whether OpenSSL took the counting allocation functions (it refuses them once
// it has allocated anything); without them sslAllocs stays 0.
bool countingOpenSsl();

// The I/O thread, the TLS contexts and a throwaway certificate; one at a time.
class Harness {
public:
    Harness();
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    // Opens a console, warms it up (buffers, TLS state, the coroutine frames'
    // recycled memory), then counts `messages` messages (for Small: round trips,
    // two messages each) and closes the console.
    PerMessage measure(Case what, bool tls, int messages);

    struct State;  // relay_counts.cpp's own

private:
    std::unique_ptr<State> state_;
};

}  // namespace cg::counts
