#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cg::metrics {

// The Content-Type of a scrape answer chosen from the Accept header. Only the
// text format is served, so a request that prefers Protocol Buffers still gets
// text; the "; escaping=" scheme follows what the entries looked at up to the
// decision asked for ("underscores" unless one named a known scheme).
std::string negotiateContentType(std::string_view accept);

// "gzip" or "identity" from the Accept-Encoding header lines: the strictly
// highest q-value wins, identity wins ties, "*" counts for both, q=0 is identity.
std::string negotiateEncoding(const std::vector<std::string_view>& acceptEncodingLines);

}  // namespace cg::metrics
