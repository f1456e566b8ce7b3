#pragma once

#include <string_view>

#include "metrics/registry.hpp"

namespace cg::metrics {

// consolegate_build_info{version,commit} 1: which build an instance runs.
void registerBuildInfo(Registry& registry, std::string_view version, std::string_view commit);

// Registers the consolegate_ families in the default registry at start-up, so
// that each of their series is there from the first scrape: the build info, the
// console outcomes and the relayed bytes. A new family of the service gets its
// own small file (like console_attempt.cpp) and one line here.
void registerServiceMetrics(std::string_view version, std::string_view commit);

}  // namespace cg::metrics
