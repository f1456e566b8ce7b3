/*
 * Tests that cg::runBlocking runs a callable on another thread, brings its result or exception
 * back to the awaiting coroutine, and lets blocked calls hold up no other. The first two tests
 * drive one coroutine through runCoroutine; the last uses its own io_context to have many calls
 * outstanding at once.
 */
#include "common/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The long string exceeds the usual inline storage, so the round trip covers both inline and
// heap-held data.
struct Record {
    std::string shortText = "abc";
    std::string longText = std::string(100, 'x');
    std::vector<int> numbers{1, 2, 3};
};

// Runs `body` as a coroutine on a strand of a one-thread io_context until it ends.
template <class Body>
void runCoroutine(Body body) {
    asio::io_context io;
    std::exception_ptr failure;
    // The handler keeps the exception so it can be rethrown to the test after run() has returned.
    asio::co_spawn(asio::make_strand(io), body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

TEST(BlockingPool, RunsOffTheIoThreadAndResumesOnTheCallersExecutor) {
    runCoroutine([]() -> asio::awaitable<void> {
        const auto ioThread = std::this_thread::get_id();
        Record r;
        r.shortText = "moved in";
        auto call = [r = std::move(r), ioThread]() mutable {
            // EXPECT rather than ASSERT, whose bare return would not compile in a lambda returning
            // a Record.
            EXPECT_NE(std::this_thread::get_id(), ioThread);
            r.longText += "!";
            r.shortText += " and out";
            return r;
        };
        auto result = co_await cg::runBlocking(std::move(call));
        EXPECT_EQ(std::this_thread::get_id(), ioThread);
        EXPECT_EQ(result.shortText, "moved in and out");
        EXPECT_EQ(result.longText, std::string(100, 'x') + "!");
        EXPECT_EQ(result.numbers.size(), 3u);
    });
}

TEST(BlockingPool, ExceptionReachesTheCoroutine) {
    runCoroutine([]() -> asio::awaitable<void> {
        auto fail = []() -> int { throw std::runtime_error("boom"); };
        EXPECT_THROW(co_await cg::runBlocking(std::move(fail)), std::runtime_error);
    });
}

TEST(BlockingPool, AHangingCallHoldsOnlyItself) {
    std::promise<void> release;
    auto released = release.get_future().share();
    asio::io_context io;
    // Atomic because pool threads increment it; quick is written only on the thread inside
    // io.run().
    std::atomic<int> hung{0};
    int quick = 0;
    // Twenty calls that block until released, then one that must still finish at once.
    for (int i = 0; i < 20; ++i)
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto hang = [released, &hung] {
                    ++hung;
                    released.wait();
                    return 0;
                };
                co_await cg::runBlocking(std::move(hang));
            },
            asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto answer = [] { return 42; };
            quick = co_await cg::runBlocking(std::move(answer));
            // Reached only once the quick call is back; if the hung calls kept it from starting,
            // io.run() would never return.
            release.set_value();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(quick, 42);
    EXPECT_EQ(hung.load(), 20);
    // Twenty blocked threads plus one for the quick call; the pool instance is shared, so there
    // may be more.
    EXPECT_GE(cg::BlockingPool::instance().threadCount(), 21u);
}

}  // namespace
