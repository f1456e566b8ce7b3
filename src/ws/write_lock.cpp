#include "ws/write_lock.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace cg::ws {

struct WriteLock::Waiter {
    Waiter(WriteLock& owner, const asio::any_io_executor& ex, Clock::time_point deadline)
        : lock(owner), timer(ex, deadline) {
        lock.waiters_.push_back(this);
    }
    // Also runs when the waiting coroutine is destroyed without resuming.
    ~Waiter() {
        auto& q = lock.waiters_;
        if (const auto it = std::find(q.begin(), q.end(), this); it != q.end()) q.erase(it);
    }
    WriteLock& lock;
    asio::steady_timer timer;
    bool granted = false;
};

asio::awaitable<bool> WriteLock::lock(Clock::time_point deadline) {
    if (shut_) co_return false;
    if (!locked_) {
        locked_ = true;
        co_return true;
    }
    Waiter waiter(*this, executor_, deadline);
    co_await waiter.timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // A grant wins over a deadline that passed at the same moment: the lock is ours then.
    co_return waiter.granted;
}

void WriteLock::unlock() {
    if (waiters_.empty()) {
        locked_ = false;
        return;
    }
    // Hand the lock straight to the first waiter, so nobody can barge in.
    Waiter* next = waiters_.front();
    waiters_.erase(waiters_.begin());
    next->granted = true;
    next->timer.cancel();
}

void WriteLock::shut() {
    shut_ = true;
    for (Waiter* w : waiters_) w->timer.cancel();
}

}  // namespace cg::ws
