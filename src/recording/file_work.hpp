#pragma once

// File work that may block (creating a console's recording file, listing the
// recordings, reading one for the viewer) runs on a thread of its own: the
// recordings may lie on a network filesystem shared by several instances, and
// a stalled call there must not stall the consoles of an I/O thread. One
// thread per user of it, not one per call: none of this is a hot path. Should
// the thread not start (a task limit), the work runs inline instead: slower,
// never fatal.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <type_traits>
#include <utility>

namespace cg::recording {

class FileWork {
public:
    // `what` names the user in the one warning line if no thread can start.
    explicit FileWork(const char* what);
    ~FileWork();
    FileWork(const FileWork&) = delete;
    FileWork& operator=(const FileWork&) = delete;

    // Runs `work` (returning a value) on the thread and resumes the
    // caller on its own executor with the result.
    template <class F>
    boost::asio::awaitable<std::invoke_result_t<F&>> run(F work) {
        if (!pool_) co_return work();
        co_return co_await boost::asio::co_spawn(pool_->get_executor(), call(std::move(work)),
                                                 boost::asio::use_awaitable);
    }

private:
    // A coroutine that owns its function as a parameter (not a capturing
    // lambda, whose captures would die before the coroutine runs).
    template <class F>
    static boost::asio::awaitable<std::invoke_result_t<F&>> call(F work) {
        co_return work();
    }
    std::unique_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace cg::recording
