/*
 * Follows metrics from a registry to the text a scrape receives: values are set, gather() returns
 * the families or an error, and writeTextFormat turns the families into lines. Local registries
 * keep most cases apart, but the console metrics live in the shared default registry, so that test
 * depends on nothing having counted there before it. The number form of a sample and the gzip
 * packing are checked on their own.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "metrics/console_metrics.hpp"
#include "metrics/prometheus.hpp"
#include "metrics/registry.hpp"
#include "metrics/text_format.hpp"

namespace {

using namespace cg::metrics;

TEST(TextFormat, FamiliesSortedSeriesSortedEmptyFamiliesLeftOut) {
    Registry r;
    r.counter("zz_total", "Last family").inc(3);
    // The help text holds a backslash and a line feed, which must come out escaped or the HELP
    // line would break in two.
    auto& vec = r.metricVec("mm_sessions", "With \\ and\nnewline", MetricType::Gauge, {"node", "vmid"});
    r.metricVec("empty_family", "no series yet", MetricType::Gauge, {"a"});
    vec.with({"pve2", "100"}).set(1);
    vec.with({"pve1", "unsupported type"}).set(0);
    vec.with({"pve1", "100"}).set(1);
    // Label values stand in quotes, so a quote is escaped here as well as the backslash and the
    // line feed.
    vec.with({"we\"ird\\node\n", "1"}).set(2);
    r.gauge("aa_gauge", "First").set(1.5e9);

    auto families = r.gather();
    ASSERT_TRUE(families);
    EXPECT_EQ(writeTextFormat(families.value()),
              "# HELP aa_gauge First\n# TYPE aa_gauge gauge\naa_gauge 1.5e+09\n"
              "# HELP mm_sessions With \\\\ and\\nnewline\n# TYPE mm_sessions gauge\n"
              "mm_sessions{node=\"pve1\",vmid=\"100\"} 1\n"
              "mm_sessions{node=\"pve1\",vmid=\"unsupported type\"} 0\n"
              "mm_sessions{node=\"pve2\",vmid=\"100\"} 1\n"
              "mm_sessions{node=\"we\\\"ird\\\\node\\n\",vmid=\"1\"} 2\n"
              "# HELP zz_total Last family\n# TYPE zz_total counter\nzz_total 3\n");
}

TEST(TextFormat, FailingCollectorFailsTheGathering) {
    Registry r;
    // One failing collector makes the whole gathering fail with its message, rather than giving a
    // list with families silently left out.
    r.addCollector([]() -> cg::Result<std::vector<Family>> {
        return cg::Result<std::vector<Family>>::fail(cg::ErrorKind::Unavailable, "could not read /proc/self/stat");
    });
    const auto families = r.gather();
    ASSERT_FALSE(families);
    EXPECT_EQ(families.error(), "could not read /proc/self/stat");
}

TEST(ConsoleMetrics, NamesKindsHelpTextsAndLabels) {
    auto& m = consoleMetrics();
    auto families = defaultRegistry().gather();
    ASSERT_TRUE(families);
    const auto text = writeTextFormat(families.value());
    // A counter without labels is exposed at 0 before its first event, unlike a family with
    // labels, which needs a series first.
    EXPECT_NE(text.find("# HELP vnc_proxy_total_processed Total number of processed events\n"
                        "# TYPE vnc_proxy_total_processed counter\nvnc_proxy_total_processed 0\n"),
              std::string::npos);
    EXPECT_NE(text.find("# HELP vnc_proxy_current_sessions Current session count\n"
                        "# TYPE vnc_proxy_current_sessions gauge\nvnc_proxy_current_sessions 0\n"),
              std::string::npos);
    // The search cannot hit vnc_proxy_current_sessions by mistake, as "current_" stands between
    // the two parts of the name there.
    EXPECT_EQ(text.find("vnc_proxy_sessions"), std::string::npos);  // no series before the first session

    // This changes the shared registry, so the checks for zero and for absence have to come before
    // it.
    m.setSession("A", "100", 1);
    const auto after = writeTextFormat(defaultRegistry().gather().value());
    EXPECT_NE(after.find("# HELP vnc_proxy_sessions Current active sessions\n# TYPE vnc_proxy_sessions gauge\n"
                         "vnc_proxy_sessions{node=\"A\",vmid=\"100\"} 1\n"),
              std::string::npos);
    // Only the name is matched, as the number of open descriptors differs from run to run.
    EXPECT_NE(after.find("process_open_fds "), std::string::npos);
}

TEST(SampleValue, Forms) {
    EXPECT_EQ(formatSampleValue(0), "0");
    EXPECT_EQ(formatSampleValue(1), "1");
    EXPECT_EQ(formatSampleValue(-1), "-1");
    EXPECT_EQ(formatSampleValue(0.25), "0.25");
    // Large values turn to exponent form and keep all their digits, here twelve.
    EXPECT_EQ(formatSampleValue(1797430087.84), "1.79743008784e+09");
}

TEST(Gzip, RoundTrip) {
    const std::string text(10000, 'x');
    const auto compressed = gzipCompress(text);
    ASSERT_TRUE(compressed) << compressed.error();
    const std::string& packed = compressed.value();
    // A gzip header takes at least 10 bytes, and the two reads below rely on this check. The first
    // two bytes are the gzip mark.
    ASSERT_GE(packed.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    // The 16 spare bytes give room for output longer than the input text, so that it would show up
    // in the comparison.
    std::string out(text.size() + 16, '\0');
    z_stream zs{};
    // 15 is the largest window, and adding 16 makes zlib expect a gzip wrapper instead of its own.
    inflateInit2(&zs, 15 + 16);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One call must do it all: the stream end is reported only when the whole output fitted and
    // the checksum and length in the trailer agree.
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, text);
}

}  // namespace
