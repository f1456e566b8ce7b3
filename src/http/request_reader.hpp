#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "http/head_budget.hpp"
#include "http/idle_connections.hpp"
#include "http/request_head.hpp"
#include "net/stream.hpp"

namespace cg::http {

// A request head may hold 1 MiB, like common servers allow; a body that no
// route takes, as much again.
inline constexpr std::size_t kHeadLimit = 1 << 20;
inline constexpr std::size_t kBodyLimit = 1 << 20;

// The requests of one connection, one after another. Everything a client can
// make the service wait for or hold before a handler runs is bounded here:
//  - between requests the connection may idle as long as it likes, holding no
//    buffer (a drain closes it);
//  - a request, its head and any body with it, has `timeout` from its first
//    byte, wherever that byte arrived: in the wait, or already behind the
//    previous request;
//  - what the head's buffer holds is charged to the shared budget.
// A request that cannot be served is answered here (400, 413, 431, 501, 505),
// and then the connection is done.
class RequestReader {
public:
    struct Request {
        RequestHead head;
        std::string path;  // decoded, without the query
    };

    RequestReader(net::Stream& stream, HeadBudget& budget, std::chrono::seconds timeout, IdleConnections* idle);

    // The next request, any body it has skipped; nullopt when the connection
    // is done: ended or gone quiet by the client, timed out, refused with an
    // answer, or closed by a drain.
    boost::asio::awaitable<std::optional<Request>> next();

    // What the client sent beyond the last request (a WebSocket takes it over).
    boost::beast::flat_buffer& buffer() { return buffer_; }

private:
    enum class Step { Data, Ended, TimedOut };
    boost::asio::awaitable<bool> waitForRequest();
    boost::asio::awaitable<std::optional<std::size_t>> readHead(bool mayWait);
    boost::asio::awaitable<bool> skipBody(const RequestHead& head);
    boost::asio::awaitable<Step> readSome(std::size_t want, bool mayWait);
    boost::asio::awaitable<void> refuse(int status);

    net::Stream& stream_;
    HeadBudget::Share share_;
    std::chrono::seconds timeout_;
    IdleConnections* idle_;
    boost::beast::flat_buffer buffer_;
    void armDeadline();

    // The current request's deadline, and whether the timer is set to it;
    // what the timer's wait shares with the reads it may cancel.
    struct Deadline {
        boost::asio::cancellation_signal cancel;
        bool expired = false;
        std::uint64_t request = 0;
    };
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadlineAt_;
    std::shared_ptr<Deadline> deadline_ = std::make_shared<Deadline>();
    bool armed_ = false;
};

}  // namespace cg::http
