/*
 * Turns the two per-direction byte tallies into one labelled counter family, summed when a scrape
 * runs the collector.
 */
#include "metrics/relayed_bytes.hpp"

namespace cg::metrics {

Collector relayedBytesCollector(const RelayedBytes& bytes) {
    // Holds a reference, so the tallies must outlive the collector's use by a registry;
    // relayedBytes below passes a static.
    return [&bytes]() -> Result<std::vector<Family>> {
        Family f{"consolegate_relayed_bytes_total",
                 "Payload bytes of the WebSocket messages relayed, by direction.",
                 MetricType::Counter,
                 {"direction"},
                 {}};
        f.samples.push_back({{"to_browser"}, static_cast<double>(bytes.toBrowser.total())});
        f.samples.push_back({{"to_node"}, static_cast<double>(bytes.toNode.total())});
        return std::vector<Family>{std::move(f)};
    };
}

RelayedBytes& relayedBytes() {
    static RelayedBytes& bytes = []() -> RelayedBytes& {
        static RelayedBytes b;
        defaultRegistry().addCollector(relayedBytesCollector(b));
        return b;
    }();
    return bytes;
}

}  // namespace cg::metrics
