#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace cg {

namespace asio = boost::asio;

// Threads for calls that block (libcurl), kept apart from the I/O threads. The
// pool grows when every worker is busy, so one call that hangs (a node that
// never answers) holds only its own thread, and idle workers leave after a while.
class BlockingPool {
public:
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };
    struct State;
    static BlockingPool& instance();
    void post(std::unique_ptr<Task> task);

    // Threads alive now (for tests and diagnostics).
    std::size_t threadCount() const;

private:
    BlockingPool() = default;
    std::shared_ptr<State> state_;
};

namespace detail {
template <class F, class Handler>
struct BlockingTask final : BlockingPool::Task {
    using Result = std::invoke_result_t<F&>;
    using TrackedExecutor = std::decay_t<decltype(asio::prefer(
        std::declval<asio::associated_executor_t<Handler>>(), asio::execution::outstanding_work.tracked))>;
    BlockingTask(F f, Handler h)
        : fn(std::move(f)),
          handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void run() override {
        std::exception_ptr error;
        Result result{};
        try {
            result = fn();
        } catch (...) {
            error = std::current_exception();
        }
        asio::post(*work, [h = std::move(handler), error, r = std::move(result)]() mutable { h(error, std::move(r)); });
        // The tracked executor is this thread's last hold on the I/O side, and it
        // goes last: once it is released the io_context may finish and be
        // destroyed, so no copy of its executor may outlive it
        // here.
        work.reset();
    }
    F fn;
    Handler handler;
    std::optional<TrackedExecutor> work;
};
}  // namespace detail

// Runs `fn` (returning a default-constructible value) on the blocking pool and
// resumes the awaiting coroutine on its own executor with the result; an
// exception thrown by `fn` is rethrown in the coroutine.
//
// Name the closure before the co_await and move it in:
//     auto call = [record = std::move(record)]() mutable { ...; return record; };
//     record = co_await runBlocking(std::move(call));
// g++ 12 destroys a closure (or aggregate) temporary that is created inside a
// co_await expression twice, which frees its captures twice.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> runBlocking(F fn) {
    using Result = std::invoke_result_t<F&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        [](auto handler, F f) {
            using Handler = decltype(handler);
            BlockingPool::instance().post(
                std::make_unique<detail::BlockingTask<F, Handler>>(std::move(f), std::move(handler)));
        },
        asio::use_awaitable, std::move(fn));
}

}  // namespace cg
