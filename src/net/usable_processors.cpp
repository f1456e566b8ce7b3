/*
 * Computes a processor count by taking the affinity mask's count and lowering it to the tightest
 * cgroup CPU quota found. The quota side reads /proc/self/cgroup, climbs from each relevant cgroup
 * to its hierarchy's root, and passes the text of the quota files to processorsOfQuota. A file
 * that can't be read or parsed counts as no limit, so failures leave the affinity count standing.
 * Nothing is cached: each call reads the mask and the files again.
 */
#include "net/usable_processors.hpp"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace cg::net {

namespace {

unsigned affinityProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // Reached when the mask can't be read, for example when the kernel's mask is larger than
    // cpu_set_t. hardware_concurrency may return 0 for unknown, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

// A file that doesn't open gives an empty string, which processorsOfQuota turns into nullopt.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The smallest quota on the way from a cgroup to the root of its hierarchy;
// `quotaAt` reads the quota of one cgroup, given the cgroup's folder.
template <class QuotaAt>
std::optional<unsigned> smallestQuotaAbove(const std::string& mount, std::string path, QuotaAt quotaAt) {
    std::optional<unsigned> smallest;
    for (;;) {
        if (const auto granted = quotaAt(mount + (path == "/" ? "" : path)))
            smallest = std::min(smallest.value_or(*granted), *granted);
        if (path == "/" || path.empty()) break;
        const auto slash = path.find_last_of('/');
        // "/a/b" becomes "/a", then "/", which is still read (as the mount folder itself) before
        // the loop ends.
        path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    }
    return smallest;
}

// The quota of this process's cgroup: cgroup v2's cpu.max, or v1's CFS quota
// and period in the cpu controller's hierarchy.
std::optional<unsigned> quotaProcessors() {
    // "0::/system.slice/consolegate.service" (v2), "4:cpu,cpuacct:/docker/..." (v1).
    std::istringstream lines(readFile("/proc/self/cgroup"));
    std::string line;
    std::optional<unsigned> smallest;
    auto take = [&smallest](std::optional<unsigned> q) {
        if (q) smallest = std::min(smallest.value_or(*q), *q);
    };
    while (std::getline(lines, line)) {
        const auto first = line.find(':');
        const auto second = first == std::string::npos ? std::string::npos : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        // The added commas make the search match whole names: ",cpu,cpuacct," contains ",cpu," but
        // ",cpuset," does not. v2's empty list becomes ",,".
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        const std::string path = line.substr(second + 1);
        if (controllers == ",,") {
            take(smallestQuotaAbove("/sys/fs/cgroup", path, [](const std::string& folder) {
                return processorsOfQuota(readFile(folder + "/cpu.max"));
            }));
        } else if (controllers.find(",cpu,") != std::string::npos) {
            take(smallestQuotaAbove("/sys/fs/cgroup/cpu", path, [](const std::string& folder) {
                std::string quota = readFile(folder + "/cpu.cfs_quota_us");
                while (!quota.empty() && quota.back() == '\n') quota.pop_back();
                // The quota's newline must go before joining, since the parser trims only the end
                // of the period.
                return processorsOfQuota(quota + " " + readFile(folder + "/cpu.cfs_period_us"));
            }));
        }
    }
    return smallest;
}

}  // namespace

std::optional<unsigned> processorsOfQuota(std::string_view cpuMax) {
    const auto space = cpuMax.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const std::string_view quotaText = cpuMax.substr(0, space);
    std::string_view periodText = cpuMax.substr(space + 1);
    while (!periodText.empty() && (periodText.back() == '\n' || periodText.back() == ' ')) periodText.remove_suffix(1);
    unsigned long long quota = 0;
    unsigned long long period = 0;
    const auto q = std::from_chars(quotaText.data(), quotaText.data() + quotaText.size(), quota);
    const auto p = std::from_chars(periodText.data(), periodText.data() + periodText.size(), period);
    // Both numbers must use up their whole text. An unsigned parse rejects a minus sign, so "-1"
    // ends here too.
    if (q.ec != std::errc() || q.ptr != quotaText.data() + quotaText.size() || p.ec != std::errc() ||
        p.ptr != periodText.data() + periodText.size() || quota == 0 || period == 0)
        return std::nullopt;  // "max", or not a quota at all
    // Rounds up: 150000 over 100000 gives 249999 / 100000 = 2.
    return static_cast<unsigned>(std::max<unsigned long long>(1, (quota + period - 1) / period));
}

unsigned usableProcessors() {
    unsigned count = affinityProcessors();
    if (const auto quota = quotaProcessors()) count = std::min(count, *quota);
    return std::max(1u, count);
}

}  // namespace cg::net
