// The consolegate_ families: histogram exposition, how a console request's way
// out is counted, relayed bytes from many threads, build info.
#include "metrics/service_metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "metrics/console_attempt.hpp"
#include "metrics/registry.hpp"
#include "metrics/relayed_bytes.hpp"
#include "metrics/text_format.hpp"

namespace {

using namespace cg::metrics;
using namespace std::chrono_literals;

// A failed gathering is recorded as a test failure and gives an empty text, so value() is not
// called without families. ASSERT_TRUE would not compile here because the function returns a
// value.
std::string exposition(const Registry& r) {
    auto families = r.gather();
    EXPECT_TRUE(families);
    return families ? writeTextFormat(families.value()) : "";
}

TEST(Histogram, CumulativeBucketsSumAndCount) {
    Registry r;
    // Buckets are cumulative: 0.125 and 0.25 fall under the first bound, 0.5 makes three, and 3.0
    // and 1e6 lie above 2.5 and so count only under +Inf, making five. The sum is 1000003.875.
    auto& h = r.histogram("x_seconds", "Some durations.", {0.25, 1, 2.5});
    for (double v : {0.125, 0.25, 0.5, 3.0, 1e6}) h.observe(v);
    EXPECT_EQ(exposition(r),
              "# HELP x_seconds Some durations.\n# TYPE x_seconds histogram\n"
              "x_seconds_bucket{le=\"0.25\"} 2\n"  // a bound is inclusive
              "x_seconds_bucket{le=\"1\"} 3\n"
              "x_seconds_bucket{le=\"2.5\"} 3\n"
              "x_seconds_bucket{le=\"+Inf\"} 5\n"
              "x_seconds_sum 1.000003875e+06\n"
              "x_seconds_count 5\n");
}

// The step a request had reached when it left decides the reason, on every way out.
TEST(ConsoleAttempt, CountsTheStepReachedOnEveryWayOut) {
    struct Case {
        std::vector<ConsoleStep> reached;
        bool opens;
        bool raises;
        const char* reason;  // nullptr: no failure
    };
    // A failure is counted under the last step reached, and under "token" when none was. Once the
    // console has opened, leaving counts no failure, not even through an exception.
    const Case cases[] = {
        {{}, false, false, "token"},
        {{ConsoleStep::Record}, false, true, "record"},  // the envelope's partial block is raised
        {{ConsoleStep::Record, ConsoleStep::Login}, false, false, "login"},
        {{ConsoleStep::Record, ConsoleStep::Login, ConsoleStep::Dial}, false, false, "dial"},
        {{ConsoleStep::Record, ConsoleStep::Login, ConsoleStep::Dial, ConsoleStep::Upgrade}, false, false, "upgrade"},
        {{ConsoleStep::Record, ConsoleStep::Login, ConsoleStep::Dial, ConsoleStep::Upgrade}, true, false, nullptr},
        {{ConsoleStep::Record, ConsoleStep::Login, ConsoleStep::Dial, ConsoleStep::Upgrade}, true, true, nullptr},
    };
    for (const auto& c : cases) {
        // Each case gets its own registry, so every count can be expected to be exactly 0 or 1.
        Registry r;
        ConsoleOutcomes outcomes(r);
        try {
            // The attempt lives inside the try block and is gone before the text is read. Leaving
            // that scope, normally or by the exception, is the only sign it gets that the request
            // is over.
            ConsoleAttempt attempt(outcomes);
            for (auto step : c.reached) attempt.reached(step);
            if (c.opens) attempt.opened();
            if (c.raises) throw std::runtime_error("raised");
        } catch (const std::runtime_error&) {
        }
        const std::string text = exposition(r);
        // Checks every reason, not just the expected one: the others must be present with 0, which
        // also shows that no way out is counted twice.
        for (auto step : kConsoleSteps) {
            const std::string reason(reasonOf(step));
            // The null test comes first because comparing a string with a null pointer is
            // undefined.
            const bool counted = c.reason && reason == c.reason;
            EXPECT_NE(text.find("consolegate_console_failures_total{reason=\"" + reason + "\"} " +
                                (counted ? "1" : "0") + "\n"),
                      std::string::npos)
                << reason << "\n"
                << text;
        }
        // Only attempts that opened add a duration, so failures do not distort the histogram.
        EXPECT_NE(
            text.find(std::string("consolegate_console_open_duration_seconds_count ") + (c.opens ? "1" : "0") + "\n"),
            std::string::npos)
            << text;
    }
}

TEST(ConsoleOutcomes, OpenDurationLandsInItsBucket) {
    Registry r;
    ConsoleOutcomes outcomes(r);
    // Given in milliseconds but exposed in seconds: 0.18 lies above the 0.1 bound and below 0.25,
    // so it counts from the 0.25 bucket up to +Inf.
    outcomes.opened(180ms);
    const std::string text = exposition(r);
    EXPECT_NE(text.find("consolegate_console_open_duration_seconds_bucket{le=\"0.1\"} 0\n"
                        "consolegate_console_open_duration_seconds_bucket{le=\"0.25\"} 1\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("consolegate_console_open_duration_seconds_bucket{le=\"60\"} 1\n"
                        "consolegate_console_open_duration_seconds_bucket{le=\"+Inf\"} 1\n"
                        "consolegate_console_open_duration_seconds_sum 0.18\n"),
              std::string::npos)
        << text;
}

// Relays add on their own threads; a scrape on another sees every byte,
// including those of threads that have ended, and those added while it runs.
TEST(RelayedBytes, EveryThreadsBytesAreCounted) {
    // Declared before the registry and so destroyed after it, because the collector goes on
    // reading these counters: it must see bytes added after it was registered.
    RelayedBytes bytes;
    Registry r;
    r.addCollector(relayedBytesCollector(bytes));
    constexpr int kThreads = 8, kMessages = 20000;
    std::vector<std::thread> threads;
    std::atomic<bool> done{false};
    // Scrapes without pause while the other threads add, so a total that briefly drops, for
    // instance as a thread ends, would be noticed.
    std::thread scraper([&] {
        double last = 0;
        while (!done.load()) {
            const std::string text = exposition(r);
            const auto at = text.find("direction=\"to_node\"} ");
            // The search text is 21 characters long, so the number starts right behind it, and
            // stod stops at the line feed.
            const double now = std::stod(text.substr(at + 21));
            EXPECT_GE(now, last);  // a counter never goes back
            last = now;
        }
    });
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&bytes, t] {
            for (int i = 0; i < kMessages; ++i) {
                bytes.toNode.add(3);
                if (t % 2) bytes.toBrowser.add(1000);
            }
        });
    for (auto& th : threads) th.join();
    // Set only after the adding threads have ended, so the scraper covers their whole run,
    // including their exits. It is joined before the final comparison.
    done = true;
    scraper.join();
    bytes.toBrowser.add(7);  // and this thread's own
    // Eight threads add 20000 times 3 bytes, which makes 480000. The four odd ones also add 20000
    // times 1000, which with the 7 from this thread makes 80000007, printed with an exponent.
    EXPECT_EQ(exposition(r),
              "# HELP consolegate_relayed_bytes_total Payload bytes of the WebSocket messages relayed, by direction.\n"
              "# TYPE consolegate_relayed_bytes_total counter\n"
              "consolegate_relayed_bytes_total{direction=\"to_browser\"} 8.0000007e+07\n"
              "consolegate_relayed_bytes_total{direction=\"to_node\"} 480000\n");
}

// The facts are in the labels, version before commit, and the value stays 1.
TEST(BuildInfo, OneSeriesAtOne) {
    Registry r;
    registerBuildInfo(r, "0.1.0", "0123456789ab-dirty");
    EXPECT_EQ(exposition(r),
              "# HELP consolegate_build_info The version and commit of this build (always 1).\n"
              "# TYPE consolegate_build_info gauge\n"
              "consolegate_build_info{version=\"0.1.0\",commit=\"0123456789ab-dirty\"} 1\n");
}

}  // namespace
