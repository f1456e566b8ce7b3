/*
 * Checks the texts the request log is built from, namely latency, access line, referer and error
 * list, and how route paths are joined. The functions are called directly with fixed inputs; only
 * the access line depends on shared state, the process's time zone, which its test sets twice and
 * leaves at UTC.
 */
#include "http/request_log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "http/router.hpp"

namespace {

using namespace std::chrono;

TEST(RequestLog, LatencyIsRoundedUpToWholeMilliseconds) {
    // Rounding is upwards, so 1'000'100 ns, just over 1 ms, gives 2, and only zero gives 0.
    const std::pair<nanoseconds, long long> cases[] = {
        {nanoseconds(0), 0},         {microseconds(200), 1}, {microseconds(300), 1},     {milliseconds(1), 1},
        {nanoseconds(1'000'100), 2}, {milliseconds(2), 2},   {milliseconds(1500), 1500},
    };
    for (const auto& [elapsed, ms] : cases) EXPECT_EQ(cg::http::latencyMilliseconds(elapsed), ms) << elapsed.count();
}

TEST(RequestLog, AccessMessageForm) {
    ::setenv("TZ", "XXX-02:00", 1);
    ::tzset();
    const auto t = system_clock::from_time_t(1748779200);  // 2025-06-01T12:00:00Z
    // POSIX zone signs are reversed: XXX-02:00 lies east, so 12:00 UTC is logged as 14:00 +0200.
    EXPECT_EQ(cg::http::accessMessage("203.0.113.7", "host1", t, "GET", "/ready", 200, 2, "", "curl/8.5.0", 1),
              "203.0.113.7 - host1 [01/Jun/2025:14:00:00 +0200] \"GET /ready\" 200 2 \"\" \"curl/8.5.0\" (1ms)");
    ::setenv("TZ", "YYY+03:30", 1);
    ::tzset();
    // West by three and a half hours: 08:30 -0330. An empty client address leaves the leading
    // blank.
    EXPECT_EQ(cg::http::accessMessage("", "h", t, "POST", "/x", 404, 0, "http://r/", "ua", 12),
              " - h [01/Jun/2025:08:30:00 -0330] \"POST /x\" 404 0 \"http://r/\" \"ua\" (12ms)");
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
}

TEST(RequestLog, RefererLosesItsQueryAndFragment) {
    EXPECT_EQ(cg::http::refererForLog("http://h:8080/vnc?password=secret&vm=1"), "http://h:8080/vnc");
    EXPECT_EQ(cg::http::refererForLog("https://h/status#key=x"), "https://h/status");
    EXPECT_EQ(cg::http::refererForLog("https://h/page"), "https://h/page");
    EXPECT_EQ(cg::http::refererForLog(""), "");
}

TEST(RequestLog, ErrorListNumbersFromOne) {
    EXPECT_EQ(cg::http::errorList({"write: broken pipe", "second"}),
              "Error #01: write: broken pipe\nError #02: second\n");
}

TEST(JoinPaths, GroupMemberKeepsTrailingSlash) {
    EXPECT_EQ(cg::http::joinPaths("/metrics", "/"), "/metrics/");
    EXPECT_EQ(cg::http::joinPaths("/metrics", ""), "/metrics");
    // Slashes meeting at the joint collapse into one.
    EXPECT_EQ(cg::http::joinPaths("/a/", "//b"), "/a/b");
    EXPECT_EQ(cg::http::joinPaths("/a", "b/"), "/a/b/");
}

}  // namespace
