// The I/O thread count: the processors this process may use, not those of the machine.
#include "net/usable_processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <optional>
#include <string_view>
#include <thread>

namespace {

using cg::net::processorsOfQuota;

TEST(UsableProcessors, AQuotaGrantsItsShareRoundedUp) {
    const struct {
        std::string_view cpuMax;
        std::optional<unsigned> processors;
    } cases[] = {
        {"max 100000\n", std::nullopt},  // no quota
        {"200000 100000\n", 2u},         // CPUQuota=200%
        {"150000 100000\n", 2u},         // 1.5 processors need two threads
        {"50000 100000\n", 1u},          // less than one is still one
        {"100000 100000", 1u},           // without the line's end
        {"", std::nullopt},              // no such file (cgroup v1, no controller)
        {"garbage", std::nullopt},
        {"0 100000\n", std::nullopt},
        {"100000 0\n", std::nullopt},
        {"12x 100000\n", std::nullopt},
        {"-1 100000\n", std::nullopt},  // cgroup v1's "no quota"
    };
    for (const auto& c : cases) EXPECT_EQ(processorsOfQuota(c.cpuMax), c.processors) << c.cpuMax;
}

TEST(UsableProcessors, FollowTheAffinityMask) {
    cpu_set_t original;
    ASSERT_EQ(::sched_getaffinity(0, sizeof original, &original), 0);
    const unsigned before = cg::net::usableProcessors();
    EXPECT_GE(before, 1u);
    EXPECT_LE(before, static_cast<unsigned>(CPU_COUNT(&original)));

    // Pinned to one processor (as taskset or CPUAffinity= would), one is usable.
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &original)) {
            CPU_SET(cpu, &one);
            break;
        }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = cg::net::usableProcessors();
    ASSERT_EQ(::sched_setaffinity(0, sizeof original, &original), 0);
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
