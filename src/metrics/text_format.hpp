#pragma once

#include <string>
#include <vector>

#include "metrics/registry.hpp"

namespace cg::metrics {

// The Prometheus text exposition format, version 0.0.4: per family a # HELP and
// a # TYPE line, then one line per series.
std::string writeTextFormat(const std::vector<Family>& families);

// A sample value as the text format writes it ("1", "0", "1.5e+09", "+Inf", "NaN").
std::string formatSampleValue(double value);

}  // namespace cg::metrics
