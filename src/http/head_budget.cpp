#include "http/head_budget.hpp"

#include <algorithm>

#include "common/memory.hpp"

namespace cg::http {

namespace {

// A burst worth giving back: below this, the allocator's own trimming suffices.
constexpr std::size_t kTrimAfterPeak = 8u << 20;
// Heads still open when the memory is given back; a few stragglers must not
// keep a burst's pages resident.
constexpr std::size_t kTrimBelow = 1u << 20;

}  // namespace

bool HeadBudget::reserve(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    const std::size_t now = used + bytes;
    std::size_t peak = peakSinceTrim_.load(std::memory_order_relaxed);
    while (now > peak && !peakSinceTrim_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
    return true;
}

void HeadBudget::release(std::size_t bytes) {
    const std::size_t now = used_.fetch_sub(bytes, std::memory_order_relaxed) - bytes;
    if (now < kTrimBelow && peakSinceTrim_.load(std::memory_order_relaxed) >= kTrimAfterPeak &&
        peakSinceTrim_.exchange(now, std::memory_order_relaxed) >= kTrimAfterPeak) {
        returnFreedMemory(0);
    }
}

bool HeadBudget::Share::resize(std::size_t bytes) {
    if (bytes > held_) {
        if (!budget_.reserve(bytes - held_)) return false;
    } else if (bytes < held_) {
        budget_.release(held_ - bytes);
    }
    held_ = bytes;
    return true;
}

}  // namespace cg::http
