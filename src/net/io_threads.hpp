#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

namespace cg::net {

// One I/O context per thread. A connection is given to one of them and stays
// there for its whole life, with everything that belongs to it (a console's
// other connection, its relays, its timers): no handler of it ever has to
// wake another thread, which on a virtual machine costs more than relaying a
// small message does.
class IoThreads {
public:
    explicit IoThreads(unsigned count);
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The contexts, in the order connections are handed out.
    std::vector<boost::asio::io_context*> contexts() const;
    boost::asio::io_context& first() { return *contexts_.front(); }

    // Runs every context, one on the calling thread, until the process ends.
    void run();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> keepRunning_;
};

}  // namespace cg::net
