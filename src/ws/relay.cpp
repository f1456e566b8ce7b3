#include "ws/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "log/logger.hpp"

namespace cg::ws {

CompletionSignal::CompletionSignal(asio::any_io_executor executor)
    : timer_(std::move(executor), asio::steady_timer::time_point::max()) {}

void CompletionSignal::fire() {
    if (fired_.exchange(true)) return;
    // The timer belongs to its executor; the flag set above lets a waiter that
    // starts after this see the signal without the wake-up.
    if (auto self = weak_from_this().lock())
        asio::dispatch(timer_.get_executor(), [self] { self->timer_.cancel(); });
    else
        asio::dispatch(timer_.get_executor(), [this] { timer_.cancel(); });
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

asio::awaitable<void> bridgeConnections(std::shared_ptr<Connection> source, std::shared_ptr<Connection> destination,
                                        std::shared_ptr<CompletionSignal> done) {
    // Fires on every way out, an exception (out of memory) included.
    struct FireOnExit {
        CompletionSignal& signal;
        ~FireOnExit() { signal.fire(); }
    } fireOnExit{*done};

    for (;;) {
        Result<Message> message = Result<Message>::failure("");
        try {
            message = co_await source->readMessage();
        } catch (const std::exception&) {
        }
        if (!message) {
            log::Error("Error reading from WebSocket");
            co_return;
        }
        std::optional<std::string> error = "";
        try {
            error = co_await destination->writeMessage(message.value());
        } catch (const std::exception&) {
        }
        if (error) {
            log::Error("Error writing to WebSocket");
            co_return;
        }
    }
}

}  // namespace cg::ws
