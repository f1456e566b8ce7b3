#pragma once

// A coroutine-aware lock that keeps the frames written on one connection from
// interleaving. All users run on the connection's thread, so no atomic is
// needed: the lock is a flag and a queue of waiting coroutines, handed over in
// arrival order.
//
//   if (!co_await lock.lock(deadline)) ...   // false: deadline passed or lock shut
//   WriteLock::Holder held(lock);            // unlocks at scope exit
//   lock.shut();                             // the connection closed: wake everyone with false

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <vector>

namespace cg::ws {

namespace asio = boost::asio;

class WriteLock {
public:
    using Clock = std::chrono::steady_clock;

    explicit WriteLock(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

    // Waits for the lock until `deadline`; false when the deadline passed first
    // or the lock was shut.
    asio::awaitable<bool> lock(Clock::time_point deadline = Clock::time_point::max());
    void unlock();
    // Makes every waiting and later lock() fail at once.
    void shut();
    bool isShut() const { return shut_; }
    bool held() const { return locked_; }

    // Releases a lock that was acquired, at the end of a scope.
    class Holder {
    public:
        explicit Holder(WriteLock& lock) : lock_(lock) {}
        ~Holder() { lock_.unlock(); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;

    private:
        WriteLock& lock_;
    };

private:
    struct Waiter;
    asio::any_io_executor executor_;
    bool locked_ = false;
    bool shut_ = false;
    std::vector<Waiter*> waiters_;  // empty (and unallocated) unless someone waits
};

}  // namespace cg::ws
