#pragma once

#include <string>

#include "metrics/registry.hpp"

namespace cg::metrics {

// The three console metrics, registered in the default registry on first use
// (start-up touches them before serving, so they exist whether or not the
// endpoint is enabled).
struct ConsoleMetrics {
    Counter& totalProcessed;  // vnc_proxy_total_processed
    Gauge& currentSessions;   // vnc_proxy_current_sessions
    MetricVec& sessions;      // vnc_proxy_sessions{node, vmid}

    void setSession(const std::string& node, const std::string& vmid, double value) {
        sessions.with({node, vmid}).set(value);
    }
};

ConsoleMetrics& consoleMetrics();

}  // namespace cg::metrics
