/*
 * Registers the console metrics once, when the local static is initialised, so later calls return
 * the same object and add no second set of families.
 */
#include "metrics/console_metrics.hpp"

namespace cg::metrics {

ConsoleMetrics& consoleMetrics() {
    static ConsoleMetrics metrics{
        defaultRegistry().counter("vnc_proxy_total_processed", "Total number of processed events"),
        defaultRegistry().gauge("vnc_proxy_current_sessions", "Current session count"),
        defaultRegistry().metricVec("vnc_proxy_sessions", "Current active sessions", MetricType::Gauge,
                                    {"node", "vmid"}),
    };
    return metrics;
}

}  // namespace cg::metrics
