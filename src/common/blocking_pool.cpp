#include "common/blocking_pool.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace cg {

struct BlockingPool::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::unique_ptr<Task>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

namespace {
// Workers left over from a burst of logins go soon: each holds a stack and
// allocator state, and a wave of slow logins can grow the pool to hundreds.
constexpr auto kIdleTimeout = std::chrono::seconds(10);

void workerLoop(std::shared_ptr<BlockingPool::State> s) {
    std::unique_lock lock(s->mutex);
    for (;;) {
        ++s->idle;
        const bool woke = s->wake.wait_for(lock, kIdleTimeout, [&] { return !s->queue.empty(); });
        --s->idle;
        if (!woke) {
            --s->threads;
            return;
        }
        auto task = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        task->run();
        task.reset();
        lock.lock();
    }
}
}  // namespace

BlockingPool& BlockingPool::instance() {
    static BlockingPool* pool = [] {
        auto* p = new BlockingPool();  // lives for the whole process; workers may outlive main
        p->state_ = std::make_shared<State>();
        return p;
    }();
    return *pool;
}

void BlockingPool::post(std::unique_ptr<Task> task) {
    std::unique_lock lock(state_->mutex);
    state_->queue.push_back(std::move(task));
    if (state_->idle >= state_->queue.size()) {
        state_->wake.notify_one();
        return;
    }
    ++state_->threads;
    lock.unlock();
    std::thread(workerLoop, state_).detach();
}

std::size_t BlockingPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

}  // namespace cg
