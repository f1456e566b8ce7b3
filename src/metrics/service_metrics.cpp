/*
 * Registers the build's identity and the service's own metrics in the default registry at
 * start-up.
 */
#include "metrics/service_metrics.hpp"

#include "metrics/console_attempt.hpp"
#include "metrics/relayed_bytes.hpp"

namespace cg::metrics {

void registerBuildInfo(Registry& registry, std::string_view version, std::string_view commit) {
    registry
        .metricVec("consolegate_build_info", "The version and commit of this build (always 1).", MetricType::Gauge,
                   {"version", "commit"})
        .with({std::string(version), std::string(commit)})
        .set(1);
}

void registerServiceMetrics(std::string_view version, std::string_view commit) {
    registerBuildInfo(defaultRegistry(), version, commit);
    // Called for their side effect: the first call registers the metrics, so they show in scrapes
    // before any console opens.
    consoleOutcomes();
    relayedBytes();
}

}  // namespace cg::metrics
