#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>

namespace cg {

// glibc keeps memory that was freed in its arenas for reuse, resident, and
// gives it back only from the top of each heap. A long-running service whose
// load comes in bursts (a crowd of connections, a wave of logins on many
// threads) would otherwise stay at its peak for ever.

// Fixes glibc's thresholds for the whole process, at start: a block of 256 KiB
// or more (a request head that grew, a large message) gets pages of its own,
// which go back to the system when it is freed, and a heap's free top beyond
// 512 KiB goes back at once. Left to itself glibc raises both thresholds to
// the largest block freed so far (up to 32 MiB), and then every I/O thread's
// arena keeps a burst's megabytes for good: malloc_trim gives back only what
// lies inside a heap, not its top.
void fixAllocatorThresholds();

// Hands freed memory back to the system when more than `threshold` bytes of it
// sit in the arenas. Cheap when there is little to give back; meant to run
// after a burst and now and then.
void returnFreedMemory(std::size_t threshold = std::size_t{8} << 20);

// Calls returnFreedMemory() every `period` while `io` runs, so memory freed
// after a burst goes back to the system within that time.
void returnFreedMemoryEvery(boost::asio::io_context& io, std::chrono::seconds period);

}  // namespace cg
