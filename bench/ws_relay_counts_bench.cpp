// Allocations and system calls per relayed message on the I/O thread that runs a
// console's two relays (see relay_counts.hpp), as the table `make bench` prints:
//
//   ws_relay_counts_bench [small-round-trips] [large-messages]
//
// A regression in the relay's hot path shows here as a number rather than as a
// time; relay_counts_test holds the same counts under ceilings.
#include <cstdio>
#include <cstdlib>

#include "relay_counts.hpp"

int main(int argc, char** argv) {
    using namespace cg::counts;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5000;
    const int messages = argc > 2 ? std::atoi(argv[2]) : 1000;
    // Closing the consoles at the end makes the relays log their ends; keep the table readable.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    Harness h;
    std::printf("Per relayed message, on the relay's I/O thread (%d small round trips, %d large messages):\n\n", rounds,
                messages);
    std::printf("| case       | node | new calls | new bytes | OpenSSL allocs | syscalls | syscalls by kind |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (Case c : {Case::Small, Case::LargeDown, Case::LargeUp}) {
        for (bool tls : {false, true}) {
            const PerMessage m = h.measure(c, tls, c == Case::Small ? rounds : messages);
            std::printf("| %-10s | %-3s | %8.2f | %9.0f | %8.2f | %8.2f | %s |\n", caseName(c), tls ? "TLS" : "TCP",
                        m.news, m.newBytes, m.sslAllocs, m.syscalls(), m.byKind().c_str());
        }
    }
    if (!countingOpenSsl()) std::printf("\n(OpenSSL refused the counting allocation functions: its column is 0)\n");
    return 0;
}
