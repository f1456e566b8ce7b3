#include "common/thread_tally.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace cg {
namespace {

using Cells = std::array<std::atomic<std::uint64_t>, ThreadTally::kMaxTallies>;

// Every thread's cells, the counts of threads that have ended, and which slots
// are taken. Never destroyed: threads may end after static destructors ran.
struct Books {
    std::mutex mutex;
    std::vector<Cells*> live;
    std::array<std::uint64_t, ThreadTally::kMaxTallies> retired{};
    std::array<bool, ThreadTally::kMaxTallies> taken{};
};

Books& books() {
    static Books* b = new Books;
    return *b;
}

// This thread's cells: a plain pointer on the hot path, the registered cells
// (with their destructor) made on the thread's first add, out of line.
thread_local Cells* tlsCells = nullptr;

// One thread's cells, on cache lines of their own.
struct alignas(64) ThreadCells {
    Cells cells{};
    ThreadCells() {
        auto& b = books();
        std::lock_guard lock(b.mutex);
        b.live.push_back(&cells);
    }
    ~ThreadCells() {
        auto& b = books();
        std::lock_guard lock(b.mutex);
        for (std::size_t i = 0; i < cells.size(); ++i) b.retired[i] += cells[i].load(std::memory_order_relaxed);
        std::erase(b.live, &cells);
        tlsCells = nullptr;
    }
};

[[gnu::noinline]] Cells& registerThisThread() {
    thread_local ThreadCells mine;
    tlsCells = &mine.cells;
    return mine.cells;
}

Cells& myCells() {
    if (tlsCells) [[likely]]
        return *tlsCells;
    return registerThisThread();
}

}  // namespace

ThreadTally::ThreadTally() {
    auto& b = books();
    std::lock_guard lock(b.mutex);
    for (slot_ = 0; slot_ < kMaxTallies; ++slot_)
        if (!b.taken[slot_]) break;
    if (slot_ == kMaxTallies) throw std::length_error("too many ThreadTally objects at once");
    b.taken[slot_] = true;
}

ThreadTally::~ThreadTally() {
    // The slot starts again from zero for the next tally that takes it.
    auto& b = books();
    std::lock_guard lock(b.mutex);
    for (Cells* cells : b.live) (*cells)[slot_].store(0, std::memory_order_relaxed);
    b.retired[slot_] = 0;
    b.taken[slot_] = false;
}

void ThreadTally::add(std::uint64_t n) {
    // Only this thread writes its cell: a plain load and store, no read-modify-write.
    auto& cell = myCells()[slot_];
    cell.store(cell.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

std::uint64_t ThreadTally::total() const {
    auto& b = books();
    std::lock_guard lock(b.mutex);
    std::uint64_t sum = b.retired[slot_];
    for (const Cells* cells : b.live) sum += (*cells)[slot_].load(std::memory_order_relaxed);
    return sum;
}

}  // namespace cg
