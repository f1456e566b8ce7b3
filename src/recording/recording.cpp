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
#include "recording/file_io.hpp"
#include "recording/recorder.hpp"

namespace cg::recording {
namespace {

using Clock = std::chrono::steady_clock;

// Room kept for the trailer and footer, so a recording stopped at its size
// limit still ends properly within it.
constexpr std::uint64_t kClosingReserve = 1024;
// A queue this long asks the writer to come now rather than at its next round.
constexpr std::size_t kWakeBytes = std::size_t{1} << 20;
// A buffer larger than this is given back after its bytes were written, so a
// quiet console holds no large buffers.
constexpr std::size_t kKeptBuffer = std::size_t{64} << 10;

std::int64_t unixMillisecondsNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// How many bytes of `batch`, a run of records, are whole records.
std::size_t wholeRecords(std::string_view batch) {
    std::size_t offset = 0;
    Record record;
    while (readRecord(batch, offset, record) == Step::Record) {
    }
    return offset;
}

void releaseOrClear(std::string& buffer) {
    if (buffer.capacity() > kKeptBuffer)
        std::string().swap(buffer);
    else
        buffer.clear();
}

}  // namespace

Recording::Recording(PrivateTag, Recorder& recorder, std::string name, Header header, int fd, std::size_t openingSize,
                     std::function<void()> onStop)
    : recorder_(recorder),
      name_(std::move(name)),
      header_(std::move(header)),
      start_(Clock::now()),
      onStop_(std::move(onStop)),
      reserved_(openingSize),
      fd_(fd),
      written_(openingSize) {}

Recording::~Recording() {
    if (fd_ >= 0) ::close(fd_);
}

void Recording::add(From from, Kind kind, std::span<const char> payload) {
    if (!accepting_.load(std::memory_order_relaxed)) return;
    const auto now = Clock::now();
    const auto timeMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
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
        const std::size_t headAt = queue_.size();
        try {
            appendMessageHead(queue_, from, kind, withheld, timeMs, payload.size());
            const std::uint64_t size = queue_.size() - headAt + (withheld ? 0 : payload.size());
            if (reserved_ + size + kClosingReserve > recorder_.options_.maxBytes)
                stop = Ending::SizeLimit;
            else if (recorder_.queued_.load(std::memory_order_relaxed) + size > recorder_.options_.queueBytes)
                stop = Ending::QueueFull;
            else {
                if (!withheld) queue_.append(payload.data(), payload.size());
                recorder_.queued_.fetch_add(size, std::memory_order_relaxed);
                reserved_ += size;
                bytes_[side] += payload.size();
                messages_[side] += 1;
                if (queue_.size() >= kWakeBytes && !wakeAsked_) wake = wakeAsked_ = true;
            }
        } catch (const std::bad_alloc&) {
            // No memory for the copy: the recording gives way, the console goes on.
            stop = Ending::QueueFull;
        }
        if (stop) {
            queue_.resize(headAt);
            closeLocked(*stop, now);
        }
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
    trailer.durationMs = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count());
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

bool Recording::serve(bool syncDue) {
    State state;
    std::string closing;
    {
        std::lock_guard lock(mutex_);
        writing_.swap(queue_);
        wakeAsked_ = false;
        state = state_;
        closing.swap(closing_);
    }
    if (state == State::Discarding) {
        recorder_.queued_.fetch_sub(writing_.size(), std::memory_order_relaxed);
        releaseOrClear(writing_);
        ::close(std::exchange(fd_, -1));
        ::unlink((recorder_.options_.directory + "/" + name_).c_str());
        recorder_.metrics_.open.dec();
        return true;
    }
    if (!writing_.empty()) {
        const std::size_t size = writing_.size();
        std::size_t wrote = 0;
        const int error = writeAll(fd_, writing_, &wrote);
        recorder_.queued_.fetch_sub(size, std::memory_order_relaxed);
        if (error != 0) {
            // The records that went out whole stay; the file is cut after the last of them.
            const std::size_t whole = wholeRecords(std::string_view(writing_).substr(0, wrote));
            written_ += whole;
            recorder_.metrics_.bytesWritten.inc(static_cast<double>(whole));
            releaseOrClear(writing_);
            failWrite(error);
            return true;
        }
        releaseOrClear(writing_);
        written_ += size;
        unsynced_ = true;
        recorder_.metrics_.bytesWritten.inc(static_cast<double>(size));
    }
    if (state == State::Closing) {
        if (const int error = writeAll(fd_, closing); error != 0) {
            failWrite(error);
            return true;
        }
        recorder_.metrics_.bytesWritten.inc(static_cast<double>(closing.size()));
        ::fdatasync(fd_);
        ::close(std::exchange(fd_, -1));
        recorder_.metrics_.open.dec();
        return true;
    }
    if (syncDue && unsynced_) {
        ::fdatasync(fd_);
        unsynced_ = false;
    }
    return false;
}

void Recording::failWrite(int error) {
    // A write may have stopped inside a record: cut the file back to the end of
    // the last whole one, so the trailer (if it fits) follows a whole record.
    cutTo(fd_, written_);
    const Ending why = error == ENOSPC || error == EDQUOT ? Ending::DiskFull : Ending::WriteError;
    std::string closing;
    {
        std::lock_guard lock(mutex_);
        recorder_.queued_.fetch_sub(queue_.size(), std::memory_order_relaxed);
        std::string().swap(queue_);
        closeLocked(why, Clock::now());
        closing.swap(closing_);
    }
    reportStop(why, why == Ending::WriteError ? std::string(": ") + std::strerror(error) : std::string());
    if (writeAll(fd_, closing) != 0) cutTo(fd_, written_);
    ::close(std::exchange(fd_, -1));
    recorder_.metrics_.open.dec();
}

}  // namespace cg::recording
