#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>

namespace cg::ws {

// A connection that keeps talking keeps its read buffers (ours and OpenSSL's),
// so a stream of small messages costs no allocation; one that goes quiet for
// about a second gives them back, so an idle console holds none. A connection
// joins this thread's list while it waits for its peer with nothing buffered
// and leaves it when the wait ends; a timer of the thread releases the buffers
// of those that have waited long enough.
//
// Everything happens on the connection's own thread (one I/O context per
// thread, a connection never moves), so no lock is needed.
class QuietConnections {
public:
    class Member {
    public:
        explicit Member(std::function<void()> releaseBuffers) : release_(std::move(releaseBuffers)) {}
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        ~Member() { leave(); }

        // Starts waiting on the calling thread, whose I/O context `executor` is.
        void enter(const boost::asio::any_io_executor& executor);
        void leave();
        bool waiting() const { return prev_ != nullptr; }

    private:
        friend class QuietConnections;
        std::function<void()> release_;
        Member* prev_ = nullptr;
        Member* next_ = nullptr;
        std::chrono::steady_clock::time_point since_;
        bool released_ = false;
    };

    // How long a connection waits before its buffers go.
    static constexpr std::chrono::milliseconds kQuietAfter{1000};

    // Releases the buffers of this thread's members that have waited long enough.
    static void sweep(std::chrono::steady_clock::time_point now);
};

}  // namespace cg::ws
