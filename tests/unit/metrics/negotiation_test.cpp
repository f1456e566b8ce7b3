#include "metrics/negotiation.hpp"

#include <gtest/gtest.h>

namespace {

using cg::metrics::negotiateContentType;
using cg::metrics::negotiateEncoding;

const std::string kText = "text/plain; version=0.0.4; charset=utf-8; escaping=";

TEST(ContentType, AcceptHeaderChoosesTheEscapingScheme) {
    const std::pair<const char*, std::string> cases[] = {
        {"", kText + "underscores"},
        {"text/plain", kText + "underscores"},
        {"text/plain;version=0.0.4;escaping=allow-utf-8", kText + "allow-utf-8"},
        {"text/plain;escaping=dots", kText + "dots"},
        {"text/plain;escaping=values", kText + "values"},
        {"text/plain;escaping=bogus", kText + "underscores"},  // unknown schemes are ignored
        // Prometheus 2.x scrape header: OpenMetrics is never chosen, text/plain decides.
        {"application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
         "text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
         kText + "underscores"},
        // Only entries looked at up to the decision count; the rest are ignored.
        {"text/plain;escaping=dots,text/html;escaping=values", kText + "dots"},
        // When nothing decides, every entry is looked at and the last scheme wins.
        {"text/html;escaping=dots,application/json;escaping=values", kText + "values"},
        // Higher q first: the decision falls on the preferred entry.
        {"text/plain;q=0.2;escaping=dots,text/plain;escaping=values", kText + "values"},
        // A protobuf entry decides too (answered in text, with its scheme).
        {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;escaping=dots,"
         "text/plain;escaping=values",
         kText + "dots"},
        // Wrong version does not decide.
        {"text/plain;version=1.0.0;escaping=dots,*/*;escaping=values", kText + "values"},
    };
    for (const auto& [accept, expected] : cases) EXPECT_EQ(negotiateContentType(accept), expected) << accept;
}

TEST(Encoding, IdentityWinsTiesAndQZero) {
    const std::pair<std::vector<std::string_view>, const char*> cases[] = {
        {{}, "identity"},
        {{"gzip"}, "gzip"},
        {{"gzip, identity"}, "identity"},
        {{"identity;q=0.5, gzip;q=0.8"}, "gzip"},
        {{"gzip;q=0.8, identity;q=0.8"}, "identity"},
        {{"*"}, "identity"},
        {{"*;q=0.5, gzip"}, "gzip"},
        {{"gzip;q=0"}, "identity"},
        {{"br, deflate"}, "identity"},
        {{"deflate", "gzip"}, "gzip"},                   // every header line counts
        {{"gzip;q=2"}, "identity"},                      // a malformed quality drops the entry
        {{"GZIP"}, "identity"},                          // tokens are compared exactly
        {{"gzip;level=1, identity;q=0.1"}, "identity"},  // a parameter other than q ends the line
    };
    for (const auto& [lines, expected] : cases)
        EXPECT_EQ(negotiateEncoding(lines), expected) << (lines.empty() ? "" : lines[0]);
}

}  // namespace
