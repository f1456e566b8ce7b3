#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log/value.hpp"

namespace cg::log {

enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

struct Field {
    std::string key;
    Value value;
};

struct Entry {
    std::chrono::system_clock::time_point time;
    Level level;
    std::string message;
    std::vector<Field> fields;  // written in byte order of their keys
};

// Points the shared logger at standard output with the threshold info. Before
// it runs, the logger writes to standard error.
void Init();

// How lines look: Text is the key=value form (coloured when standard output is
// a terminal), Json one JSON object per line for log collectors. Chosen once at
// start-up (LOG_FORMAT), before the first line; Text until then.
enum class Format { Text, Json };
void setFormat(Format format);
Format format();

bool enabled(Level level);

// Writes one line for `level` (if it passes the threshold) with one write call.
void write(Level level, std::string message, std::vector<Field> fields = {});

template <class... Values>
void error(const Values&... values) {
    if (enabled(Level::Error)) write(Level::Error, join({Value(values)...}));
}
template <class... Values>
void warning(const Values&... values) {
    if (enabled(Level::Warning)) write(Level::Warning, join({Value(values)...}));
}
template <class... Values>
void info(const Values&... values) {
    if (enabled(Level::Info)) write(Level::Info, join({Value(values)...}));
}

// Writes `text` and a line feed to standard output outside the log format
// (serialised with log lines so the two never interleave). With JSON lines it
// is written as an info event instead, so that every line stays JSON.
void printLine(std::string_view text);

// The line for `entry`, plain (key=value pairs) or coloured (terminal form).
std::string formatLine(const Entry& entry, bool colored);

// The line for `entry` as one JSON object: time, level and msg (also when empty),
// then the fields in byte order of their keys (a field named time, level or msg
// as fields.time…); numbers and booleans as JSON numbers and booleans, every
// other value a string.
std::string formatJsonLine(const Entry& entry);

// RFC 3339 local time with whole seconds: 2025-06-01T12:00:00+02:00 (Z for UTC).
std::string formatRfc3339(std::chrono::system_clock::time_point time);

// Broken-down local time and its offset from UTC in seconds.
struct LocalTime {
    int year, month, day, hour, minute, second;
    long offsetSeconds;
};
LocalTime toLocalTime(std::chrono::system_clock::time_point time);
// The last two decimal digits of v (v >= 0), as in time stamps.
void appendTwoDigits(std::string& out, long v);

}  // namespace cg::log
