/*
 * Tracks connections waiting between requests and closes them on their own executors when draining
 * begins.
 */
#include "http/idle_connections.hpp"

#include <boost/asio/post.hpp>
#include <vector>

namespace cg::http {

std::shared_ptr<IdleConnections::Entry> IdleConnections::enter(boost::asio::any_io_executor executor,
                                                               net::Stream& stream) {
    auto entry = std::make_shared<Entry>(Entry{std::move(executor), &stream});
    std::lock_guard lock(mutex_);
    // Checked under the lock that closeAll() holds to set the flag, so an entry is either in its
    // snapshot or refused here.
    if (closing_) return nullptr;
    entries_.insert(entry);
    return entry;
}

void IdleConnections::leave(const std::shared_ptr<Entry>& entry) {
    entry->waiting = false;
    std::lock_guard lock(mutex_);
    entries_.erase(entry);
}

void IdleConnections::closeAll() {
    std::vector<std::shared_ptr<Entry>> waiting;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        waiting.assign(entries_.begin(), entries_.end());
    }
    for (auto& entry : waiting) {
        boost::asio::post(entry->executor, [entry] {
            // leave() may have run since the post; the shared entry is still alive, but its stream
            // pointer may be used only while waiting is true.
            if (entry->waiting) entry->stream->close();
        });
    }
}

bool IdleConnections::closing() const {
    std::lock_guard lock(mutex_);
    return closing_;
}

}  // namespace cg::http
