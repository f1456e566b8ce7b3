/*
 * Sets glibc malloc limits and trims its free memory, either on demand or from a coroutine that
 * repeats on a timer.
 */
#include "common/memory.hpp"

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cg {

namespace {

boost::asio::awaitable<void> returnPeriodically(boost::asio::io_context& io, std::chrono::seconds period) {
    boost::asio::steady_timer timer(io);
    for (;;) {
        timer.expires_after(period);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        // A wait that fails, for instance because it was cancelled, ends the trimming for good.
        if (ec) co_return;
        returnFreedMemory();
    }
}

}  // namespace

void returnFreedMemoryEvery(boost::asio::io_context& io, std::chrono::seconds period) {
    // The first trim comes no sooner than one full period after this call.
    boost::asio::co_spawn(io, returnPeriodically(io, period), boost::asio::detached);
}

void fixAllocatorThresholds() {
    ::mallopt(M_MMAP_THRESHOLD, 256 << 10);
    ::mallopt(M_TRIM_THRESHOLD, 512 << 10);
}

void returnFreedMemory(std::size_t threshold) {
    const struct mallinfo2 info = ::mallinfo2();
    // The pad of 0 asks glibc to keep no spare room at the heap's top.
    if (info.fordblks >= threshold) ::malloc_trim(0);
}

}  // namespace cg
