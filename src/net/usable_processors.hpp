#pragma once

#include <optional>
#include <string_view>

namespace cg::net {

// How many processors this process may run on at once: the processors its
// affinity mask allows (taskset, systemd's CPUAffinity=, a container's cpuset),
// fewer when a cgroup's CPU quota (v2's cpu.max or v1's CFS quota: systemd's
// CPUQuota=, a container's --cpus) gives it less time than that, rounded up;
// at least 1. One I/O thread
// per processor of the machine would leave threads that never get a processor
// of their own, each with its own allocator arena.
unsigned usableProcessors();

// The processors a quota and its period ("150000 100000", as cgroup v2's
// cpu.max writes them; v1's two files joined by a space) grant, rounded up;
// nullopt when there is no quota ("max", v1's "-1") or it cannot be read.
std::optional<unsigned> processorsOfQuota(std::string_view cpuMax);

}  // namespace cg::net
