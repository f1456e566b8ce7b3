// One console's recording: the I/O thread's side (add, finish, discard) and
// the writer's turn (serve).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

#include "log/logger.hpp"
#include "recording/client_handshake.hpp"
#include "recording/recorder.hpp"

namespace cg::recording {
namespace {

// Room kept for the trailer and footer, so a recording stopped at its size
// limit still ends properly within it.
constexpr std::uint64_t kClosingReserve = 1024;
// A queue this long asks the writer to come now rather than at its next round.
constexpr std::size_t kWakeBytes = std::size_t{1} << 20;
// A busy console keeps its two buffers (the one being filled, the one being
// written), so its bytes land in memory that is already there: fresh memory
// for every batch cost as much as the page cache did. A console that went
// quiet for a round gives back buffers larger than this.
constexpr std::size_t kKeptBuffer = std::size_t{64} << 10;

std::int64_t unixMillisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The writer thread must not end on a failed allocation: a few bytes it
// could not copy are a recording's loss (false), not the process's.
bool appendOrDrop(BlockBuffer& buffer, std::string_view bytes) {
    try {
        buffer.append(bytes);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// How many bytes of `batch`, a run of records, are whole records.
std::size_t wholeRecords(std::string_view batch) {
    std::size_t offset = 0;
    Record record;
    while (readRecord(batch, offset, record) == Step::Record) {
    }
    return offset;
}

}  // namespace

Recording::Recording(PrivateTag, Recorder& recorder, std::string name, Header header, int fd, std::string_view opening,
                     std::function<void()> onStop)
    : recorder_(recorder),
      name_(std::move(name)),
      header_(std::move(header)),
      start_(Clock::now()),
      onStop_(std::move(onStop)),
      reserved_(opening.size()),
      fd_(fd),
      written_(opening.size()),
      syncFd_(::fcntl(fd, F_DUPFD_CLOEXEC, 0)) {
    carried_ = opening.size() % kBlock;
    blockOffset_ = opening.size() - carried_;
    queue_.append(opening.substr(blockOffset_));
}

Recording::~Recording() {
    if (fd_ >= 0) ::close(fd_);
    if (syncFd_ >= 0) ::close(syncFd_);
}

void Recording::add(From from, Kind kind, std::span<const char> payload) {
    if (!accepting_.load(std::memory_order_relaxed)) return;
    const auto now = Clock::now();
    const auto timeMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    const auto side = static_cast<std::size_t>(from);
    std::optional<Ending> stop;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Recording) return;
        bool withheld = false;
        if (from == From::Browser && !browserPastHandshake_) {
            browserPastHandshake_ = isNormalPhaseClientMessage(payload);
            withheld = !browserPastHandshake_;
        }
        char head[kLongestMessageHead];
        const std::size_t headSize = encodeMessageHead(head, from, kind, withheld, timeMs, payload.size());
        const std::uint64_t size = headSize + (withheld ? 0 : payload.size());
        if (reserved_ + size + kClosingReserve > recorder_.options_.maxBytes)
            stop = Ending::SizeLimit;
        else if (recorder_.queued_.load(std::memory_order_relaxed) + size > recorder_.options_.queueBytes)
            stop = Ending::QueueFull;
        if (!stop) {
            const std::size_t before = queue_.size();
            try {
                queue_.append({head, headSize});
                if (!withheld) queue_.append({payload.data(), payload.size()});
            } catch (const std::bad_alloc&) {
                // No memory for the copy: the recording gives way, the console goes on.
                queue_.shrinkTo(before);
                stop = Ending::QueueFull;
            }
            if (!stop) {
                if (before == carried_) oldest_ = now;
                recorder_.queued_.fetch_add(size, std::memory_order_relaxed);
                reserved_ += size;
                bytes_[side] += payload.size();
                messages_[side] += 1;
                if (queue_.size() >= kWakeBytes && !wakeAsked_) wake = wakeAsked_ = true;
            }
        }
        if (stop) closeLocked(*stop, now);
    }
    if (stop)
        reportStop(*stop);
    else if (wake)
        recorder_.wake();
}

void Recording::finish(Ending ending) {
    {
        std::lock_guard lock(mutex_);
        if (state_ != State::Recording) return;
        closeLocked(ending, Clock::now());
    }
    recorder_.wake();
}

void Recording::discard() {
    {
        std::lock_guard lock(mutex_);
        state_ = State::Discarding;
        accepting_.store(false, std::memory_order_relaxed);
    }
    recorder_.wake();
}

void Recording::closeLocked(Ending ending, Clock::time_point now) {
    state_ = State::Closing;
    accepting_.store(false, std::memory_order_relaxed);
    Trailer trailer;
    trailer.endUnixMs = unixMillisecondsNow();
    trailer.durationMs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
    trailer.ended = std::string(endingName(ending));
    trailer.bytesFromNode = bytes_[0];
    trailer.bytesFromBrowser = bytes_[1];
    trailer.messagesFromNode = messages_[0];
    trailer.messagesFromBrowser = messages_[1];
    closing_ = encodeClosing(trailer);
    reserved_ += closing_.size();
}

void Recording::reportStop(Ending ending, std::string_view detail) {
    if (stoppedEarly_.exchange(true, std::memory_order_acq_rel)) return;
    recorder_.metrics_.countStop(endingName(ending));
    std::string message = "Recording stopped for " + header_.guest + " on " + header_.node + ": ";
    message += endingText(ending);
    message += detail;
    log::write(log::Level::Warning, std::move(message), {{"recording", name_}});
    if (onStop_) onStop_();
    recorder_.wake();
}

bool Recording::serve(Clock::time_point now, bool flushAll) {
    State state;
    std::size_t carried = 0;
    std::size_t closingSize = 0;
    std::uint64_t at = 0;
    {
        std::lock_guard lock(mutex_);
        state = state_;
        const std::size_t fresh = queue_.size() - carried_;
        const bool due = state != State::Recording || fresh >= kBlock ||
                         (fresh > 0 && (flushAll || now - oldest_ >= recorder_.options_.writeAfter));
        if (fresh == 0 && queue_.capacity() > kKeptBuffer) {
            // Quiet: back to small buffers.
            BlockBuffer small;
            if (appendOrDrop(small, queue_.view())) queue_.swap(small);
            writing_.release();
        }
        if (state != State::Discarding && due) {
            if (state == State::Closing && appendOrDrop(queue_, closing_)) closingSize = closing_.size();
            writing_.swap(queue_);
            carried = carried_;
            at = blockOffset_;
            // The next batch begins with this one's last partial block.
            const std::size_t tail = writing_.size() % kBlock;
            queue_.clear();
            const bool kept = appendOrDrop(queue_, writing_.view().substr(writing_.size() - tail));
            // Without it the next batch starts at the exact end: past the page
            // cache that write is refused (the recording stops); through it, it is right.
            carried_ = kept ? tail : 0;
            blockOffset_ = at + writing_.size() - carried_;
            wakeAsked_ = false;
        }
    }
    if (state == State::Discarding) {
        std::size_t queued = 0;
        {
            std::lock_guard lock(mutex_);
            queued = queue_.size() - carried_;
            queue_.release();
        }
        recorder_.queued_.fetch_sub(queued, std::memory_order_relaxed);
        ::close(std::exchange(fd_, -1));
        ::unlink((recorder_.options_.directory + "/" + name_).c_str());
        recorder_.metrics_.open.dec();
        return true;
    }
    if (writing_.size() > carried) {
        const std::size_t fresh = writing_.size() - carried - closingSize;
        const std::size_t length = writing_.size();
        std::size_t wrote = 0;
        const int error = writeAllAt(fd_, writing_.data(), writing_.padToBlock(), at, &wrote);
        recorder_.queued_.fetch_sub(fresh, std::memory_order_relaxed);
        if (error != 0) {
            // The records that went out whole stay; the file is cut after the last of them.
            const std::size_t whole =
                wrote > carried
                    ? carried + wholeRecords(writing_.view().substr(carried, std::min(wrote, length) - carried))
                    : carried;
            recorder_.metrics_.bytesWritten.inc(static_cast<double>(at + whole - written_));
            written_ = at + whole;
            writing_.release();
            failWrite(error);
            return true;
        }
        recorder_.metrics_.bytesWritten.inc(static_cast<double>(at + length - written_));
        written_ = at + length;
        unsynced_.store(true, std::memory_order_release);
        writing_.clear();
    }
    if (state == State::Closing) {
        cutTo(fd_, written_);  // the padding after the footer goes
        ::fdatasync(fd_);
        ::close(std::exchange(fd_, -1));
        recorder_.metrics_.open.dec();
        return true;
    }
    return false;
}

void Recording::syncIfWritten() {
    if (!unsynced_.exchange(false, std::memory_order_acq_rel)) return;
    // Without a descriptor of its own (none was left) the writer's closing sync is the only one.
    if (syncFd_ >= 0) ::fdatasync(syncFd_);
}

void Recording::failWrite(int error) {
    // A write may have stopped inside a record: cut the file back to the end of
    // the last whole one, so the trailer (if it fits) follows a whole record.
    cutTo(fd_, written_);
    const Ending why = error == ENOSPC || error == EDQUOT ? Ending::DiskFull : Ending::WriteError;
    std::string closing;
    {
        std::lock_guard lock(mutex_);
        recorder_.queued_.fetch_sub(queue_.size() - carried_, std::memory_order_relaxed);
        queue_.release();
        carried_ = 0;
        closeLocked(why, Clock::now());
        closing.swap(closing_);
    }
    reportStop(why, why == Ending::WriteError ? std::string(": ") + std::strerror(error) : std::string());
    // The trailer is small and lies at no block boundary: it goes through the page cache.
    writeThroughCache(fd_);
    if (writeAllAt(fd_, closing.data(), closing.size(), written_) != 0)
        cutTo(fd_, written_);
    else
        ::fdatasync(fd_);
    ::close(std::exchange(fd_, -1));
    recorder_.metrics_.open.dec();
}

}  // namespace cg::recording
