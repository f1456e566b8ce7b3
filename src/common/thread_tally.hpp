#pragma once

#include <cstddef>
#include <cstdint>

namespace cg {

// A count that many threads add to on a hot path, without sharing anything:
// each thread adds to a cell of its own (one writer, so no locked instruction
// and no cache line bouncing between cores), and total() sums the cells when
// someone asks (a scrape). When a thread ends, its cells are folded into the
// tallies' totals, so nothing counted is lost.
//
//   ThreadTally relayed;          // lives as long as anything adds to it
//   relayed.add(message.size());  // any thread, any time
//   relayed.total();              // any thread: everything added so far
class ThreadTally {
public:
    // A process has room for kMaxTallies at a time (cells are per thread).
    static constexpr std::size_t kMaxTallies = 32;

    ThreadTally();
    ~ThreadTally();
    ThreadTally(const ThreadTally&) = delete;
    ThreadTally& operator=(const ThreadTally&) = delete;

    void add(std::uint64_t n);
    std::uint64_t total() const;

private:
    std::size_t slot_;
};

}  // namespace cg
