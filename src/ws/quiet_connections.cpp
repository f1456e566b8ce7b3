#include "ws/quiet_connections.hpp"

#include <boost/asio/steady_timer.hpp>
#include <memory>

namespace cg::ws {

namespace {

using Clock = std::chrono::steady_clock;

// This thread's members, oldest first, behind a sentinel.
struct ThreadList {
    QuietConnections::Member* first = nullptr;
    QuietConnections::Member* last = nullptr;
    bool timerArmed = false;
};

thread_local ThreadList members;

}  // namespace

namespace detail {
// Arms this thread's sweep timer unless it runs already. The timer owns itself
// through its handler, so an I/O context that goes away takes it along.
void armSweep(const boost::asio::any_io_executor& executor) {
    if (members.timerArmed) return;
    members.timerArmed = true;
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, QuietConnections::kQuietAfter);
    timer->async_wait([timer](const boost::system::error_code& ec) {
        members.timerArmed = false;
        if (ec) return;
        QuietConnections::sweep(Clock::now());
        if (members.first) armSweep(timer->get_executor());
    });
}
}  // namespace detail

void QuietConnections::Member::enter(const boost::asio::any_io_executor& executor) {
    if (waiting()) return;
    since_ = Clock::now();
    released_ = false;
    // Appended at the end: the list stays ordered by the time of entry.
    prev_ = members.last ? members.last : this;  // a first member points at itself
    next_ = nullptr;
    if (members.last)
        members.last->next_ = this;
    else
        members.first = this;
    members.last = this;
    detail::armSweep(executor);
}

void QuietConnections::Member::leave() {
    if (!waiting()) return;
    Member* before = prev_ == this ? nullptr : prev_;
    if (before)
        before->next_ = next_;
    else
        members.first = next_;
    if (next_)
        next_->prev_ = before ? before : next_;
    else
        members.last = before;
    prev_ = next_ = nullptr;
}

void QuietConnections::sweep(Clock::time_point now) {
    for (Member* m = members.first; m && now - m->since_ >= kQuietAfter; m = m->next_) {
        if (m->released_) continue;
        m->released_ = true;
        m->release_();
    }
}

}  // namespace cg::ws
