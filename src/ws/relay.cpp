#include "ws/relay.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"

namespace cg::ws {

CompletionSignal::CompletionSignal(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void CompletionSignal::fire() {
    if (fired_.exchange(true)) return;
    // The timers belong to the executor; the flag set above lets a waiter that
    // starts after this see the signal without the wake-up.
    asio::dispatch(timer_.get_executor(), [self = shared_from_this()] {
        self->timer_.cancel();
        if (self->watcher_) self->watcher_->cancel();
    });
}

asio::awaitable<void> CompletionSignal::wait() {
    // Only fire() cancels the timer, which never expires; a wait that is itself
    // cancelled (waitFirst's loser) ends too.
    if (!fired_.load()) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

namespace {

int firstFired(std::span<CompletionSignal* const> signals) {
    for (std::size_t i = 0; i < signals.size(); ++i)
        if (signals[i]->fired()) return static_cast<int>(i);
    return -1;
}

}  // namespace

asio::awaitable<int> CompletionSignal::firstOf(std::span<CompletionSignal* const> signals) {
    if (const int first = firstFired(signals); first >= 0) co_return first;
    asio::steady_timer wake(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    // A signal that fires from now on cancels `wake` on this executor; one
    // that fired before was seen above (its flag is set before its wake-up).
    struct Watching {
        std::span<CompletionSignal* const> signals;
        ~Watching() {
            for (CompletionSignal* s : signals) s->watcher_ = nullptr;
        }
    } watching{signals};
    for (CompletionSignal* s : signals) s->watcher_ = &wake;
    for (;;) {
        (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
        if (const int first = firstFired(signals); first >= 0) co_return first;
        // Woken with none fired: this wait itself was cancelled.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return 0;
    }
}

asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b) {
    const std::array<CompletionSignal*, 2> signals{&a, &b};
    co_return co_await CompletionSignal::firstOf(signals);
}

asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b, CompletionSignal& c) {
    const std::array<CompletionSignal*, 3> signals{&a, &b, &c};
    co_return co_await CompletionSignal::firstOf(signals);
}

namespace {

// A relay has no one to hand an exception to: one that escapes a read or a
// write (out of memory) ends the relay like any other failure of that step.
template <class Step>
auto failureOf(const std::exception_ptr& raised) {
    try {
        std::rethrow_exception(raised);
    } catch (const std::exception& e) {
        return Step(Error{ErrorKind::Unavailable, e.what()});
    } catch (...) {
        return Step(Error{ErrorKind::Unavailable, "unknown failure"});
    }
}

asio::awaitable<Result<Message>> readGuarded(Connection& source) {
    std::exception_ptr raised;
    try {
        co_return co_await source.readMessage();
    } catch (...) {
        raised = std::current_exception();
    }
    co_return failureOf<Result<Message>>(raised);
}

asio::awaitable<Status> writeGuarded(Connection& destination, const Message& message) {
    std::exception_ptr raised;
    try {
        co_return co_await destination.writeMessage(message);
    } catch (...) {
        raised = std::current_exception();
    }
    co_return failureOf<Status>(raised);
}

}  // namespace

asio::awaitable<void> bridgeConnections(std::shared_ptr<Connection> source, std::shared_ptr<Connection> destination,
                                        std::shared_ptr<CompletionSignal> done, ThreadTally* relayedBytes,
                                        MessageObserver observe) {
    // Fires on every way out.
    struct FireOnExit {
        CompletionSignal& signal;
        ~FireOnExit() { signal.fire(); }
    } fireOnExit{*done};

    for (;;) {
        // The failure's own text is not logged: the line says which step ended the relay.
        const Result<Message> message = co_await readGuarded(*source);
        if (!message) {
            log::error("Error reading from WebSocket");
            co_return;
        }
        if (observe) observe(message->type, message->payload);
        const Status written = co_await writeGuarded(*destination, message.value());
        if (!written) {
            log::error("Error writing to WebSocket");
            co_return;
        }
        if (relayedBytes) relayedBytes->add(message.value().payload.size());
    }
}

}  // namespace cg::ws
