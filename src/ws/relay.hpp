#pragma once

// The relay of one direction of a console session, and the signal by which it
// reports that it ended.
//
//   auto done = std::make_shared<CompletionSignal>(co_await asio::this_coro::executor);
//   asio::co_spawn(executor, bridgeConnections(fromNode, toBrowser, done), asio::detached);
//   int which = co_await waitFirst(*doneA, *doneB);   // 0: a fired first, 1: b
//
// bridgeConnections copies whole messages, keeping their type, until a read or
// a write fails; it then logs "Error reading from WebSocket" or "Error writing
// to WebSocket" at error level, fires its signal once and returns. It never
// closes a connection and never sends a close frame: the session does that.
// The relay that loses the race keeps its connections and signal alive through
// the shared pointers until its own read or write fails.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>
#include <span>

#include "common/thread_tally.hpp"
#include "ws/connection.hpp"

namespace cg::ws {

// Fired once; firing never blocks and may come from any thread. Waiting runs
// on the signal's executor. Always owned by a shared_ptr (make_shared): a
// firing relay keeps it alive until the wake-up has run.
class CompletionSignal : public std::enable_shared_from_this<CompletionSignal> {
public:
    explicit CompletionSignal(const asio::any_io_executor& executor);

    // The first call fires; later calls do nothing.
    void fire();
    bool fired() const { return fired_.load(); }
    // Returns once the signal has fired (or this wait was cancelled).
    asio::awaitable<void> wait();

private:
    friend asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b);
    friend asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b, CompletionSignal& c);
    // The wait of both: `signals` lives in the caller's frame while it runs.
    static asio::awaitable<int> firstOf(std::span<CompletionSignal* const> signals);
    std::atomic<bool> fired_{false};
    asio::steady_timer timer_;
    // The timer of a waitFirst that watches this signal; only touched on the
    // signal's executor, where the wait and the firing's wake-up both run.
    asio::steady_timer* watcher_ = nullptr;
};

// Waits for the first of two (or three) signals of one executor: 0 when `a`
// fired, 1 when `b` fired, 2 when `c` did. When several have fired already,
// the first of them is reported. One timer for the wait, whatever the number
// of signals: an open console waits here for hours, and a race of awaitables
// would hold a coroutine and a cancellation state per signal all that time.
asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b);
asio::awaitable<int> waitFirst(CompletionSignal& a, CompletionSignal& b, CompletionSignal& c);

// Sees each message a relay passes on, between its read and its write (the
// write may scramble the bytes in place: an observer that keeps them copies
// them). Runs on the relay's thread and must not block.
using MessageObserver = std::function<void(MessageType type, std::span<const char> payload)>;

// `relayedBytes`, when given, counts the payload bytes of every message written.
asio::awaitable<void> bridgeConnections(std::shared_ptr<Connection> source, std::shared_ptr<Connection> destination,
                                        std::shared_ptr<CompletionSignal> done, ThreadTally* relayedBytes = nullptr,
                                        MessageObserver observe = {});

}  // namespace cg::ws
