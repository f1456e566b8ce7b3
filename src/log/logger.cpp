#include "log/logger.hpp"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>

#include "log/json_text.hpp"
#include "log/quote.hpp"

namespace cg::log {
namespace {

struct LevelInfo {
    const char* name;
    const char* shortName;
    int color;
};

const LevelInfo& info(Level level) {
    static constexpr LevelInfo kTable[] = {
        {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
        {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
    };
    return kTable[static_cast<int>(level)];
}

struct SharedLogger {
    std::shared_mutex mutex;
    std::atomic<int> threshold{static_cast<int>(Level::Info)};
    std::atomic<int> fd{STDERR_FILENO};
    std::atomic<bool> json{false};
    std::once_flag terminalDecided;
    bool colored = false;
};

// A function-local static is built on first use, under the language's own thread-safe
// initialisation, so logging works even before Init.
SharedLogger& shared() {
    static SharedLogger logger;
    return logger;
}

bool isTerminal(int fd) {
    termios t{};
    // tcgetattr succeeds only on a terminal; for a file or pipe it fails, which selects the plain
    // form.
    return ::tcgetattr(fd, &t) == 0;
}

// Writes all of `data`; a failure is reported on standard error and the line is lost.
void writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string reason = std::strerror(errno);
            if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
            std::string report = "Failed to write to log, write " +
                                 std::string(fd == STDOUT_FILENO ? "/dev/stdout" : "/dev/stderr") + ": " + reason;
            report.push_back('\n');
            [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, report.data(), report.size());
            return;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Returns pointers into the given vector, which must outlive the result and stay unmodified.
// Sorting is stable, so fields with the same key keep the order in which they were passed, and
// none is dropped.
std::vector<const Field*> sortedFields(const std::vector<Field>& fields) {
    std::vector<const Field*> sorted;
    sorted.reserve(fields.size());
    for (const auto& f : fields) sorted.push_back(&f);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Field* a, const Field* b) { return a->key < b->key; });
    return sorted;
}

std::string plainLine(const Entry& e) {
    std::string out = "time=";
    appendValue(out, formatRfc3339(e.time));
    out += " level=";
    out += info(e.level).name;
    // An empty message leaves out the whole msg pair instead of writing a bare "msg=".
    if (!e.message.empty()) {
        out += " msg=";
        appendValue(out, e.message);
    }
    for (const Field* f : sortedFields(e.fields)) {
        out.push_back(' ');
        out += f->key;
        out.push_back('=');
        appendValue(out, f->value.text());
    }
    out.push_back('\n');
    return out;
}

std::string coloredLine(const Entry& e) {
    const auto& li = info(e.level);
    const std::string color = "\x1b[" + std::to_string(li.color) + "m";
    std::string out = color + li.shortName + "\x1b[0m[" + formatRfc3339(e.time) + "] ";
    std::string_view message = e.message;
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    // The message often carries what a client sent (a path, a User-Agent): its
    // control characters must not reach the terminal as they are.
    const std::size_t shown = appendControlsEscaped(out, message);
    // Pad to 44 characters, counted as code points.
    for (std::size_t n = shown; n < 44; ++n) out.push_back(' ');
    out.push_back(' ');
    for (const Field* f : sortedFields(e.fields)) {
        out += " " + color + f->key + "\x1b[0m=";
        appendValue(out, f->value.text());
    }
    out.push_back('\n');
    return out;
}

}  // namespace

void appendTwoDigits(std::string& out, long v) {
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

LocalTime toLocalTime(std::chrono::system_clock::time_point time) {
    static std::once_flag tz;
    // localtime_r is not required to read the TZ setting itself, so the zone is loaded once before
    // the first conversion.
    std::call_once(tz, [] { ::tzset(); });
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    // Lines come many per second: convert each second once per thread (and again
    // when the zone was changed, which only tests do).
    thread_local std::time_t cachedSecond = -1;
    thread_local long cachedZone = 0;
    thread_local LocalTime cached{};
    if (t != cachedSecond || ::timezone != cachedZone) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        cached = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
        cachedSecond = t;
        cachedZone = ::timezone;
    }
    return cached;
}

std::string formatRfc3339(std::chrono::system_clock::time_point time) {
    const auto lt = toLocalTime(time);
    std::string out;
    out.reserve(26);
    // The year is written as two pairs: 2025 gives 20 and then 25.
    appendTwoDigits(out, lt.year / 100);
    appendTwoDigits(out, lt.year % 100);
    out.push_back('-');
    appendTwoDigits(out, lt.month);
    out.push_back('-');
    appendTwoDigits(out, lt.day);
    out.push_back('T');
    appendTwoDigits(out, lt.hour);
    out.push_back(':');
    appendTwoDigits(out, lt.minute);
    out.push_back(':');
    appendTwoDigits(out, lt.second);
    if (lt.offsetSeconds == 0) {
        out.push_back('Z');
    } else {
        // The sign is taken off first so that division and remainder work on a positive number:
        // -12600 becomes 12600, giving 3 hours and 210 % 60 = 30 minutes, written as -03:30.
        const long off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
        out.push_back(lt.offsetSeconds < 0 ? '-' : '+');
        appendTwoDigits(out, static_cast<int>(off / 3600));
        out.push_back(':');
        appendTwoDigits(out, static_cast<int>(off / 60 % 60));
    }
    return out;
}

std::string formatLine(const Entry& entry, bool colored) { return colored ? coloredLine(entry) : plainLine(entry); }

std::string formatJsonLine(const Entry& e) {
    std::string out = "{\"time\":";
    appendJsonString(out, formatRfc3339(e.time));
    out += ",\"level\":\"";
    out += info(e.level).name;
    out += "\",\"msg\":";
    appendJsonString(out, e.message);
    for (const Field* f : sortedFields(e.fields)) {
        out.push_back(',');
        const bool taken = f->key == "time" || f->key == "level" || f->key == "msg";
        appendJsonString(out, taken ? "fields." + f->key : f->key);
        out.push_back(':');
        const Value& v = f->value;
        if ((v.kind() == Value::Kind::Number && isJsonNumber(v.text())) || v.kind() == Value::Kind::Boolean)
            out += v.text();
        else
            appendJsonString(out, v.text());
    }
    out += "}\n";
    return out;
}

void Init() {
    auto& s = shared();
    s.fd.store(STDOUT_FILENO);
    s.threshold.store(static_cast<int>(Level::Info));
}

void setFormat(Format format) { shared().json.store(format == Format::Json); }

Format format() { return shared().json.load() ? Format::Json : Format::Text; }

// Levels run from most to least severe, so a smaller number passes: with the threshold Info (4),
// Warning (3) is written and Debug (5) is not. Relaxed order suffices because no other data is
// published through the threshold.
bool enabled(Level level) { return static_cast<int>(level) <= shared().threshold.load(std::memory_order_relaxed); }

namespace {

// One whole line, never interleaved with another. A line of up to PIPE_BUF
// bytes goes out in one write() that the kernel keeps whole (a pipe does so up
// to PIPE_BUF, a file holds its position lock for the call, a stream socket
// takes it in one piece): such lines only share the lock, so threads that log
// at the same time do not wait for each other. A longer line may take several
// writes, between which another writer's line could land: it holds the lock
// alone.
void writeLine(SharedLogger& s, int fd, std::string_view line) {
    if (line.size() <= PIPE_BUF) {
        std::shared_lock lock(s.mutex);
        const ssize_t n = ::write(fd, line.data(), line.size());
        if (n == static_cast<ssize_t>(line.size())) return;
        // Cut short (a signal, a full non-blocking descriptor) or failed: the
        // rest (and any report) goes out the long way.
        if (n > 0) line.remove_prefix(static_cast<std::size_t>(n));
    }
    std::unique_lock lock(s.mutex);
    writeAll(fd, line);
}

}  // namespace

void write(Level level, std::string message, std::vector<Field> fields) {
    if (!enabled(level)) return;
    auto& s = shared();
    const int fd = s.fd.load();
    Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};
    if (s.json.load()) {
        writeLine(s, fd, formatJsonLine(entry));
        return;
    }
    std::call_once(s.terminalDecided, [&] { s.colored = isTerminal(fd); });
    writeLine(s, fd, formatLine(entry, s.colored));
}

void printLine(std::string_view text) {
    auto& s = shared();
    // A collector that reads JSON lines would stumble on a bare one: there it
    // is an event at the level of the line it explains.
    const std::string line =
        s.json.load() ? formatJsonLine({std::chrono::system_clock::now(), Level::Info, std::string(text), {}})
                      : std::string(text) + '\n';
    writeLine(s, STDOUT_FILENO, line);
}

}  // namespace cg::log
