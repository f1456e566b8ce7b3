#pragma once

#include "metrics/registry.hpp"

namespace cg::metrics {

// Families describing this process (CPU time, memory, descriptors, start time)
// under the names Prometheus users expect from every exporter, read from /proc.
Result<std::vector<Family>> collectProcessMetrics();

}  // namespace cg::metrics
