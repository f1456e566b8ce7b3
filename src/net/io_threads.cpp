#include "net/io_threads.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <system_error>
#include <thread>

namespace cg::net {

IoThreads::IoThreads(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        // One thread runs each context: Asio may skip waking other threads.
        contexts_.push_back(std::make_unique<boost::asio::io_context>(1));
        keepRunning_.push_back(boost::asio::make_work_guard(*contexts_.back()));
        // A timer makes the context open its descriptors (epoll, eventfd, timerfd)
        // now rather than with its first connection: the process holds the same
        // descriptors whatever its traffic, and a leak shows as a difference.
        boost::asio::steady_timer opensDescriptors(*contexts_.back());
    }
}

std::vector<boost::asio::io_context*> IoThreads::contexts() const {
    std::vector<boost::asio::io_context*> out;
    for (const auto& c : contexts_) out.push_back(c.get());
    return out;
}

void IoThreads::run() {
    std::vector<std::thread> threads;
    try {
        for (std::size_t i = 1; i < contexts_.size(); ++i) threads.emplace_back([c = contexts_[i].get()] { c->run(); });
    } catch (const std::system_error&) {
        // A context without its thread would hold its connections unserved: stop
        // those already running and let the caller end the start, rather than
        // leave joinable threads behind (which aborts the process).
        for (auto& c : contexts_) c->stop();
        for (auto& t : threads) t.join();
        throw;
    }
    contexts_.front()->run();
    for (auto& t : threads) t.join();
}

}  // namespace cg::net
