#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "net/stream.hpp"

namespace cg::http {

// The connections that wait between two requests, so that a draining server
// can close them: they carry no request and may never send another.
//
// A connection enters before its idle wait and leaves after it, both on its
// own thread; closing happens on that thread too, so a connection is only
// ever closed while it really waits.
class IdleConnections {
public:
    struct Entry {
        boost::asio::any_io_executor executor;
        net::Stream* stream;
        bool waiting = true;  // touched on the connection's thread only
    };

    // Null once closing has begun: the caller closes its connection instead of waiting.
    std::shared_ptr<Entry> enter(boost::asio::any_io_executor executor, net::Stream& stream);
    void leave(const std::shared_ptr<Entry>& entry);
    // Closes every waiting connection and every one that would wait from now on.
    void closeAll();
    bool closing() const;

private:
    mutable std::mutex mutex_;
    bool closing_ = false;
    std::unordered_set<std::shared_ptr<Entry>> entries_;
};

}  // namespace cg::http
