// The registry of open consoles: its list rules, copies that never change under
// the caller, and many sessions opening and closing while copies are taken (run
// this program under ThreadSanitizer, -DCG_TSAN=ON, to check the locking).
#include "session/active_sockets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace cg::session {
namespace {

using List = std::vector<std::string>;
using Map = ActiveSockets::Map;

TEST(RemoveElement, RemovesOnlyTheFirstExactMatch) {
    struct Case {
        List list;
        std::string value;
        List expected;
    };
    const Case cases[] = {
        {{}, "100", {}},
        {{"100"}, "100", {}},
        {{"100", "101", "100"}, "100", {"101", "100"}},
        {{"101", "100", "102"}, "100", {"101", "102"}},
        {{"101", "102"}, "100", {"101", "102"}},                      // absent: unchanged
        {{"1000", "100 ", " 100"}, "100", {"1000", "100 ", " 100"}},  // length and bytes must match
        {{"", "x"}, "", {"x"}},
    };
    for (const auto& c : cases) EXPECT_EQ(removeElement(c.list, c.value), c.expected) << testing::PrintToString(c.list);
}

TEST(ActiveSockets, StartsEmpty) { EXPECT_EQ(ActiveSockets().copyActiveSockets(), Map{}); }

TEST(ActiveSockets, ANodeStaysListedWithAnEmptyListAfterItsLastConsole) {
    ActiveSockets registry;
    registry.addActiveSocket("pve1", "100");
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"pve1", {"100"}}}));
    registry.removeActiveSocket("pve1", "100");
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"pve1", {}}}));
}

TEST(ActiveSockets, KeepsOneEntryPerConsoleInOpeningOrder) {
    ActiveSockets registry;
    registry.addActiveSocket("pve1", "100");
    registry.addActiveSocket("pve1", "101");
    registry.addActiveSocket("pve1", "100");
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"pve1", {"100", "101", "100"}}}));
    EXPECT_EQ(registry.countActiveSockets("pve1", "100"), 2u);
    registry.removeActiveSocket("pve1", "100");
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"pve1", {"101", "100"}}}));
    EXPECT_EQ(registry.countActiveSockets("pve1", "100"), 1u);
}

TEST(ActiveSockets, NodeNamesAreComparedByteForByte) {
    ActiveSockets registry;
    registry.addActiveSocket("pve1", "100");
    registry.addActiveSocket("PVE1", "100");
    registry.removeActiveSocket("Pve1", "100");  // no such node: nothing happens, nothing is created
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"PVE1", {"100"}}, {"pve1", {"100"}}}));
    EXPECT_EQ(registry.countActiveSockets("Pve1", "100"), 0u);
}

TEST(ActiveSockets, ACopyIsIndependentOfTheRegistry) {
    ActiveSockets registry;
    registry.addActiveSocket("pve1", "100");
    Map copy = registry.copyActiveSockets();
    registry.addActiveSocket("pve1", "101");
    registry.addActiveSocket("pve2", "200");
    EXPECT_EQ(copy, (Map{{"pve1", {"100"}}}));
    copy["pve1"].push_back("999");
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"pve1", {"100", "101"}}, {"pve2", {"200"}}}));
}

TEST(ActiveSockets, ConcurrentSessionsAndCopiesNeverSeeATornList) {
    // Each worker opens and closes consoles of its own guest; a copy taken at
    // any moment holds each guest at most once, and only texts that were added.
    ActiveSockets registry;
    constexpr int kWorkers = 4;
    constexpr int kRounds = 2000;
    const std::vector<std::string> nodes = {"pve1", "pve2"};
    std::atomic<bool> stop{false};
    std::atomic<bool> readerRunning{false};
    std::atomic<int> copies{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w) {
        threads.emplace_back([&, w] {
            // Start once copies are being taken, so the two overlap.
            while (!readerRunning.load()) std::this_thread::yield();
            const std::string vmId = std::to_string(100 + w);
            for (int i = 0; i < kRounds; ++i) {
                const std::string& node = nodes[static_cast<std::size_t>(i) % nodes.size()];
                registry.addActiveSocket(node, vmId);
                registry.removeActiveSocket(node, vmId);
            }
        });
    }
    std::vector<std::string> problems;
    std::thread reader([&] {
        const std::set<std::string> known = {"100", "101", "102", "103"};
        do {
            for (const auto& [node, list] : registry.copyActiveSockets()) {
                std::set<std::string> seen;
                for (const auto& vmId : list) {
                    if (!known.count(vmId)) problems.push_back("unknown text " + vmId);
                    if (!seen.insert(vmId).second) problems.push_back("guest twice on " + node);
                }
            }
            copies.fetch_add(1);
            readerRunning.store(true);
        } while (!stop.load());
    });
    for (auto& t : threads) t.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    EXPECT_GT(copies.load(), 0);
    EXPECT_EQ(registry.copyActiveSockets(), (Map{{"pve1", {}}, {"pve2", {}}}));
}

}  // namespace
}  // namespace cg::session
