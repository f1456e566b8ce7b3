// The process's recorder: new recording files, and the one writer thread.
#include "recording/recorder.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log/logger.hpp"
#include "recording/file_io.hpp"
#include "recording/file_name.hpp"
#include "settings/names.hpp"

namespace cg::recording {

RecordingMetrics::RecordingMetrics(metrics::Registry& registry)
    : open(registry.gauge("consolegate_recordings_open", "Console recordings being written now.")),
      started(registry.counter("consolegate_recordings_started_total", "Console recordings started.")),
      bytesWritten(
          registry.counter("consolegate_recording_bytes_written_total", "Bytes written to console recording files.")),
      stopped(registry.metricVec("consolegate_recordings_stopped_total",
                                 "Console recordings that stopped before their console ended, or could not start, "
                                 "by reason.",
                                 metrics::MetricType::Counter, {"reason"})) {
    // Every reason shows from the start, so a rate over it never lacks a series.
    for (Ending e : {Ending::SizeLimit, Ending::QueueFull, Ending::DiskFull, Ending::WriteError})
        stopped.with({std::string(endingName(e))});
    stopped.with({"start_failed"});
}

Recorder::Recorder(RecorderOptions options, metrics::Registry& registry)
    : options_(std::move(options)), metrics_(registry), writer_([this] { runWriter(); }) {
    try {
        syncer_ = std::thread([this] { runSyncer(); });
    } catch (...) {
        // Without its syncer the recorder cannot keep its promise: end the writer too.
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        changed_.notify_one();
        writer_.join();
        throw;
    }
    // Named, so top -H and /proc show what the process's extra threads are.
    ::pthread_setname_np(writer_.native_handle(), "cg-recorder");
    ::pthread_setname_np(syncer_.native_handle(), "cg-rec-sync");
}

Recorder::~Recorder() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    changed_.notify_one();
    writer_.join();
    // Everything is written now; the syncer's last round forces it to disk.
    {
        std::lock_guard lock(mutex_);
        syncerQuit_ = true;
    }
    syncerStop_.notify_one();
    syncer_.join();
}

Status Recorder::prepareDirectory() const {
    if (::mkdir(options_.directory.c_str(), 0700) == 0 || errno == EEXIST) {
        struct stat st {};
        if (::stat(options_.directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Status::fail(ErrorKind::Unavailable, std::string(settings::names::kRecordingDir) + " " +
                                                        options_.directory + " is not a directory");
    }
    return Status::fail(ErrorKind::Unavailable, "cannot create " + std::string(settings::names::kRecordingDir) + " " +
                                                    options_.directory + ": " + std::strerror(errno));
}

Result<std::shared_ptr<Recording>> Recorder::start(Header header, std::function<void()> onStop) {
    using R = Result<std::shared_ptr<Recording>>;
    auto failed = [this](std::string text) {
        metrics_.countStop("start_failed");
        return R::fail(ErrorKind::Unavailable, std::move(text));
    };
    if (auto prepared = prepareDirectory(); !prepared) return failed(prepared.error());
    header.host = options_.host;
    header.startUnixMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string name, path;
    int fd = -1;
    // A name taken already (another instance, the same millisecond and the
    // same random word) is never overwritten: another word is drawn.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        name = recordingFileName(header.startUnixMs, header.node, header.guest, header.host, randomWord());
        path = options_.directory + "/" + name;
        fd = createRecordingFile(path.c_str());
        if (fd < 0 && errno != EEXIST) return failed("cannot create " + path + ": " + std::strerror(errno));
    }
    if (fd < 0) return failed("cannot create a recording in " + options_.directory + ": every name drawn was taken");
    const std::string opening = encodeOpening(header);
    BlockBuffer block;
    block.append(opening);
    if (const int error = writeAllAt(fd, block.data(), block.padToBlock(), 0); error != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return failed("cannot write " + path + ": " + std::strerror(error));
    }
    metrics_.started.inc();
    metrics_.bytesWritten.inc(static_cast<double>(opening.size()));
    metrics_.open.inc();
    auto recording = std::make_shared<Recording>(Recording::PrivateTag{}, *this, std::move(name), std::move(header), fd,
                                                 opening, std::move(onStop));
    {
        std::lock_guard lock(mutex_);
        open_.push_back(recording);
    }
    changed_.notify_one();
    return recording;
}

void Recorder::wake() {
    {
        std::lock_guard lock(mutex_);
        woken_ = true;
    }
    changed_.notify_one();
}

void Recorder::runWriter() {
    std::vector<std::shared_ptr<Recording>> turn;
    std::vector<Recording*> closed;
    std::unique_lock lock(mutex_);
    for (;;) {
        // With nothing open the thread sleeps until a recording starts.
        if (open_.empty())
            changed_.wait(lock, [this] { return quit_ || woken_ || !open_.empty(); });
        else
            changed_.wait_for(lock, options_.flushEvery, [this] { return quit_ || woken_; });
        woken_ = false;
        const bool quitting = quit_;
        turn = open_;
        lock.unlock();

        const auto now = std::chrono::steady_clock::now();
        closed.clear();
        // On the way out everything queued is written (and the syncer's last
        // round forces it to disk).
        for (const auto& recording : turn)
            if (recording->serve(now, quitting)) closed.push_back(recording.get());
        turn.clear();

        lock.lock();
        std::erase_if(open_, [&](const std::shared_ptr<Recording>& r) {
            return std::find(closed.begin(), closed.end(), r.get()) != closed.end();
        });
        if (quitting) return;
    }
}

void Recorder::runSyncer() {
    std::vector<std::shared_ptr<Recording>> turn;
    std::unique_lock lock(mutex_);
    for (;;) {
        const bool quitting = syncerStop_.wait_for(lock, options_.syncEvery, [this] { return syncerQuit_; });
        turn = open_;
        lock.unlock();
        // Only files written since the last sync are forced to disk (not syncfs: on
        // a file system that others write to, it would take their data along).
        // A recording that closed meanwhile forced its own file to disk.
        for (const auto& recording : turn) recording->syncIfWritten();
        turn.clear();
        lock.lock();
        if (quitting) return;
    }
}

std::shared_ptr<Recorder> startRecorder(const settings::RecordingSettings& settings, std::uint64_t largestMessage,
                                        std::string host) {
    RecorderOptions options;
    options.directory = settings.directory;
    options.host = std::move(host);
    options.maxBytes = settings.maxBytes;
    options.required = settings.required;
    // A few of the largest messages must fit at once, or one burst would stop a recording.
    options.queueBytes = std::max(options.queueBytes, 4 * largestMessage);
    auto recorder = std::make_shared<Recorder>(std::move(options), metrics::defaultRegistry());
    log::info("Recording consoles to ", settings.directory, settings.required ? " (required)" : "");
    if (auto prepared = recorder->prepareDirectory(); !prepared)
        log::error("Recording directory not ready:", log::Value::error(prepared.error()));
    return recorder;
}

}  // namespace cg::recording
