/*
 * Times the rest of the handler chain and logs each request as a message with structured fields.
 * The handler copies the request's details before the chain runs and reads status, size and errors
 * after it. Recorded errors make the message an error list; otherwise it is an access line whose
 * level follows the status. The remaining functions supply the pieces of those messages.
 */
#include "http/request_log.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>

#include "log/logger.hpp"

namespace cg::http {

std::string requestLogHostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name) != 0) return "unknow";
    return name;
}

// The result is a view into the argument, so it must be copied if it is to outlive the header's
// text.
std::string_view refererForLog(std::string_view referer) { return referer.substr(0, referer.find_first_of("?#")); }

long long latencyMilliseconds(std::chrono::nanoseconds elapsed) {
    const long long ns = elapsed.count();
    // Adding 999,999 before dividing rounds up: 1,200,000 ns gives 2 ms and 1 ns gives 1 ms.
    return ns <= 0 ? 0 : (ns + 999'999) / 1'000'000;
}

std::string errorList(const std::vector<std::string>& errors) {
    std::string out;
    for (std::size_t i = 0; i < errors.size(); ++i) {
        char number[24];
        // Numbers count from 1 and are padded to two digits; the hundredth simply takes three.
        std::snprintf(number, sizeof number, "%02zu", i + 1);
        out += "Error #" + std::string(number) + ": " + errors[i] + "\n";
    }
    return out;
}

std::string accessMessage(const std::string& clientIp, const std::string& hostName,
                          std::chrono::system_clock::time_point now, std::string_view method, std::string_view path,
                          int status, std::size_t dataLength, std::string_view referer, std::string_view userAgent,
                          long long latencyMs) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto lt = log::toLocalTime(now);
    // The sign is written separately, so the digits come from the absolute value: -12600 seconds
    // gives 3 hours and 30 minutes, written "-0330".
    const long offset = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
    const auto two = log::appendTwoDigits;
    std::string time;
    // The exact length of a stamp such as "05/Mar/2024:14:07:09 +0100".
    time.reserve(26);
    two(time, lt.day);
    time.push_back('/');
    time += kMonths[lt.month - 1];
    time.push_back('/');
    // The year goes out as two pairs of digits, 2024 as 20 and 24.
    two(time, lt.year / 100);
    two(time, lt.year % 100);
    time.push_back(':');
    two(time, lt.hour);
    time.push_back(':');
    two(time, lt.minute);
    time.push_back(':');
    two(time, lt.second);
    time.push_back(' ');
    time.push_back(lt.offsetSeconds < 0 ? '-' : '+');
    two(time, offset / 3600);
    two(time, offset / 60 % 60);
    std::string out;
    out.reserve(128 + path.size() + userAgent.size() + referer.size());
    out += clientIp;
    out += " - ";
    out += hostName;
    out += " [";
    out += time;
    out += "] \"";
    out += method;
    out += ' ';
    out += path;
    out += "\" ";
    out += std::to_string(status);
    out += ' ';
    out += std::to_string(dataLength);
    out += " \"";
    out += referer;
    out += "\" \"";
    out += userAgent;
    out += "\" (";
    out += std::to_string(latencyMs);
    out += "ms)";
    return out;
}

Handler requestLog(std::string hostName) {
    // hostName lives in the closure, not in the coroutine's frame, so the Handler must outlive
    // every request it is serving.
    return [hostName = std::move(hostName)](Context& ctx) -> asio::awaitable<void> {
        // Read before the handler runs: one that takes the connection over gives
        // the request's head back (a console keeps its connection for hours).
        const std::string path = ctx.path();
        const std::string clientIp = ctx.clientIp();
        const std::string method(ctx.method());
        const std::string referer(refererForLog(ctx.header("Referer")));
        const std::string userAgent(ctx.header("User-Agent"));
        // The steady clock keeps the latency right when the system time is adjusted meanwhile.
        const auto start = std::chrono::steady_clock::now();
        // An exception from the chain passes straight through here, and the request then gets no
        // log line.
        co_await ctx.next();
        const long long latency = latencyMilliseconds(std::chrono::steady_clock::now() - start);

        const int status = ctx.status();
        const std::size_t dataLength = ctx.size();

        std::vector<log::Field> fields{
            {"hostname", hostName}, {"statusCode", status},     {"latency", latency},
            {"clientIP", clientIp}, {"method", method},         {"path", path},
            {"referer", referer},   {"dataLength", dataLength}, {"userAgent", userAgent},
        };
        // Errors come before the status: a request answered with 200 is still logged at level
        // Error if one was recorded.
        if (!ctx.errors().empty()) {
            log::write(log::Level::Error, errorList(ctx.errors()), std::move(fields));
            co_return;
        }
        const auto level = status >= 500 ? log::Level::Error : status >= 400 ? log::Level::Warning : log::Level::Info;
        // Spares building the access message when its level is switched off.
        if (!log::enabled(level)) co_return;
        log::write(level,
                   accessMessage(clientIp, hostName, std::chrono::system_clock::now(), method, path, status, dataLength,
                                 referer, userAgent, latency),
                   std::move(fields));
    };
}

}  // namespace cg::http
