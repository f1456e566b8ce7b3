// The books of the open consoles: registry, per-guest flag and gauges move
// together and come back on every way out, also when consoles of one guest open
// and close at the same time on several threads (run under ThreadSanitizer too).
#include "session/console_ledger.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/registry.hpp"

namespace cg::session {
namespace {

// A private set of the three console metrics, so tests do not share counts.
struct Books {
    metrics::Registry registry;
    metrics::ConsoleMetrics metrics{
        registry.counter("vnc_proxy_total_processed", ""), registry.gauge("vnc_proxy_current_sessions", ""),
        registry.metricVec("vnc_proxy_sessions", "", metrics::MetricType::Gauge, {"node", "vmid"})};
    ActiveSockets sockets;
    ConsoleLedger ledger{sockets, metrics};

    double flag(const std::string& node, const std::string& vmId) {
        return metrics.sessions.with({node, vmId}).value();
    }
};

TEST(ConsoleLedger, CountsAtOpenListsWhenToldAndGivesEverythingBack) {
    Books b;
    {
        auto entry = b.ledger.open("pve1", "100");
        EXPECT_EQ(b.metrics.totalProcessed.value(), 1);
        EXPECT_EQ(b.metrics.currentSessions.value(), 1);
        EXPECT_EQ(b.sockets.copyActiveSockets(), ActiveSockets::Map{});  // not listed before its relays run
        entry.list();
        EXPECT_EQ(b.sockets.copyActiveSockets(), (ActiveSockets::Map{{"pve1", {"100"}}}));
        EXPECT_EQ(b.flag("pve1", "100"), 1);
    }
    EXPECT_EQ(b.sockets.copyActiveSockets(), (ActiveSockets::Map{{"pve1", {}}}));
    EXPECT_EQ(b.flag("pve1", "100"), 0);
    EXPECT_EQ(b.metrics.currentSessions.value(), 0);
    EXPECT_EQ(b.metrics.totalProcessed.value(), 1);
}

TEST(ConsoleLedger, AnEntryThatNeverListedOnlyGivesBackItsCount) {
    Books b;
    { auto entry = b.ledger.open("pve1", "100"); }
    EXPECT_EQ(b.metrics.currentSessions.value(), 0);
    EXPECT_EQ(b.sockets.copyActiveSockets(), ActiveSockets::Map{});
}

TEST(ConsoleLedger, AGuestStaysFlaggedWhileAnyOfItsConsolesIsOpen) {
    Books b;
    {
        auto later = b.ledger.open("pve1", "100");
        later.list();
        {
            auto earlier = b.ledger.open("pve1", "100");
            earlier.list();
            EXPECT_EQ(b.sockets.copyActiveSockets(), (ActiveSockets::Map{{"pve1", {"100", "100"}}}));
            EXPECT_EQ(b.metrics.currentSessions.value(), 2);
        }
        EXPECT_EQ(b.flag("pve1", "100"), 1);
        EXPECT_EQ(b.sockets.copyActiveSockets(), (ActiveSockets::Map{{"pve1", {"100"}}}));
    }
    EXPECT_EQ(b.flag("pve1", "100"), 0);
}

TEST(ConsoleLedger, ManyConsolesOfOneGuestOpeningAndClosingLeaveTheBooksBalanced) {
    Books b;
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&b] {
            for (int i = 0; i < kRounds; ++i) {
                auto entry = b.ledger.open("pve1", "100");
                entry.list();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(b.metrics.totalProcessed.value(), kThreads * kRounds);
    EXPECT_EQ(b.metrics.currentSessions.value(), 0);
    EXPECT_EQ(b.sockets.copyActiveSockets(), (ActiveSockets::Map{{"pve1", {}}}));
    EXPECT_EQ(b.flag("pve1", "100"), 0);
}

}  // namespace
}  // namespace cg::session
