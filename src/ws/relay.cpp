#include "ws/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"

namespace cg::ws {

CompletionSignal::CompletionSignal(const asio::any_io_executor& executor)
    : timer_(executor, asio::steady_timer::time_point::max()) {}

void CompletionSignal::fire() {
    if (fired_.exchange(true)) return;
    // The timer belongs to its executor; the flag set above lets a waiter that
    // starts after this see the signal without the wake-up.
    asio::dispatch(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> CompletionSignal::wait() {
    // Only fire() cancels the timer, which never expires; a wait that is itself
    // cancelled (waitFirst's loser) ends too.
    if (!fired_.load()) co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b) {
    if (a.fired()) co_return 0;
    if (b.fired()) co_return 1;
    using namespace asio::experimental::awaitable_operators;
    const auto first = co_await (a.wait() || b.wait());
    co_return static_cast<int>(first.index());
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
