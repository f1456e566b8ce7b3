#pragma once

// Recording consoles to files, off the I/O threads.
//
//   Recorder recorder(options, metrics::defaultRegistry());     // once, at start-up
//   auto recording = recorder.start(header, onStop);             // blocking: off the I/O threads
//   recording->add(From::Node, Kind::Binary, payload);           // per message, on the I/O thread
//   recording->finish(Ending::BrowserClosed);                    // when the console ends
//
// add() copies a message into the recording's queue and returns: it never
// waits for the disk. One writer thread for the whole process empties the
// queues into their files (whole blocks at each round, a partial one once its
// oldest record is `writeAfter` old); a second thread forces the files written
// to disk every `syncEvery`, so a record is on disk within about a second of
// being relayed. The two are apart because forcing a file to disk can take a
// tenth of a second or more (the device flushes its cache), time in which a
// busy console fills its queue: the writer must go on writing meanwhile. The queues together hold at most `queueBytes`;
// a recording that would pass that (the disk does not keep up), pass `maxBytes`, or whose file cannot be written stops
// with one log line and a metric, and its console goes on (`onStop` tells the console, which ends it when recording is
// required).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/result.hpp"
#include "metrics/registry.hpp"
#include "recording/file_io.hpp"
#include "recording/file_work.hpp"
#include "recording/format.hpp"
#include "settings/recording_settings.hpp"

namespace cg::recording {

struct RecorderOptions {
    std::string directory;
    std::string host;  // this instance's name, for every header
    std::uint64_t maxBytes = std::uint64_t{1} << 30;
    // A console whose recording cannot start is refused, one whose recording stops is ended.
    bool required = false;
    std::uint64_t queueBytes = std::uint64_t{64} << 20;
    // The writer's round (a queue past 1 MiB calls it sooner). Whole blocks go
    // out at each; a partial block waits until its oldest record is
    // `writeAfter` old, so a quiet console does not rewrite its last block at
    // every round. Each round costs a wake-up, also for an idle console.
    std::chrono::milliseconds flushEvery{250};
    std::chrono::milliseconds writeAfter{250};
    // What was written is forced to disk at most this often.
    std::chrono::milliseconds syncEvery{400};
};

// consolegate_recordings_open, _started_total, consolegate_recording_bytes_written_total
// and consolegate_recordings_stopped_total{reason}.
struct RecordingMetrics {
    explicit RecordingMetrics(metrics::Registry& registry);
    metrics::Gauge& open;
    metrics::Counter& started;
    metrics::Counter& bytesWritten;
    metrics::MetricVec& stopped;
    void countStop(std::string_view reason) { stopped.with({std::string(reason)}).inc(); }
};

class Recorder;

// One console's recording. Shared by the console (which adds messages and
// finishes it) and the writer (which owns the file).
class Recording {
public:
    struct PrivateTag {};
    // `opening` has just been written at the start of the file `fd`.
    Recording(PrivateTag, Recorder& recorder, std::string name, Header header, int fd, std::string_view opening,
              std::function<void()> onStop);
    ~Recording();
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    const std::string& name() const { return name_; }
    const Header& header() const { return header_; }

    // One relayed message. Cheap and never blocking; does nothing once the
    // recording has stopped or finished. The browser's messages of the VNC
    // handshake are recorded with their size only (client_handshake.hpp).
    void add(From from, Kind kind, std::span<const char> payload);
    // The console ended: what is queued, then the trailer, go to the file.
    void finish(Ending ending);
    // The console never opened: the file is removed.
    void discard();
    // Whether the recording stopped before its console ended.
    bool stopped() const { return stoppedEarly_.load(std::memory_order_acquire); }

private:
    friend class Recorder;
    using Clock = std::chrono::steady_clock;
    enum class State { Recording, Closing, Discarding };

    // Called with mutex_ held; the caller reports the stop after unlocking.
    void closeLocked(Ending ending, Clock::time_point now);
    void reportStop(Ending ending, std::string_view detail = {});
    // The writer's turn: writes what is due; closes the file when the
    // recording is over. True when the file is closed.
    bool serve(Clock::time_point now, bool flushAll);
    // Forces the file to disk if it was written since the last time; the
    // sync thread's, on a descriptor of its own.
    void syncIfWritten();
    void failWrite(int error);

    Recorder& recorder_;
    const std::string name_;
    const Header header_;
    const Clock::time_point start_;
    std::function<void()> onStop_;
    std::atomic<bool> accepting_{true};
    std::atomic<bool> stoppedEarly_{false};

    // Shared with the writer, under mutex_. The queue begins with the bytes of
    // the file's last partial block (`carried_` of them, on disk already, at
    // `blockOffset_`), so the next write is whole blocks again.
    std::mutex mutex_;
    BlockBuffer queue_;
    std::size_t carried_ = 0;
    std::uint64_t blockOffset_ = 0;
    Clock::time_point oldest_{};  // when the oldest record not yet written was queued
    State state_ = State::Recording;
    std::string closing_;  // the trailer and footer, once the recording is over
    bool wakeAsked_ = false;
    std::uint64_t reserved_ = 0;  // bytes of the file, written and queued
    std::uint64_t bytes_[2] = {0, 0};
    std::uint64_t messages_[2] = {0, 0};
    bool browserPastHandshake_ = false;

    // The writer's own.
    int fd_;
    std::uint64_t written_ = 0;  // where the last whole record on disk ends
    BlockBuffer writing_;
    // The sync thread's: the same file on a descriptor of its own (the writer
    // closes its one when the recording is over), and whether the writer
    // wrote since the last sync.
    int syncFd_ = -1;
    std::atomic<bool> unsynced_{false};
};

class Recorder {
public:
    Recorder(RecorderOptions options, metrics::Registry& registry);
    // Writes what is queued and closes every file (open consoles' files stay
    // without a trailer, as after a crash); joins the writer.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    // Creates the directory, mode 0700, when it is missing. Blocking.
    Status prepareDirectory() const;
    // Creates a new recording file (mode 0600, a fresh name) and writes its
    // opening. Blocking: run it off the I/O threads. `onStop` runs once, on
    // any thread, if the recording stops before finish().
    Result<std::shared_ptr<Recording>> start(Header header, std::function<void()> onStop = {});

    const RecorderOptions& options() const { return options_; }
    bool required() const { return options_.required; }
    // Recordings whose files are not closed yet.
    double openRecordings() const { return metrics_.open.value(); }
    RecordingMetrics& metrics() { return metrics_; }
    // Where start() runs, off the I/O threads.
    FileWork& fileWork() { return fileWork_; }

private:
    friend class Recording;
    void wake();
    void runWriter();
    void runSyncer();

    const RecorderOptions options_;
    RecordingMetrics metrics_;
    std::atomic<std::uint64_t> queued_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::shared_ptr<Recording>> open_;
    bool woken_ = false;
    bool quit_ = false;
    // The syncer's own wake-up: it stops after the writer has written its last.
    std::condition_variable syncerStop_;
    bool syncerQuit_ = false;
    FileWork fileWork_{"Starting a console's recording"};
    std::thread writer_;
    std::thread syncer_;
};

// The process's recorder for these settings: the directory prepared (a failure
// is logged; each console tries again), the queues sized for the largest
// message a relay passes on, and one log line saying where consoles go.
std::shared_ptr<Recorder> startRecorder(const settings::RecordingSettings& settings, std::uint64_t largestMessage,
                                        std::string host);

}  // namespace cg::recording
