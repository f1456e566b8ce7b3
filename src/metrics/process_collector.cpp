/*
 * Takes a snapshot of the running process and returns it as families with one unlabelled sample
 * each. The values come from /proc/self/stat, the boot time, a listing of the open descriptors and
 * the resource limits, and are converted to seconds and bytes. A file that cannot be read or
 * parsed fails the whole collection, so no partial list is returned.
 */
#include "metrics/process_collector.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace cg::metrics {
namespace {

Family gauge(std::string name, std::string help, double value, MetricType type = MetricType::Gauge) {
    return Family{std::move(name), std::move(help), type, {}, {{{}, value}}};
}

// Boot time in seconds since the epoch, from /proc/stat's btime.
Result<double> bootTime() {
    std::ifstream stat("/proc/stat");
    std::string key;
    double value = 0;
    // Reads the first word of a line, then skips the rest of it. A btime whose number does not
    // parse puts the stream in a failed state, which ends the loop and leads to the failure below.
    while (stat >> key) {
        if (key == "btime" && stat >> value) return value;
        stat.ignore(1 << 20, '\n');
    }
    return Result<double>::fail(ErrorKind::Unavailable, "could not read btime from /proc/stat");
}

}  // namespace

Result<std::vector<Family>> collectProcessMetrics() {
    using R = Result<std::vector<Family>>;
    std::ifstream statFile("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold blanks.
    const auto close = stat.rfind(')');
    // The last parenthesis is used because the name itself may contain one. Skipping it and the
    // blank after it makes the index of a field its number minus 3, so f[11] is field 14.
    if (close == std::string::npos) return R::fail(ErrorKind::Unavailable, "could not parse /proc/self/stat");
    std::istringstream fields(stat.substr(close + 2));
    std::vector<std::string> f;
    for (std::string s; fields >> s;) f.push_back(s);
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
    if (f.size() < 22) return R::fail(ErrorKind::Unavailable, "could not parse /proc/self/stat");
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
    const double utime = std::stod(f[11]), stime = std::stod(f[12]);
    const double startTicks = std::stod(f[19]);
    const double vsize = std::stod(f[20]), rssPages = std::stod(f[21]);

    auto boot = bootTime();
    if (!boot) return boot.failure();

    std::error_code ec;
    double openFds = 0;
    // The count includes two descriptors held by this function: statFile, still open here, and the
    // one used to list the directory.
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::end(it);
         it.increment(ec))
        ++openFds;
    if (ec) return R::fail(ErrorKind::Unavailable, "could not read /proc/self/fd: " + ec.message());

    rlimit fdLimit{};
    ::getrlimit(RLIMIT_NOFILE, &fdLimit);
    rlimit asLimit{};
    ::getrlimit(RLIMIT_AS, &asLimit);
    // No limit is reported as 2^64, the nearest double to the largest 64-bit value.
    auto limitValue = [](rlim_t v) { return v == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(v); };

    std::vector<Family> out;
    out.push_back(gauge("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                        (utime + stime) / ticks, MetricType::Counter));
    out.push_back(gauge("process_max_fds", "Maximum number of open file descriptors.", limitValue(fdLimit.rlim_cur)));
    out.push_back(gauge("process_open_fds", "Number of open file descriptors.", openFds));
    out.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes.", rssPages * pageSize));
    // The start is counted in clock ticks since boot: with 100 ticks a second, 250000 ticks and a
    // boot time of 1700000000 give 1700002500.
    out.push_back(gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                        boot.value() + startTicks / ticks));
    out.push_back(gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", vsize));
    out.push_back(gauge("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
                        limitValue(asLimit.rlim_cur)));
    return out;
}

}  // namespace cg::metrics
