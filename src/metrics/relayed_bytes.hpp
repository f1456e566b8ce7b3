#pragma once

#include "common/thread_tally.hpp"
#include "metrics/registry.hpp"

namespace cg::metrics {

// Payload bytes of the WebSocket messages relayed, each way:
// consolegate_relayed_bytes_total{direction="to_browser"|"to_node"}. The relay
// adds to a tally per direction (per thread, uncontended); a scrape sums them,
// so a long console's bytes show while it runs.
struct RelayedBytes {
    ThreadTally toBrowser;
    ThreadTally toNode;
};

// The family as a scrape sees it.
Collector relayedBytesCollector(const RelayedBytes& bytes);

// The tallies of the default registry (collected there from the first call).
RelayedBytes& relayedBytes();

}  // namespace cg::metrics
