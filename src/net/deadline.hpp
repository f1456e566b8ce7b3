#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace cg::net {

// Ends whatever a connection is waiting for once a deadline passes: the
// socket is shut down (not closed), so pending reads, writes and handshakes
// on it fail at once and the owner still closes it as usual. For exchanges
// made of several operations (a TLS handshake, a request, its answer) that
// share one deadline.
//
// Runs on the connection's thread; disarm before closing the socket (the
// destructor does), so a late expiry never touches a reused descriptor.
class SocketDeadline {
public:
    SocketDeadline(const boost::asio::any_io_executor& executor, int socketFd,
                   std::chrono::steady_clock::duration after)
        : timer_(executor, after), state_(std::make_shared<State>(State{socketFd, false})) {
        timer_.async_wait([state = state_](const boost::system::error_code& ec) {
            if (ec || state->fd < 0) return;
            state->expired = true;
            ::shutdown(state->fd, SHUT_RDWR);
        });
    }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    ~SocketDeadline() { disarm(); }

    void disarm() {
        state_->fd = -1;
        timer_.cancel();
    }
    bool expired() const { return state_->expired; }

private:
    struct State {
        int fd;
        bool expired;
    };
    boost::asio::steady_timer timer_;
    std::shared_ptr<State> state_;
};

}  // namespace cg::net
