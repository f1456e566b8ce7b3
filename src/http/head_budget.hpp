#pragma once

#include <atomic>
#include <cstddef>

namespace cg::http {

// The memory that unfinished request heads may hold across all connections.
// Heads come before any authentication, so without a common bound a crowd of
// clients that never finish their headers could take all memory. A connection
// reserves what its read buffer holds while its head is incomplete and gives
// it back when the head is complete or the connection ends.
//
// After a burst, the buffers are freed, but the allocator keeps the pages; once
// the heads are nearly all gone, the pages go back to the system.
class HeadBudget {
public:
    explicit HeadBudget(std::size_t limit) : limit_(limit) {}
    HeadBudget(const HeadBudget&) = delete;
    HeadBudget& operator=(const HeadBudget&) = delete;

    // False, reserving nothing, when the bytes would take the total past the limit.
    bool reserve(std::size_t bytes);
    void release(std::size_t bytes);

    std::size_t inUse() const { return used_.load(std::memory_order_relaxed); }
    std::size_t limit() const { return limit_; }

    // One connection's share; given back on destruction.
    class Share {
    public:
        explicit Share(HeadBudget& budget) : budget_(budget) {}
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
        ~Share() { clear(); }
        // Makes the share `bytes` large; false (share unchanged) when the budget is spent.
        bool resize(std::size_t bytes);
        void clear() { resize(0); }
        std::size_t size() const { return held_; }

    private:
        HeadBudget& budget_;
        std::size_t held_ = 0;
    };

private:
    std::atomic<std::size_t> used_{0};
    std::atomic<std::size_t> peakSinceTrim_{0};
    const std::size_t limit_;
};

}  // namespace cg::http
