/*
 * Checks that a tally's total covers additions from several threads, that a new tally starts at
 * zero after an earlier one is destroyed, and that the number of live tallies is limited.
 */
#include "common/thread_tally.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

TEST(ThreadTally, SumsThreadsThatRunAndThreadsThatEnded) {
    cg::ThreadTally a, b;
    a.add(5);
    // Joined at once, so total() runs after this thread has ended: 5 + 10 must still give 15.
    std::thread([&] {
        a.add(10);
        b.add(1);
    }).join();
    EXPECT_EQ(a.total(), 15u);
    EXPECT_EQ(b.total(), 1u);
}

TEST(ThreadTally, ASlotGivenBackStartsAgainFromZero) {
    {
        cg::ThreadTally first;
        first.add(42);
        std::thread([&] { first.add(8); }).join();
        EXPECT_EQ(first.total(), 50u);
    }
    cg::ThreadTally second;  // takes the slot the first gave back
    EXPECT_EQ(second.total(), 0u);
    second.add(1);
    EXPECT_EQ(second.total(), 1u);
}

TEST(ThreadTally, RefusesMoreThanItsSlots) {
    std::vector<std::unique_ptr<cg::ThreadTally>> held;
    // The `<=` asks for one tally beyond the limit, while `held` keeps the earlier ones alive.
    EXPECT_THROW(for (std::size_t i = 0; i <= cg::ThreadTally::kMaxTallies; ++i)
                     held.push_back(std::make_unique<cg::ThreadTally>()),
                 std::length_error);
    held.clear();
    EXPECT_NO_THROW(cg::ThreadTally{});
}

}  // namespace
