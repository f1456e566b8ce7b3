/*
 * Catches whatever the rest of the handler chain throws and reports it on standard error. The
 * handler first reduces each kind of exception to a description, a stack text and a flag for a
 * closed connection, then acts on these once the try block is over. A closed connection gets a
 * short report and no answer, other failures a full report and, where still possible, a 500.
 */
#include "http/recovery.hpp"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "common/fault.hpp"
#include "log/logger.hpp"

namespace cg::http {
namespace {

// write may take fewer bytes than offered, so the loop goes on with what is left. Any error drops
// the rest, since a failed report has nowhere else to go.
void writeStderr(const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

std::string recoveryReport(std::chrono::system_clock::time_point now, const std::string& body) {
    // Where the log is collected as JSON lines, standard error usually joins the
    // same stream: a coloured report of several lines would break it apart.
    if (log::format() == log::Format::Json) {
        // With an empty stack the recovery body ends in a newline, which would otherwise stay in
        // the JSON message.
        std::string_view message = body;
        while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
        return log::formatJsonLine({now, log::Level::Error, std::string(message), {}});
    }
    const auto lt = log::toLocalTime(now);
    char date[32];
    std::snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d ", lt.year, lt.month, lt.day, lt.hour, lt.minute,
                  lt.second);
    std::string report = "\n\n\x1b[31m";
    report += date;
    report += body;
    report += "\x1b[0m";
    if (report.back() != '\n') report.push_back('\n');
    return report;
}

Handler recovery() {
    return [](Context& ctx) -> asio::awaitable<void> {
        std::string description;
        std::string stack;
        bool networkFailure = false;
        try {
            co_await ctx.next();
            co_return;
        } catch (const cg::Fault& e) {
            description = e.what();
            networkFailure = e.kind() == ErrorKind::Closed;
            // Only this clause fills the stack; for other exceptions the report ends after the
            // description.
            stack = e.stack();
        } catch (const std::exception& e) {
            description = e.what();
        } catch (...) {
            description = "unknown failure";
        }

        // The work is done here because co_await may not stand inside a catch handler.
        const auto now = std::chrono::system_clock::now();
        if (networkFailure) {
            writeStderr(recoveryReport(now, description));
            ctx.addError(description);
            ctx.abort();
            co_return;
        }
        const auto lt = log::toLocalTime(now);
        char time[40];
        std::snprintf(time, sizeof time, "%04d/%02d/%02d - %02d:%02d:%02d", lt.year, lt.month, lt.day, lt.hour,
                      lt.minute, lt.second);
        writeStderr(recoveryReport(
            now, "[Recovery] " + std::string(time) + " panic recovered:\n" + description + "\n" + stack));
        ctx.abort();
        // An answer already begun, or a connection taken over, can no longer carry a 500.
        if (!ctx.written() && !ctx.hijacked()) co_await ctx.abortWithStatus(500);
    };
}

}  // namespace cg::http
